// The resolver hook is linked into this program directly, and a fake resolver is loaded
// ahead of the C library: the hook's real lookup is answered from memory, and the test
// sees what it was asked.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/thread_id.h"
#include "child_process.h"
#include "control.h"
#include "name_normalisation.h"
#include "observed_names.h"
#include "shm_runtime.h"

// The fake resolver defines both: the count rises with each lookup that reaches it, "localhost"
// included, and the text holds the last node asked for, or "(null)" for a lookup without one. It
// copies at most 63 characters, so the text stays terminated.
extern "C" int qx_fake_resolver_calls;
extern "C" char qx_fake_resolver_last_node[64];

namespace quarvelix {
namespace {

using testing_support::in_child;

// The host name a later stream call to `ip` (another port) would find.
std::optional<std::string> observed(const char* ip) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (std::strchr(ip, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    // The fake resolver's entries carry port 443, so a name found at 8080 was found by address and
    // not by port.
    in6->sin6_port = htons(8080);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(8080);
    inet_pton(AF_INET, ip, &in->sin_addr);
    len = sizeof *in;
  }
  auto endpoint = endpoint_for_addr_or_fd(-1, reinterpret_cast<sockaddr*>(&storage), len);
  // With -1 as the descriptor there is no socket whose type could be asked, so the transport is
  // filled in by hand.
  endpoint->transport = kTransportStream;
  return lookup_observed_hostname(-1, *endpoint);
}

// The monotonic clock does not jump when the wall clock is set, so differences are real waits. 2 s
// and 500,000,000 ns give 2500.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Blanks at the ends and trailing dots go, and letters become lower case; in " \tLocalHost. " the
// last blank has to go before the dot counts as trailing. A text with nothing left, a null
// pointer, or the byte 0xFF, which UTF-8 never contains, gives no name.
TEST(NormalizedNameFromCstr, NormalisesOrGivesNothing) {
  EXPECT_EQ(normalized_name_from_cstr(nullptr), std::nullopt);
  EXPECT_EQ(normalized_name_from_cstr(" \tLocalHost. "), "localhost");
  EXPECT_EQ(normalized_name_from_cstr("A.B.."), "a.b");
  EXPECT_EQ(normalized_name_from_cstr("..."), std::nullopt);
  EXPECT_EQ(normalized_name_from_cstr(" \n "), std::nullopt);
  EXPECT_EQ(normalized_name_from_cstr("bad\xFF.test"), std::nullopt);
}

// Observation maps are process-wide: each case that checks them runs in a child.
TEST(ResolverHook, ObservesEveryAddressUnderTheNormalisedName) {
  EXPECT_EQ(in_child([] {
              addrinfo* res = nullptr;
              // An arbitrary marker: if the hook's own bookkeeping left a different errno behind,
              // the check after the call would show it.
              errno = 4321;
              CHILD_CHECK(getaddrinfo(" Multi.Test. ", "https", nullptr, &res) == 0);
              CHILD_CHECK(errno == 4321);
              // The real lookup gets the caller's text, not the normalised name.
              CHILD_CHECK(std::strcmp(qx_fake_resolver_last_node, " Multi.Test. ") == 0);
              // These two are the first and last entries of the fake list. Finding both shows that
              // the walk carries on past the entry without an address and the one with length 0
              // between them.
              CHILD_CHECK(observed("127.0.0.7") == "multi.test");
              CHILD_CHECK(observed("::1") == "multi.test");
              CHILD_CHECK(!observed("127.0.0.11"));  // returned with an address length of 0
              freeaddrinfo(res);
              return 0;
            }),
            0);
}

TEST(ResolverHook, ObservesARealAnswerWithoutAnyConfiguration) {
  EXPECT_EQ(in_child([] {
              addrinfo hints{};
              hints.ai_family = AF_INET;
              addrinfo* res = nullptr;
              CHILD_CHECK(getaddrinfo("localhost", nullptr, &hints, &res) == 0);
              CHILD_CHECK(std::strcmp(qx_fake_resolver_last_node, "localhost") == 0);
              freeaddrinfo(res);
              CHILD_CHECK(observed("127.0.0.1") == "localhost");
              return 0;
            }),
            0);
}

TEST(ResolverHook, LookupsWithoutANameObserveNothing) {
  EXPECT_EQ(in_child([] {
              // None of these has a normalised form, yet the fake resolver answers each with its
              // usual list. There are addresses to observe every time, and only the missing name
              // keeps them out of the maps.
              const char* const nodes[] = {nullptr, "...", " \t ", "bad\xFF"};
              for (const char* node : nodes) {
                addrinfo* res = nullptr;
                CHILD_CHECK(getaddrinfo(node, "80", nullptr, &res) == 0);
                CHILD_CHECK(std::strcmp(qx_fake_resolver_last_node, node ? node : "(null)") == 0);
                freeaddrinfo(res);
              }
              // All four lookups ran in this one child, so a single check after the loop covers
              // them together.
              CHILD_CHECK(!observed("127.0.0.7"));
              CHILD_CHECK(!observed("::1"));
              return 0;
            }),
            0);
}

TEST(ResolverHook, FailedRealLookupsPassThroughUnchanged) {
  // The address of a local object is something no resolver would return, so finding it still in
  // res proves that the failed lookup wrote nothing there.
  addrinfo sentinel{};
  addrinfo* res = &sentinel;
  EXPECT_EQ(getaddrinfo("missing.test", nullptr, nullptr, &res), EAI_NONAME);
  EXPECT_EQ(res, &sentinel);
  // EAI_SYSTEM sends the caller to errno for the reason, so the EMFILE of the real lookup has to
  // survive the hook's return. Clearing errno first ties the value to this call.
  errno = 0;
  EXPECT_EQ(getaddrinfo("system.test", nullptr, nullptr, &res), EAI_SYSTEM);
  EXPECT_EQ(errno, EMFILE);
}

TEST(ResolverHook, DecisionsOfTheThreadsRecord) {
  // The process id keeps simultaneous runs apart. The name is made in the parent because the child
  // creates the region and the parent removes it.
  const std::string region_name = "/qx_resolver_hook_test_" + std::to_string(getpid());
  EXPECT_EQ(in_child([&] {
              // Both variables must be set before the child's first intercepted lookup, since that
              // is when the library attaches.
              setenv("QUARVELIX_CONFIG_SHM", region_name.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              addrinfo* res = nullptr;
              CHILD_CHECK(getaddrinfo("x.test", nullptr, nullptr, &res) == 0);  // attaches
              freeaddrinfo(res);
              // This handle plays the controller. It can only be opened once the lookup above has
              // made the library create the region.
              auto region = control::Region::open(region_name);
              CHILD_CHECK(region);

              // One policy and what the caller should see. real_lookup tells whether the fake
              // resolver is reached, and min_ms is only a lower bound, so a slow machine cannot
              // fail a row.
              struct Row {
                const char* what;
                uint64_t nxdomain_ppm, timeout_ms, delay_ns;
                int expected;
                bool real_lookup;
                double min_ms;
              };
              // The timeout is given in milliseconds and the delay in nanoseconds, so 40 and
              // 40'000'000 are the same wait. The timeout then fails without a lookup, while the
              // delay goes on to the real one.
              const Row rows[] = {
                  {"nothing to inject", 0, 0, 0, 0, true, 0},
                  {"no such name", 1'000'000, 0, 0, EAI_NONAME, false, 0},
                  {"timeout", 0, 40, 0, EAI_AGAIN, false, 40},
                  {"delay", 0, 0, 40'000'000, 0, true, 40},
              };
              auto check = [&](const Row& row) {
                // Each row starts from an empty record, so nothing injected by the row before
                // carries over.
                QuarvelixConfig record = control::empty_config();
                record.dns_nxdomain_ppm = row.nxdomain_ppm;
                record.dns_timeout_ms = row.timeout_ms;
                record.dns_delay_ns = row.delay_ns;
                // The record goes into the slot of the thread that makes the lookup below.
                region->write_thread(slot_of(current_tid()), record);

                addrinfo sentinel{};
                addrinfo* out = &sentinel;
                // The attaching lookup and earlier rows have already raised the counter, so only
                // the difference counts.
                const int calls = qx_fake_resolver_calls;
                errno = 4321;
                const double start = now_ms();
                const int ret = getaddrinfo("Multi.Test", "80", nullptr, &out);
                const double elapsed = now_ms() - start;
                CHILD_CHECK(ret == row.expected);
                CHILD_CHECK(errno == 4321);
                CHILD_CHECK(elapsed >= row.min_ms);
                // Both sides are truth values: the counter must rise by exactly one when a real
                // lookup is expected, and must not when the answer is injected.
                CHILD_CHECK((qx_fake_resolver_calls == calls + 1) == row.real_lookup);
                if (!row.real_lookup) {
                  CHILD_CHECK(out == &sentinel);  // *res untouched
                  return 0;
                }
                // The attaching lookup of x.test was given this same address, so the check also
                // needs the later name to be the one found.
                CHILD_CHECK(observed("127.0.0.7") == "multi.test");
                freeaddrinfo(out);
                return 0;
              };
              for (const Row& row : rows) {
                if (check(row) != 0) {
                  std::fprintf(stderr, "in row: %s\n", row.what);
                  return 1;
                }
              }
              return 0;
            }),
            0);
  // Done in the parent, so the region's name is removed even when a check in the child fails.
  control::Region::unlink(region_name);
}

}  // namespace
}  // namespace quarvelix
