// Advanced metrics and their 392-byte snapshot.
#include "observability.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/locks.h"
#include "base/saturating.h"

namespace quarvelix {
namespace {

// The upper bound of the bucket where the running count first reaches rank; the last
// bound when the first eight buckets never reach it.
uint64_t percentile(const std::array<uint64_t, QUARVELIX_DELAY_BUCKETS>& counts, uint64_t samples,
                    uint64_t percent) {
  if (samples == 0) return 0;
  // Saturating keeps a huge sample count from wrapping to a small product, which would give a far
  // too low rank.
  const uint64_t product = saturating_mul(samples, percent);
  // Rounds up, so the rank is at least 1 for a non-zero percent: 3 samples at 50 percent give 150,
  // hence rank 2, the middle sample.
  const uint64_t rank = product / 100 + (product % 100 != 0 ? 1 : 0);
  uint64_t running = 0;
  for (size_t i = 0; i < kDelayBucketBounds.size(); ++i) {
    running = saturating_add(running, counts[i]);
    if (running >= rank) return kDelayBucketBounds[i];
  }
  // The ninth bucket has no bound of its own, so a percentile that falls in it reads as
  // 1,000,000,000 even when the delays were longer.
  return kDelayBucketBounds.back();
}

}  // namespace

// Bounds are inclusive: 1,000,000 falls into bucket 0, 1,000,001 into bucket 1, and a delay above
// 1,000,000,000 into bucket 8.
size_t delay_bucket(uint64_t delay_ns) {
  for (size_t i = 0; i < kDelayBucketBounds.size(); ++i) {
    if (delay_ns <= kDelayBucketBounds[i]) return i;
  }
  return kDelayBucketBounds.size();
}

void AdvancedMetrics::record_decision(const LayerDecision& decision) {
  const uint8_t tag = decision_tag(decision);
  if (tag == tag_of<Continue>()) return;
  if (const auto* delay = std::get_if<DelayNs>(&decision)) {
    // The bucket, the sample count and the decision counter are separate relaxed additions, so a
    // snapshot taken between them may show one without the others.
    buckets_[delay_bucket(delay->ns)].fetch_add(1, std::memory_order_relaxed);
    delay_samples_.fetch_add(1, std::memory_order_relaxed);
  }
  decisions_[tag].fetch_add(1, std::memory_order_relaxed);
}

bool AdvancedMetrics::count_without_lock(uint64_t key) {
  const uint64_t stored = key + 1;  // slots stop at 65,535: never wraps
  // The multiplication spreads neighbouring keys over the table; the mask gives a valid index only
  // because the table size is a power of two.
  size_t at = static_cast<size_t>((stored * 0x9E3779B97F4A7C15ull) >> 32) & (kRuleHitEntries - 1);
  // Tries at most 16 consecutive entries, going from entry 1023 on to entry 0.
  for (size_t probe = 0; probe < kRuleHitProbes; ++probe, at = (at + 1) & (kRuleHitEntries - 1)) {
    RuleHits& entry = rule_hit_table_[at];
    uint64_t owner = entry.key_plus_one.load(std::memory_order_acquire);
    // A failed exchange writes the current key into owner. A thread that loses the race to another
    // one claiming the same key therefore still passes the test below and counts in that entry.
    if (owner == 0 && entry.key_plus_one.compare_exchange_strong(owner, stored, std::memory_order_acq_rel)) {
      owner = stored;
    }
    // Claimed keys are never removed, so a key cannot sit behind a free entry: claiming the first
    // free one never gives a key a second entry.
    if (owner != stored) continue;
    const uint64_t before = entry.hits.fetch_add(1, std::memory_order_relaxed);
    // The addition has just wrapped the counter to 0; the maximum is put back so that it stays
    // saturated.
    if (before == UINT64_MAX) entry.hits.store(UINT64_MAX, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void AdvancedMetrics::record_target_rule_hit(uint32_t rule_index, uint32_t slot) {
  // Slot 2 with rule 5 gives 0x200000005; the snapshot splits the key again the same way.
  const uint64_t key = (uint64_t{slot} << 32) | rule_index;
  if (count_without_lock(key)) return;
  // Reached only when all 16 probed entries belong to other keys. They stay taken, so such a key
  // is always counted in the map and never in both places.
  MutexGuard hold(rules_lock_);
  uint64_t& hits = rule_hits_[key];
  if (hits != UINT64_MAX) ++hits;
}

void AdvancedMetrics::reset() {
  for (auto& bucket : buckets_) bucket.store(0, std::memory_order_relaxed);
  delay_samples_.store(0, std::memory_order_relaxed);
  for (auto& counter : decisions_) counter.store(0, std::memory_order_relaxed);
  // Only the hits go back to 0. The entries stay claimed, and the snapshot leaves out those
  // without hits.
  for (auto& entry : rule_hit_table_) entry.hits.store(0, std::memory_order_relaxed);
  MutexGuard hold(rules_lock_);
  rule_hits_.clear();
}

QuarvelixAdvancedMetricsSnapshot AdvancedMetrics::snapshot() const {
  QuarvelixAdvancedMetricsSnapshot out;
  // Unused rule rows and columns without a counter read as 0, and the sum in other_rule_hits
  // starts from 0.
  std::memset(&out, 0, sizeof out);
  out.bucket_count = QUARVELIX_DELAY_BUCKETS;
  std::copy(kDelayBucketBounds.begin(), kDelayBucketBounds.end(), out.bucket_upper_bounds_ns);
  // The percentiles are computed from the same loaded values that are reported, not from a second
  // reading of the buckets.
  std::array<uint64_t, QUARVELIX_DELAY_BUCKETS> counts;
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
    out.bucket_counts[i] = counts[i];
  }
  out.delay_samples = delay_samples_.load(std::memory_order_relaxed);
  out.p50_delay_ns = percentile(counts, out.delay_samples, 50);
  out.p95_delay_ns = percentile(counts, out.delay_samples, 95);
  out.p99_delay_ns = percentile(counts, out.delay_samples, 99);
  for (size_t tag = 0; tag < decisions_.size(); ++tag) {
    // A pointer to the snapshot member for this tag; null for a kind that has no column.
    const auto counter = kDecisionKinds[tag].counter;
    if (counter != nullptr) out.*counter = decisions_[tag].load(std::memory_order_relaxed);
  }

  std::vector<std::pair<uint64_t, uint64_t>> rules;
  {
    // The lock covers just the copy; sorting happens after its release, so threads counting in the
    // map do not wait for it.
    MutexGuard hold(rules_lock_);
    rules.assign(rule_hits_.begin(), rule_hits_.end());
  }
  for (const RuleHits& entry : rule_hit_table_) {
    const uint64_t owner = entry.key_plus_one.load(std::memory_order_acquire);
    const uint64_t hits = entry.hits.load(std::memory_order_relaxed);
    // An entry may be claimed but not yet counted, or zeroed by a reset. Subtracting 1 restores
    // the key from its stored form.
    if (owner != 0 && hits != 0) rules.emplace_back(owner - 1, hits);
  }
  // Most hits first; equal counts are ordered by key, so by slot and then by rule index, which
  // makes the order independent of where the entries were stored.
  std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const size_t listed = std::min<size_t>(rules.size(), QUARVELIX_REPORTED_RULES);
  out.rule_count = static_cast<uint32_t>(listed);
  // Rules beyond the listed ones are not dropped: their hits are added up in other_rule_hits.
  for (size_t j = 0; j < rules.size(); ++j) {
    if (j < listed) {
      out.rules[j].rule_index = static_cast<uint32_t>(rules[j].first);
      out.rules[j].slot = static_cast<uint32_t>(rules[j].first >> 32);
      out.rules[j].hits = rules[j].second;
    } else {
      out.other_rule_hits = saturating_add(out.other_rule_hits, rules[j].second);
    }
  }
  return out;
}


void record_target_rule_hit(uint32_t rule_index, uint32_t slot) {
  advanced_metrics().record_target_rule_hit(rule_index, slot);
}

void reset_advanced_metrics() { advanced_metrics().reset(); }

QuarvelixAdvancedMetricsSnapshot advanced_metrics_snapshot() { return advanced_metrics().snapshot(); }

}  // namespace quarvelix
