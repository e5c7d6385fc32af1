/*
 * Tests state that exists once per process. The first test drives the global engine and counters,
 * then compares the metrics snapshot byte by byte with the expected record, so a moved field fails
 * as surely as a wrong count, and checks that a reset clears the counts. The second puts state
 * into the process's parts, forks, and checks that the child's parts are renewed while the
 * parent's are untouched.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fork_generation.h"
#include "call_runtime.h"
#include "chaos_engine.h"
#include "child_process.h"
#include "lib.h"
#include "observability.h"
#include "observed_names.h"
#include "record_replay.h"
#include "tls_objects.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

// Builds the value from its lowest byte up, so it needs no alignment; bytes 2C 01 followed by
// zeros give 300.
uint64_t u64_at(const uint8_t* bytes, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

uint32_t u32_at(const uint8_t* bytes, size_t offset) {
  return static_cast<uint32_t>(u64_at(bytes, offset) & 0xFFFFFFFFu);
}

// Every byte of the record, read by offset: a zero record but for the stage count and
// numbers, and the cells listed.
void expect_record(const QuarvelixMetricsSnapshot& record,
                   std::initializer_list<std::pair<size_t, uint64_t>> nonzero_u64) {
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, &record, sizeof bytes);
  ASSERT_EQ(sizeof bytes, 888u);
  uint8_t expected[888] = {};
  expected[0] = 9;
  // Nine rows of 96 bytes start at offset 8, each opening with its stage number, and end at 872,
  // where two 8-byte totals complete the 888 bytes.
  for (size_t i = 0; i < 9; ++i) expected[8 + 96 * i] = static_cast<uint8_t>(i);
  for (const auto& [offset, value] : nonzero_u64) {
    for (size_t b = 0; b < 8; ++b) expected[offset + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  for (size_t i = 0; i < sizeof bytes; ++i) ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;
  EXPECT_EQ(u32_at(bytes, 0), 9u);
}

// The 16 skips the 8-byte header and the first 8 bytes of the row; row 2, counter 3 gives 16 + 192
// + 24 = 232. A row has room for 11 counters before the next one begins.
size_t counter_offset(LayerStage row, size_t counter) {
  return 16 + 96 * static_cast<size_t>(row) + 8 * counter;
}

TEST(GlobalMetrics, SnapshotLayoutAndReset) {
  // The counters are shared by the whole process, so whatever earlier tests left must go first.
  reset_global_fault_osi_metrics();
  expect_record(global_fault_osi_metrics_snapshot(), {});

  Config lossy;
  lossy.loss_ppm = 1'000'000;
  global_fault_osi_engine().evaluate_connect(3, lossy);  // dropped by the chaos base layer
  global_fault_osi_engine().evaluate_dns_lookup(Config{});
  reload_applied_total() += 5;
  reload_retry_total() += 2;
  record_target_rule_hit(1, 2);
  constexpr size_t kContinue = tag_of<Continue>();
  // The connect stops at its drop, so the later stages listed count the name lookup alone, while
  // Engine and ChaosBase count both calls.
  expect_record(global_fault_osi_metrics_snapshot(),
                {{counter_offset(LayerStage::Engine, kEvaluations), 2},
                 {counter_offset(LayerStage::ChaosBase, tag_of<Drop>()), 1},
                 {counter_offset(LayerStage::ChaosBase, kNotApplicable), 1},
                 {counter_offset(LayerStage::FlowControl, kNotApplicable), 1},
                 {counter_offset(LayerStage::TimingVariation, kNotApplicable), 1},
                 {counter_offset(LayerStage::TransportFaults, kNotApplicable), 1},
                 {counter_offset(LayerStage::ResolverFaults, kContinue), 1},
                 {872, 5},
                 {880, 2}});
  EXPECT_EQ(advanced_metrics_snapshot().drop_decisions, 1u);

  reset_global_fault_osi_metrics();
  expect_record(global_fault_osi_metrics_snapshot(), {});
  const auto advanced = advanced_metrics_snapshot();
  EXPECT_EQ(advanced.drop_decisions, 0u);
  EXPECT_EQ(advanced.rule_count, 0u);
}

// The child of a fork gets new parts, none of them carrying the parent's state, while the
// parent keeps its own; the fork generation moves on; a child of a process whose decision
// log had started never starts one of its own from the environment.
TEST(ForkRenewal, TheChildStartsAfreshAndTheParentKeepsItsParts) {
  Process& p = process();
  // The pointer serves only as a key; no TLS object exists at 0x4000.
  auto* const tls = reinterpret_cast<const ssl_st*>(0x4000);
  CallRuntime* const runtime = &p.runtime();
  const ChaosEngine* const engine = &p.engine();
  const TimeSource* const time = &p.time();
  runtime->waits().start(5, Direction::Uplink, WaitReason::Delay, UINT64_MAX);
  p.server_names().observe(5, "parent.test");
  p.tls_objects().tie(tls, 5);
  ASSERT_EQ(p.decision_log().mode(), RecordReplayMode::Off);
  const uint32_t generation = fork_generation();
  const std::string log = testing::TempDir() + "process_test_child.jsonl.gz";

  EXPECT_EQ(in_child([&] {
              // As the frame's fork handler does, while the child has one thread.
              p.renew_after_fork();
              CHILD_CHECK(fork_generation() == generation + 1 && forked_child());
              CHILD_CHECK(&p.runtime() != runtime && p.runtime().waits().empty());
              CHILD_CHECK(&p.engine() != engine);
              CHILD_CHECK(&p.time() == time);
              CHILD_CHECK(!p.server_names().lookup(5));
              CHILD_CHECK(!p.tls_objects().descriptor(tls));
              // The variables are set only after the renewal, so a log that consulted the
              // environment now would not be Off and would fail the check.
              setenv("QUARVELIX_RECORD_REPLAY_MODE", "record", 1);
              setenv("QUARVELIX_RECORD_REPLAY_PATH", log.c_str(), 1);
              CHILD_CHECK(p.decision_log().mode() == RecordReplayMode::Off);
              CHILD_CHECK(!p.decision_log().recording());
              return 0;
            }),
            0);

  EXPECT_EQ(&p.runtime(), runtime);
  EXPECT_TRUE(p.runtime().waits().wait_of(5, Direction::Uplink));
  EXPECT_EQ(p.server_names().lookup(5), "parent.test");
  EXPECT_EQ(p.tls_objects().descriptor(tls), 5);
  EXPECT_EQ(fork_generation(), generation);
  // Other tests run in this process would meet the same parts, so what was put in is taken out
  // again.
  p.runtime().waits().forget(5);
  p.server_names().clear(5);
  p.tls_objects().forget_object(tls);
}

}  // namespace
}  // namespace quarvelix
