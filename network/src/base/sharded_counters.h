// Counters that many threads add to without sharing cache lines.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarvelix {

// This thread's shard of the sharded counters: threads take shards in turn, so that a few
// threads never share one.
size_t counter_shard() noexcept;
inline constexpr size_t kCounterShards = 16;

// Counters that threads add to without sharing a cache line with other threads (most of
// the time: shards are taken in turn and a 17th thread shares the first one's); a read
// sums the shards. Reads and resets are not atomic with respect to concurrent adds.
template <size_t N>
class ShardedCounters {
 public:
  void add(size_t counter, uint64_t n = 1) noexcept {
    shards_[counter_shard()].values[counter].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t sum(size_t counter) const noexcept {
    uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.values[counter].load(std::memory_order_relaxed);
    return total;
  }
  void reset() noexcept {
    for (Shard& shard : shards_) {
      for (auto& value : shard.values) value.store(0, std::memory_order_relaxed);
    }
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, N> values{};
  };
  std::array<Shard, kCounterShards> shards_{};
};

// One sharded counter, with the operations of the atomic it replaces.
class ShardedCounter {
 public:
  void fetch_add(uint64_t n, std::memory_order = std::memory_order_relaxed) noexcept { counters_.add(0, n); }
  ShardedCounter& operator+=(uint64_t n) noexcept {
    counters_.add(0, n);
    return *this;
  }
  uint64_t load(std::memory_order = std::memory_order_relaxed) const noexcept { return counters_.sum(0); }
  // The counter reads `value` afterwards, when nothing adds meanwhile.
  void store(uint64_t value, std::memory_order = std::memory_order_relaxed) noexcept {
    counters_.reset();
    counters_.add(0, value);
  }

 private:
  ShardedCounters<1> counters_;
};

}  // namespace quarvelix
