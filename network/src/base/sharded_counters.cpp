// The shard each thread adds to.
#include "base/sharded_counters.h"

namespace quarvelix {

[[gnu::hot]]
size_t counter_shard() noexcept {
  static constinit std::atomic<unsigned> NEXT_SHARD{0};
  // 0: not taken yet; else the shard plus one.
  static thread_local unsigned SHARD __attribute__((tls_model("initial-exec"))) = 0;
  if (SHARD == 0) SHARD = NEXT_SHARD.fetch_add(1, std::memory_order_relaxed) % kCounterShards + 1;
  return SHARD - 1;
}

}  // namespace quarvelix
