#include "resolver_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;

// What a lookup met outside the body: its configuration, the decisions it asked for, the
// real lookup and the addresses it taught.
struct Outside {
  const Config* config = nullptr;
  int decisions = 0;
  int real_lookups = 0;
  int real_answer = 0;
  std::vector<std::string> observed;  // "address host"
};
Outside* OUTSIDE = nullptr;

class LookupBody : public testing::Test {
 protected:
  ~LookupBody() override { OUTSIDE = nullptr; }

  LookupWorld world() {
    return LookupWorld{
        engine_,
        [](std::string_view, DecisionEvaluation evaluation) {
          ++OUTSIDE->decisions;
          return evaluation();
        },
        time_,
        [](const std::optional<std::string>&) { return CallPolicy{OUTSIDE->config}; },
        [](const sockaddr* address, socklen_t, std::string_view host) {
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
          OUTSIDE->observed.push_back(std::string(text) + " " + std::string(host));
        },
    };
  }

  int lookup(const char* node, const addrinfo* hints = nullptr) {
    addrinfo* res = nullptr;
    auto real = [this](const char*, const char*, const addrinfo*, addrinfo** out) {
      ++OUTSIDE->real_lookups;
      if (OUTSIDE->real_answer == 0) *out = &answer_;
      return OUTSIDE->real_answer;
    };
    return resolve_name(world(), node, "80", hints, &res, real);
  }

  // The gethostbyname shape: its answer, *result, and *h_errnop.
  struct HostAnswer {
    int ret;
    bool found;
    int h_error;
  };
  HostAnswer host_lookup(const char* name) {
    hostent* result = nullptr;
    int h_error = -1;
    auto real = [this](hostent** out, int* h_errnop) {
      ++OUTSIDE->real_lookups;
      *out = OUTSIDE->real_answer == 0 ? &host_ : nullptr;
      *h_errnop = OUTSIDE->real_answer == 0 ? 0 : HOST_NOT_FOUND;
      return 0;
    };
    const int ret = resolve_host(world(), name, &result, &h_error, real);
    return {ret, result != nullptr, h_error};
  }

  Outside outside_;
  const bool outside_known_ = (OUTSIDE = &outside_, true);
  FakeTime time_;
  ChaosEngine engine_{time_};
  // The real lookup's answer: one address.
  sockaddr_in address_{AF_INET, htons(80), {htonl(0x7f000002)}, {}};
  addrinfo answer_{0, AF_INET, SOCK_STREAM, 0, sizeof address_,
                   reinterpret_cast<sockaddr*>(&address_), nullptr, nullptr};
  char* host_addresses_[2] = {reinterpret_cast<char*>(&address_.sin_addr), nullptr};
  hostent host_{nullptr, nullptr, AF_INET, sizeof(in_addr), host_addresses_};
};

// Each decision carried out, by getaddrinfo and by the gethostbyname shape: the answer
// (a code, or h_errno and the _r form's return), whether the real lookup ran, the
// sleeps, and errno (the caller's unless a signal ended a sleep).
TEST_F(LookupBody, EachDecisionCarriedOut) {
  struct Case {
    const char* what;
    void (*set)(Config&);
    bool interrupted;
    int answer;
    int host_ret;
    int host_error;
    int real_lookups;
    std::vector<uint64_t> sleeps;
    int errno_after;
  };
  const Case cases[] = {
      {"nothing configured", [](Config&) {}, false, 0, 0, 0, 1, {0}, 4321},
      {"a delay, then the real lookup", [](Config& c) { c.dns_delay_ns = 30 * kMs; }, false, 0, 0,
       0, 1, {30 * kMs}, 4321},
      {"a time-out waits, then answers EAI_AGAIN / TRY_AGAIN",
       [](Config& c) { c.dns_timeout_ms = 20; }, false, EAI_AGAIN, 0, TRY_AGAIN, 0, {20 * kMs},
       4321},
      {"no such name", [](Config& c) { c.dns_nxdomain_ppm = 1'000'000; }, false, EAI_NONAME, 0,
       HOST_NOT_FOUND, 0, {0}, 4321},
      {"a signal ends the delay", [](Config& c) { c.dns_delay_ns = 30 * kMs; }, true, EAI_SYSTEM,
       EINTR, NETDB_INTERNAL, 0, {30 * kMs}, EINTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    c.set(config);
    for (const bool by_host : {false, true}) {
      SCOPED_TRACE(by_host ? "gethostbyname" : "getaddrinfo");
      outside_ = Outside{};
      outside_.config = &config;
      time_.sleeps.clear();
      time_.interrupted = c.interrupted;
      errno = 4321;
      if (by_host) {
        const HostAnswer answer = host_lookup("Api.Example.COM.");
        EXPECT_EQ(answer.ret, c.host_ret);
        EXPECT_EQ(answer.found, c.real_lookups == 1);
        EXPECT_EQ(answer.h_error, c.host_error);
      } else {
        EXPECT_EQ(lookup("Api.Example.COM."), c.answer);
      }
      EXPECT_EQ(errno, c.errno_after);
      EXPECT_EQ(outside_.decisions, 1);
      EXPECT_EQ(outside_.real_lookups, c.real_lookups);
      EXPECT_EQ(time_.sleeps, c.sleeps);
      // Only a real answer teaches the name, in its one form.
      EXPECT_EQ(outside_.observed, c.real_lookups == 1
                                       ? std::vector<std::string>{"127.0.0.2 api.example.com"}
                                       : std::vector<std::string>{});
    }
  }
}

// Lookups that ask no name server meet no fault and teach no name, whatever is configured;
// a failed real lookup teaches nothing either.
TEST_F(LookupBody, LookupsThatAskNoNameServerPassUntouched) {
  Config config;
  config.dns_nxdomain_ppm = 1'000'000;
  outside_.config = &config;
  addrinfo numeric{};
  numeric.ai_flags = AI_NUMERICHOST;
  EXPECT_EQ(lookup(nullptr), 0);
  EXPECT_EQ(lookup("127.1"), 0);
  EXPECT_EQ(lookup("fe80::1%eth0"), 0);
  EXPECT_EQ(lookup("localhost", &numeric), 0);
  EXPECT_TRUE(host_lookup("127.0.0.2").found);
  EXPECT_TRUE(host_lookup(nullptr).found);
  EXPECT_EQ(outside_.decisions, 0);
  EXPECT_EQ(outside_.real_lookups, 6);
  EXPECT_TRUE(outside_.observed.empty());

  outside_ = Outside{};
  outside_.real_answer = EAI_NONAME;
  EXPECT_EQ(lookup("api.example.com"), EAI_NONAME);
  EXPECT_EQ(outside_.real_lookups, 1);
  EXPECT_TRUE(outside_.observed.empty());
}

}  // namespace
}  // namespace quarvelix
