#include "process.h"

#include <gtest/gtest.h>

#include <cstring>

#include "chaos_engine.h"
#include "lib.h"
#include "observability.h"

namespace quarvelix {
namespace {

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
  for (size_t i = 0; i < 9; ++i) expected[8 + 96 * i] = static_cast<uint8_t>(i);
  for (const auto& [offset, value] : nonzero_u64) {
    for (size_t b = 0; b < 8; ++b) expected[offset + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  for (size_t i = 0; i < sizeof bytes; ++i) ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;
  EXPECT_EQ(u32_at(bytes, 0), 9u);
}

size_t counter_offset(LayerStage row, size_t counter) {
  return 16 + 96 * static_cast<size_t>(row) + 8 * counter;
}

TEST(GlobalMetrics, SnapshotLayoutAndReset) {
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

}  // namespace
}  // namespace quarvelix
