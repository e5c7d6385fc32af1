/*
 * Checks how metrics gather decisions and rule hits and sum them up in a snapshot. Each delay is
 * sorted into a bucket, from which the snapshot estimates percentiles; the other decisions tested
 * only raise a counter of their own kind. Rule hits are keyed by slot and rule index together, and
 * the snapshot ranks them, listing up to eight and adding the rest into one sum. Most tests record
 * into a fresh object and then read one snapshot, so no counts carry over between them.
 */
#include "observability.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace quarvelix {
namespace {

TEST(DelayBucket, UpperBoundsAreInclusive) {
  EXPECT_EQ(delay_bucket(0), 0u);
  EXPECT_EQ(delay_bucket(1'000'000), 0u);
  EXPECT_EQ(delay_bucket(1'000'001), 1u);
  EXPECT_EQ(delay_bucket(1'000'000'000), 7u);
  EXPECT_EQ(delay_bucket(1'000'000'001), 8u);
  // Bucket 8 has no upper bound: it takes whatever exceeds one second.
  EXPECT_EQ(delay_bucket(UINT64_MAX), 8u);
}

TEST(AdvancedMetrics, EmptySnapshot) {
  AdvancedMetrics metrics;
  const auto s = metrics.snapshot();
  EXPECT_EQ(s.bucket_count, 9u);
  EXPECT_EQ(s.bucket_upper_bounds_ns[0], 1'000'000u);
  EXPECT_EQ(s.bucket_upper_bounds_ns[7], 1'000'000'000u);
  EXPECT_EQ(s.delay_samples, 0u);
  EXPECT_EQ(s.p50_delay_ns, 0u);
  EXPECT_EQ(s.p99_delay_ns, 0u);
  EXPECT_EQ(s.rule_count, 0u);
}

TEST(AdvancedMetrics, Percentiles) {
  struct Case {
    std::vector<std::pair<uint64_t, int>> delays;  // delay, how many
    uint64_t p50, p95, p99;
  };
  // A percentile is the upper bound of the bucket its sample falls in, not the delay itself: 2 ms
  // reports 5 ms. Of 100 samples, p99 is the 99th in order. With 99 short ones that is still 1 ms;
  // with 98 it lands in the open bucket, which reports the last bound, 1 s, though the delay was 2
  // s.
  const Case cases[] = {
      {{{2'000'000, 10}}, 5'000'000, 5'000'000, 5'000'000},
      {{{500'000, 99}, {2'000'000'000, 1}}, 1'000'000, 1'000'000, 1'000'000},
      {{{500'000, 98}, {2'000'000'000, 2}}, 1'000'000, 1'000'000, 1'000'000'000},
      {{{0, 1}}, 1'000'000, 1'000'000, 1'000'000},
  };
  for (const Case& k : cases) {
    AdvancedMetrics metrics;
    uint64_t total = 0;
    for (const auto& [delay, count] : k.delays) {
      for (int i = 0; i < count; ++i) metrics.record_decision(DelayNs{delay});
      total += count;
    }
    const auto s = metrics.snapshot();
    EXPECT_EQ(s.delay_samples, total);
    EXPECT_EQ(s.delay_decisions, total);
    EXPECT_EQ(s.p50_delay_ns, k.p50);
    EXPECT_EQ(s.p95_delay_ns, k.p95);
    EXPECT_EQ(s.p99_delay_ns, k.p99);
  }
}

TEST(AdvancedMetrics, EachTagHasItsOwnCounter) {
  AdvancedMetrics metrics;
  metrics.record_decision(Continue{});
  metrics.record_decision(Drop{});
  metrics.record_decision(TimeoutMs{5});
  metrics.record_decision(Error{"x"});
  metrics.record_decision(ConnectionErrorKind{QUARVELIX_CONN_ERROR_REFUSED});
  metrics.record_decision(StageReorder{});
  metrics.record_decision(Duplicate{2});
  // Counts decisions, not copies: Duplicate{2} and Duplicate{1} add one each.
  metrics.record_decision(Duplicate{1});
  metrics.record_decision(Nxdomain{});
  metrics.record_decision(Mutate{{MutationRecord{}}});
  const auto s = metrics.snapshot();
  EXPECT_EQ(s.delay_decisions, 0u);
  EXPECT_EQ(s.delay_samples, 0u);
  EXPECT_EQ(s.drop_decisions, 1u);
  EXPECT_EQ(s.timeout_decisions, 1u);
  EXPECT_EQ(s.error_decisions, 1u);
  EXPECT_EQ(s.connection_error_decisions, 1u);
  EXPECT_EQ(s.stage_reorder_decisions, 1u);
  EXPECT_EQ(s.duplicate_decisions, 2u);
  EXPECT_EQ(s.nxdomain_decisions, 1u);
  EXPECT_EQ(s.mutate_decisions, 1u);
}

TEST(AdvancedMetrics, RuleHitsListTheEightMostHitAndSumTheRest) {
  AdvancedMetrics metrics;
  // Twelve rules with distinct counts: rule r of slot 100 + r is hit r + 1 times.
  for (uint32_t r = 0; r < 12; ++r) {
    // Indexes repeat after eight rules: r = 0 and r = 8 share index 0 and differ only by slot, 100
    // and 108.
    for (uint32_t i = 0; i <= r; ++i) metrics.record_target_rule_hit(r % 8, 100 + r);
  }
  const auto s = metrics.snapshot();
  ASSERT_EQ(s.rule_count, 8u);
  for (uint32_t j = 0; j < 8; ++j) {
    // Most hits come first: j = 0 is r = 11 with 12 hits, j = 7 is r = 4 with 5.
    const uint32_t r = 11 - j;
    EXPECT_EQ(s.rules[j].slot, 100 + r);
    EXPECT_EQ(s.rules[j].rule_index, r % 8);
    EXPECT_EQ(s.rules[j].hits, r + 1);
  }
  EXPECT_EQ(s.other_rule_hits, 1u + 2 + 3 + 4);
}

TEST(AdvancedMetrics, EqualHitsListLowerSlotThenLowerIndexFirst) {
  AdvancedMetrics metrics;
  // The rule index comes first, then the slot: this is rule 1 of slot 9.
  metrics.record_target_rule_hit(1, 9);
  metrics.record_target_rule_hit(3, 2);
  metrics.record_target_rule_hit(0, 9);
  const auto s = metrics.snapshot();
  ASSERT_EQ(s.rule_count, 3u);
  EXPECT_EQ(s.rules[0].slot, 2u);
  EXPECT_EQ(s.rules[1].slot, 9u);
  EXPECT_EQ(s.rules[1].rule_index, 0u);
  EXPECT_EQ(s.rules[2].rule_index, 1u);
  EXPECT_EQ(s.rules[3].hits, 0u);  // unused entries stay zero
}

// Hits from several threads, on more rules than the lock-free table holds, are all
// counted once and on their own rule.
TEST(AdvancedMetrics, RuleHitsFromManyThreadsOnManyRulesAddUp) {
  AdvancedMetrics metrics;
  constexpr uint32_t kSlots = 3000;  // 24,000 rules: most go past the lock-free table
  constexpr uint32_t kThreads = 4;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (uint32_t slot = 0; slot < kSlots; ++slot) {
        for (uint32_t rule = 0; rule < 8; ++rule) metrics.record_target_rule_hit(rule, slot);
      }
      // A favourite per thread that tops the list.
      for (int i = 0; i < 1000; ++i) metrics.record_target_rule_hit(t, 70'000);
    });
  }
  // The snapshot must wait for the joins, or the exact totals below would not hold.
  for (auto& thread : threads) thread.join();
  const auto s = metrics.snapshot();
  ASSERT_EQ(s.rule_count, 8u);
  // The favourites tie at 1000 hits in one slot, so the rule index, here the thread's number,
  // orders them.
  for (uint32_t j = 0; j < kThreads; ++j) {
    EXPECT_EQ(s.rules[j].slot, 70'000u);
    EXPECT_EQ(s.rules[j].rule_index, j);
    EXPECT_EQ(s.rules[j].hits, 1000u);
  }
  // Every thread hits each of the 24,000 rules once, so the four places left go to rules with 4
  // hits.
  for (uint32_t j = kThreads; j < 8; ++j) EXPECT_EQ(s.rules[j].hits, kThreads);
  // 96,000 hits less the 16 of those four listed rules leaves 95,984.
  EXPECT_EQ(s.other_rule_hits, uint64_t{kSlots} * 8 * kThreads - 4 * kThreads);
}

TEST(AdvancedMetrics, ResetClearsEverything) {
  AdvancedMetrics metrics;
  metrics.record_decision(DelayNs{7});
  metrics.record_decision(Drop{});
  metrics.record_target_rule_hit(0, 0);
  metrics.reset();
  const auto s = metrics.snapshot();
  QuarvelixAdvancedMetricsSnapshot empty = AdvancedMetrics().snapshot();
  // Comparing bytes covers every field, padding included, without naming any.
  EXPECT_EQ(std::memcmp(&s, &empty, sizeof s), 0);
}

}  // namespace
}  // namespace quarvelix
