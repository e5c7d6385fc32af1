// Advanced metrics: a histogram of injected delays with percentiles, one counter per
// decision kind, and how often each target rule was selected.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include <quarvelix/quarvelix.h>

#include "layers/layer.h"

namespace quarvelix {

// Inclusive upper bounds of the first eight delay buckets; the ninth takes the rest.
inline constexpr std::array<uint64_t, 8> kDelayBucketBounds = {
    1'000'000, 5'000'000, 10'000'000, 50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000};

// Index 0..8 of the bucket a delay falls into.
size_t delay_bucket(uint64_t delay_ns);

class AdvancedMetrics {
 public:
  AdvancedMetrics() = default;
  AdvancedMetrics(const AdvancedMetrics&) = delete;
  AdvancedMetrics& operator=(const AdvancedMetrics&) = delete;

  // Counts a final decision: Continue nothing, DelayNs its bucket, the sample count and
  // the delay counter, every other tag its own counter. Lock-free.
  void record_decision(const LayerDecision& decision);
  // Adds one hit (saturating) to the rule `rule_index` of thread slot `slot`.
  void record_target_rule_hit(uint32_t rule_index, uint32_t slot);
  void reset();
  QuarvelixAdvancedMetricsSnapshot snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, QUARVELIX_DELAY_BUCKETS> buckets_{};
  std::atomic<uint64_t> delay_samples_{0};
  // Indexed by decision tag; Continue's stays 0 (kDecisionKinds gives it no column).
  std::array<std::atomic<uint64_t>, kDecisionTags> decisions_{};
  // Rule hits are counted on every call that a rule matches, from every thread, so most
  // keys (slot << 32 | rule index) live in a fixed table counted without a lock: an
  // entry's key is claimed once by compare-and-swap (stored + 1, 0 being free) and never
  // given back, so a hit always lands on its own rule, also while a reset runs.
  struct RuleHits {
    std::atomic<uint64_t> key_plus_one{0};
    std::atomic<uint64_t> hits{0};
  };
  static constexpr size_t kRuleHitEntries = 1024;  // a power of two
  static constexpr size_t kRuleHitProbes = 16;
  bool count_without_lock(uint64_t key);
  std::array<RuleHits, kRuleHitEntries> rule_hit_table_{};
  // Keys that found their part of the table taken. Guarded by rules_lock_, held for one
  // update, for the copy a snapshot takes, or for the clearing of a reset.
  mutable pthread_mutex_t rules_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<uint64_t, uint64_t> rule_hits_;
};

// ADVANCED_METRICS, the process's (Process::advanced_metrics), for the core's modules
// below the process object: created on first use, never destroyed (hooks may still count
// during process exit); new, empty metrics in the child of a fork.
AdvancedMetrics& advanced_metrics();

void record_target_rule_hit(uint32_t rule_index, uint32_t slot);
void reset_advanced_metrics();
QuarvelixAdvancedMetricsSnapshot advanced_metrics_snapshot();

}  // namespace quarvelix
