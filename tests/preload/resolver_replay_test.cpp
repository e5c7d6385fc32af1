// Replays of hand-made logs through the preloaded library. The log is read once per
// process, at the first decision, so each case runs in a child of its own; only
// "localhost" is ever really looked up.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "control.h"
#include "preload_support.h"
#include "library_exports.h"
#include "record_replay.h"
#include "shm_runtime.h"

namespace {

using quarvelix::RecordReplayEvent;
using quarvelix::control::Region;
using namespace quarvelix::testing_support;

std::string region_name() { return "/qx_resolver_replay_" + std::to_string(getpid()); }

using quarvelix::preload_test::REGION;  // set by run_with_region

using quarvelix::preload_test::my_slot;
using quarvelix::preload_test::Stopwatch;

RecordReplayEvent event(const char* site, const char* decision, uint64_t value = 0) {
  return RecordReplayEvent{site, decision, value, std::nullopt};
}

class Replay : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  // In the child: writes the log, makes this process replay it from its first decision,
  // and gives the thread a record that applies to every lookup it makes.
  bool start_replay(const std::vector<RecordReplayEvent>& events) {
    std::string bytes;
    for (const auto& e : events) bytes += quarvelix::encode_event_member(e);
    std::ofstream(path_, std::ios::binary) << bytes;
    setenv("QUARVELIX_RECORD_REPLAY_MODE", "replay", 1);
    setenv("QUARVELIX_RECORD_REPLAY_PATH", path_.c_str(), 1);
    REGION->write_thread(my_slot(), quarvelix::control::empty_config());
    return true;
  }

  std::string path_ = testing::TempDir() + "qx_replay_" + std::to_string(getpid()) + "_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl.gz";
};

struct Outcome {
  int ret = 0;
  bool res_untouched = false;
  double ms = 0;
  int errno_after = 0;
};

Outcome lookup_localhost() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo sentinel{};
  addrinfo* res = &sentinel;
  Outcome out;
  errno = 4321;
  const Stopwatch stopwatch;
  out.ret = getaddrinfo("localhost", "80", &hints, &res);
  out.ms = stopwatch.ms();
  out.errno_after = errno;
  out.res_untouched = res == &sentinel;
  if (out.ret == 0 && !out.res_untouched) freeaddrinfo(res);
  return out;
}

TEST_F(Replay, StoredDecisionsActThroughTheResolverTable) {
  struct Row {
    RecordReplayEvent stored;
    int expected;
    double min_ms;
  };
  const std::vector<Row> rows = {
      {event("dns_lookup", "continue"), 0, 0},
      {event("dns_lookup", "delay_ns", 100'000'000), 0, 100},
      {event("dns_lookup", "timeout_ms", 300), EAI_AGAIN, 300},
      {event("dns_lookup", "nxdomain"), EAI_NONAME, 0},
      {event("dns_lookup", "drop"), EAI_FAIL, 0},
      {event("dns_lookup", "error"), EAI_FAIL, 0},
      {event("dns_lookup", "connection_error_kind", QUARVELIX_CONN_ERROR_REFUSED), EAI_FAIL, 0},
      {event("dns_lookup", "stage_reorder"), EAI_FAIL, 0},
      {event("dns_lookup", "duplicate", 3), EAI_FAIL, 0},
      {event("dns_lookup", "mutate"), 0, 0},  // replays as Continue
  };
  EXPECT_EQ(in_child([&] {
              std::vector<RecordReplayEvent> events;
              for (const Row& row : rows) events.push_back(row.stored);
              CHILD_CHECK(start_replay(events));
              for (const Row& row : rows) {
                const Outcome o = lookup_localhost();
                // The hook's own answers leave *res and errno as they were; a real
                // lookup leaves them as the C library does.
                const bool own_answer = row.expected != 0;
                if (o.ret != row.expected || o.ms < row.min_ms || o.res_untouched != own_answer ||
                    (own_answer && o.errno_after != 4321)) {
                  std::fprintf(stderr, "%s: returned %d after %.0f ms, errno %d\n",
                               row.stored.decision.c_str(), o.ret, o.ms, o.errno_after);
                  return 1;
                }
              }
              // Every decision came from the log: the engine was never asked.
              CHILD_CHECK(evaluations(engine_metrics()) == 0);
              // The log is used up: this and every later decision fails.
              CHILD_CHECK(lookup_localhost().ret == EAI_FAIL);
              CHILD_CHECK(lookup_localhost().ret == EAI_FAIL);
              return 0;
            }),
            0);
}

TEST_F(Replay, AMismatchConsumesTheEventAndFailsEveryLaterDecision) {
  const RecordReplayEvent mismatches[] = {
      event("connect_pre", "continue"),         // another site
      event("dns_lookup", "NXDOMAIN"),          // names are compared byte for byte
      event("dns_lookup", "connection_error"),  // not a logged name
  };
  for (const auto& bad : mismatches) {
    SCOPED_TRACE(bad.site + " " + bad.decision);
    EXPECT_EQ(in_child([&] {
                CHILD_CHECK(start_replay(
                    {bad, event("dns_lookup", "continue"), event("dns_lookup", "continue")}));
                for (int i = 0; i < 3; ++i) {
                  const Outcome o = lookup_localhost();
                  CHILD_CHECK(o.ret == EAI_FAIL);
                  CHILD_CHECK(o.res_untouched);
                }
                // Lookups that need no decision still resolve.
                REGION->write_thread(my_slot(), QuarvelixConfig{});
                CHILD_CHECK(lookup_localhost().ret == 0);
                return 0;
              }),
              0);
  }
}

TEST_F(Replay, AMissingLogFailsTheFirstDecision) {
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_RECORD_REPLAY_MODE", "replay", 1);
              setenv("QUARVELIX_RECORD_REPLAY_PATH", path_.c_str(), 1);  // never written
              REGION->write_thread(my_slot(), quarvelix::control::empty_config());
              const Outcome first = lookup_localhost();
              CHILD_CHECK(first.ret == EAI_FAIL);
              CHILD_CHECK(first.res_untouched);
              CHILD_CHECK(first.errno_after == 4321);  // not the failed open's ENOENT
              CHILD_CHECK(lookup_localhost().ret == EAI_FAIL);
              return 0;
            }),
            0);
}

}  // namespace

int main(int argc, char** argv) {
  // This process itself never takes a decision, so each child starts its own replay.
  unsetenv("QUARVELIX_RECORD_REPLAY_MODE");
  return quarvelix::preload_test::run_with_region(argc, argv, region_name());
}
