// Name lookups with the library preloaded and a region it creates at start-up: the
// thread's record and its host-name rules decide whether a lookup is delayed, timed out
// or answered "no such name". Real lookups are only ever made of "localhost".
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "control.h"
#include "preload_support.h"
#include "library_exports.h"
#include "shm_runtime.h"

namespace {

using quarvelix::control::Region;
using namespace quarvelix::testing_support;
using quarvelix::Continue;
using quarvelix::kNotApplicable;
using quarvelix::LayerStage;
using quarvelix::Nxdomain;
using quarvelix::tag_of;

std::string region_name() { return "/qx_resolver_" + std::to_string(getpid()); }

using quarvelix::preload_test::REGION;  // set by run_with_region

using quarvelix::preload_test::my_slot;
using quarvelix::preload_test::Stopwatch;

struct Lookup {
  int ret = 0;
  bool res_untouched = false;  // *res still holds what the caller put there
  std::string address;         // the first address, when the lookup succeeded
  double ms = 0;
  int errno_after = 0;
};

Lookup lookup(const char* node, int flags = 0) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo sentinel{};
  addrinfo* res = &sentinel;
  Lookup out;
  errno = 4321;
  const Stopwatch stopwatch;
  out.ret = getaddrinfo(node, "80", &hints, &res);
  out.ms = stopwatch.ms();
  out.errno_after = errno;
  out.res_untouched = res == &sentinel;
  if (out.ret == 0 && res != &sentinel) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    out.address = text;
    freeaddrinfo(res);
  }
  return out;
}

class Resolver : public testing::Test {
 protected:
  void SetUp() override { reset_metrics(); }
  // An invalid record: the thread has no configuration again.
  void TearDown() override { REGION->write_thread(my_slot(), QuarvelixConfig{}); }

  static QuarvelixConfig record() { return quarvelix::control::empty_config(); }
};

TEST_F(Resolver, NoSuchNameAnswersAtOnceWithoutTouchingTheResult) {
  auto r = record();
  r.dns_nxdomain_ppm = 1'000'000;
  REGION->write_thread(my_slot(), r);

  const Lookup l = lookup("localhost");
  EXPECT_EQ(l.ret, EAI_NONAME);
  EXPECT_TRUE(l.res_untouched);
  EXPECT_EQ(l.errno_after, 4321);
  EXPECT_LT(l.ms, 500);
  const auto m = engine_metrics();
  EXPECT_EQ(evaluations(m), 1u);
  EXPECT_EQ(stage_counter(m, LayerStage::ResolverFaults, tag_of<Nxdomain>()), 1u);
  EXPECT_EQ(advanced_metrics().nxdomain_decisions, 1u);
}

std::atomic<int> g_alarms{0};
void count_alarm(int) { g_alarms.fetch_add(1); }

// A SIGALRM every 100 ms interrupts the sleep. With SA_RESTART the handler would not have
// ended a blocking call, and the time-out lasts its whole time; without, the lookup ends
// at the first signal with EAI_SYSTEM and errno EINTR.
TEST_F(Resolver, TimeoutAnswersAgainAfterItsTime) {
  auto r = record();
  r.dns_timeout_ms = 1500;
  REGION->write_thread(my_slot(), r);
  struct Case {
    int flags;
    int ret;
    int errno_after;
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {SA_RESTART, EAI_AGAIN, 4321, 1500, 2500},
      {0, EAI_SYSTEM, EINTR, 90, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    struct sigaction action {};
    action.sa_handler = count_alarm;
    action.sa_flags = c.flags;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    g_alarms = 0;
    const itimerval every_100ms{{0, 100'000}, {0, 100'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_100ms, nullptr), 0);
    const Lookup l = lookup("localhost");
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_GT(g_alarms.load(), 0) << "the sleep was never interrupted";
    EXPECT_EQ(l.ret, c.ret);
    EXPECT_TRUE(l.res_untouched);
    EXPECT_EQ(l.errno_after, c.errno_after);
    EXPECT_GE(l.ms, c.min_ms);
    EXPECT_LT(l.ms, c.max_ms);
  }
  EXPECT_EQ(advanced_metrics().timeout_decisions, 2u);
}

TEST_F(Resolver, DelayedLookupStillResolves) {
  auto r = record();
  r.dns_delay_ns = 200'000'000;
  REGION->write_thread(my_slot(), r);

  const Lookup l = lookup("localhost");
  EXPECT_EQ(l.ret, 0);
  EXPECT_EQ(l.address, "127.0.0.1");
  EXPECT_GE(l.ms, 200);
  const auto a = advanced_metrics();
  EXPECT_EQ(a.delay_decisions, 1u);
  EXPECT_EQ(a.bucket_counts[5], 1u);  // up to 250 ms
}

TEST_F(Resolver, ContinueIsOneResolverDecisionAndNoRecordIsNone) {
  const Lookup unconfigured = lookup("localhost");
  EXPECT_EQ(unconfigured.ret, 0);
  EXPECT_EQ(evaluations(engine_metrics()), 0u);

  REGION->write_thread(my_slot(), record());
  const Lookup l = lookup("localhost");
  EXPECT_EQ(l.ret, 0);
  EXPECT_EQ(l.address, "127.0.0.1");
  const auto m = engine_metrics();
  EXPECT_EQ(evaluations(m), 1u);
  for (const LayerStage row : {LayerStage::ChaosBase, LayerStage::FlowControl,
                               LayerStage::TimingVariation, LayerStage::TransportFaults}) {
    EXPECT_EQ(stage_counter(m, row, kNotApplicable), 1u) << "row " << static_cast<int>(row);
  }
  EXPECT_EQ(stage_counter(m, LayerStage::ResolverFaults, tag_of<Continue>()), 1u);
}

TEST_F(Resolver, HostNameRuleSelectsTheConfigurationByName) {
  auto r = record();
  r.dns_timeout_ms = 1;
  r.target_rule_count = 1;
  quarvelix::control::RuleSet rules{};
  rules[0].enabled = 1;
  quarvelix::control::set_text(rules[0].hostname, "localhost");
  REGION->write_thread(my_slot(), r, &rules);

  // Matching names are faulted before any real lookup; the name is normalised first.
  EXPECT_EQ(lookup("localhost").ret, EAI_AGAIN);
  EXPECT_EQ(lookup(" LocalHost. ").ret, EAI_AGAIN);
  // Another name matches no rule, and a record with rules never applies without one. A
  // numeric-only lookup asks no name server: the real one fails it at once.
  EXPECT_EQ(lookup("other.qx-resolver.test", AI_NUMERICHOST).ret, EAI_NONAME);

  const auto a = advanced_metrics();
  ASSERT_EQ(a.rule_count, 1u);
  EXPECT_EQ(a.rules[0].rule_index, 0u);
  EXPECT_EQ(a.rules[0].slot, my_slot());
  EXPECT_EQ(a.rules[0].hits, 2u);
  EXPECT_EQ(a.timeout_decisions, 2u);
  const auto m = engine_metrics();
  EXPECT_EQ(m.reload_applied_total, 2u);
  EXPECT_EQ(evaluations(m), 2u);
}

// A lookup that asks no name server (an address written out, AI_NUMERICHOST, a service
// without a host) gets no name-lookup fault: no network fails or delays it.
// gethostbyname and its kin, which programs fall back to when getaddrinfo fails: an
// address found or h_errno, and how long it took.
struct HostLookup {
  std::string address;
  int h_error = 0;
  int ret = 0;  // the _r forms' own answer
  double ms = 0;
};

enum class HostForm { Plain, Family, Reentrant, FamilyReentrant };

HostLookup host_lookup(HostForm form, const char* name) {
  HostLookup out;
  hostent storage{};
  char buffer[2048];
  hostent* entry = nullptr;
  h_errno = 0;
  const Stopwatch stopwatch;
  switch (form) {
    case HostForm::Plain:
      entry = gethostbyname(name);
      out.h_error = h_errno;
      break;
    case HostForm::Family:
      entry = gethostbyname2(name, AF_INET);
      out.h_error = h_errno;
      break;
    case HostForm::Reentrant:
      out.ret = gethostbyname_r(name, &storage, buffer, sizeof buffer, &entry, &out.h_error);
      break;
    case HostForm::FamilyReentrant:
      out.ret = gethostbyname2_r(name, AF_INET, &storage, buffer, sizeof buffer, &entry, &out.h_error);
      break;
  }
  out.ms = stopwatch.ms();
  if (entry != nullptr) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text);
    out.address = text;
    out.h_error = 0;
  }
  return out;
}

// Every form meets getaddrinfo's faults, answered in h_errno; an address written out asks
// no name server and is never faulted.
TEST_F(Resolver, HostLookupsMeetTheSameFaults) {
  struct Case {
    const char* what;
    void (*set)(QuarvelixConfig&);
    const char* name;
    std::string address;
    int h_error;
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {"no such name", [](QuarvelixConfig& r) { r.dns_nxdomain_ppm = 1'000'000; }, "localhost", "",
       HOST_NOT_FOUND, 0, 500},
      {"a time-out", [](QuarvelixConfig& r) { r.dns_timeout_ms = 150; }, "localhost", "", TRY_AGAIN,
       150, 1000},
      {"a delay, then the answer", [](QuarvelixConfig& r) { r.dns_delay_ns = 150'000'000; },
       "localhost", "127.0.0.1", 0, 150, 1000},
      {"an address written out", [](QuarvelixConfig& r) { r.dns_nxdomain_ppm = 1'000'000; },
       "127.0.0.1", "127.0.0.1", 0, 0, 500},
  };
  const std::pair<HostForm, const char*> forms[] = {{HostForm::Plain, "gethostbyname"},
                                                    {HostForm::Family, "gethostbyname2"},
                                                    {HostForm::Reentrant, "gethostbyname_r"},
                                                    {HostForm::FamilyReentrant, "gethostbyname2_r"}};
  for (const Case& c : cases) {
    auto r = record();
    c.set(r);
    REGION->write_thread(my_slot(), r);
    for (const auto& [form, form_name] : forms) {
      SCOPED_TRACE(std::string(c.what) + ", " + form_name);
      const HostLookup l = host_lookup(form, c.name);
      EXPECT_EQ(l.address, c.address);
      EXPECT_EQ(l.h_error, c.h_error);
      EXPECT_EQ(l.ret, 0);
      EXPECT_GE(l.ms, c.min_ms);
      EXPECT_LT(l.ms, c.max_ms);
    }
  }
}

TEST_F(Resolver, LookupsOfAddressesAreNeverFaulted) {
  struct Case {
    const char* node;
    int family;
    int flags;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, 0}, {"127.1", AF_INET, 0},   {"::1", AF_INET6, 0},
      {"127.0.0.1", AF_UNSPEC, AI_NUMERICHOST},         {nullptr, AF_INET, AI_PASSIVE},
  };
  auto nxdomain = record();
  nxdomain.dns_nxdomain_ppm = 1'000'000;
  auto delay = record();
  delay.dns_delay_ns = 300'000'000;
  for (const QuarvelixConfig& r : {nxdomain, delay}) {
    REGION->write_thread(my_slot(), r);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.node != nullptr ? c.node : "(no host)");
      addrinfo hints{};
      hints.ai_family = c.family;
      hints.ai_flags = c.flags;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const Stopwatch watch;
      EXPECT_EQ(getaddrinfo(c.node, "80", &hints, &res), 0);
      EXPECT_LT(watch.ms(), 200);
      if (res != nullptr) freeaddrinfo(res);
    }
  }
  EXPECT_EQ(evaluations(engine_metrics()), 0u) << "no decision is taken for them";
  EXPECT_EQ(lookup("localhost").ret, 0) << "a name still is (after the delay)";
  EXPECT_EQ(evaluations(engine_metrics()), 1u);
}

// curl, asyncio and Node resolve on a thread of their own and connect on another: a name
// learnt on any thread reaches the connection, and stays with it. In a child, whose
// library learns names afresh (this process has resolved "localhost" on this thread).
TEST_F(Resolver, ANameResolvedOnAnotherThreadReachesItsConnection) {
  EXPECT_EQ(in_child([] {
              auto r = record();
              r.latency_ns = 200'000'000;
              r.target_rule_count = 1;
              quarvelix::control::RuleSet rules{};
              rules[0].enabled = 1;
              quarvelix::control::set_text(rules[0].hostname, "localhost");
              REGION->write_thread(my_slot(), r, &rules);

              Lookup resolved;
              std::thread([&] { resolved = lookup("localhost"); }).join();
              CHILD_CHECK(resolved.address == "127.0.0.1");
              const quarvelix::preload_test::Listener listener("127.0.0.1");
              const int client = socket(AF_INET, SOCK_STREAM, 0);
              const Stopwatch connecting;
              CHILD_CHECK(connect(client, quarvelix::preload_test::as_sockaddr(listener.addr),
                                  sizeof listener.addr) == 0);
              CHILD_CHECK(connecting.ms() >= 200);  // the connect carries the name
              const Stopwatch sending;
              CHILD_CHECK(send(client, "x", 1, 0) == 1);
              CHILD_CHECK(sending.ms() >= 200);  // and so does what the connection sends
              close(client);
              return 0;
            }),
            0);
}

TEST_F(Resolver, OtherThreadsKeepTheirOwnRecord) {
  auto r = record();
  r.dns_nxdomain_ppm = 1'000'000;
  REGION->write_thread(my_slot(), r);
  uint32_t their_slot = 0;
  Lookup theirs;
  std::thread([&] {
    their_slot = my_slot();
    theirs = lookup("localhost");
  }).join();
  if (their_slot == my_slot()) GTEST_SKIP() << "both threads hash to one slot";
  EXPECT_EQ(theirs.ret, 0);
  EXPECT_EQ(lookup("localhost").ret, EAI_NONAME);
}

TEST(ResolverExports, NullSnapshotsAnswerFalse) {
  EXPECT_FALSE(
      library_export<bool (*)(QuarvelixMetricsSnapshot*)>("quarvelix_metrics_snapshot")(nullptr));
  EXPECT_FALSE(library_export<bool (*)(QuarvelixAdvancedMetricsSnapshot*)>(
      "quarvelix_advanced_metrics_snapshot")(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  // This process itself never takes a decision, so each child starts its own replay.
  unsetenv("QUARVELIX_RECORD_REPLAY_MODE");
  return quarvelix::preload_test::run_with_region(argc, argv, region_name());
}
