// Second pipeline layer: one token bucket, counted in bits, that limits the bandwidth of
// every stream call of the process.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "layer.h"

namespace quarvelix {

class R3FlowControl final : public Layer {
 public:
  // The bucket starts empty and fills from start_ns (monotonic nanoseconds). Later
  // instants come from each call's ctx.now_ns, so the engine's clock drives the refills.
  explicit R3FlowControl(uint64_t start_ns) : last_refill_ns_(start_ns) {}

  LayerStage stage() const override { return LayerStage::FlowControl; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R3_FlowControl"; }

  uint64_t tokens() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  void refill(uint64_t now_ns, uint64_t rate) const;

  // Serialises refills: the read-modify-write of last_refill_ns_ and tokens_ that a
  // refill makes. Taking tokens is a compare-and-swap outside it.
  mutable pthread_mutex_t refill_lock_ = PTHREAD_MUTEX_INITIALIZER;
  mutable uint64_t last_refill_ns_;  // guarded by refill_lock_
  mutable std::atomic<uint64_t> tokens_{0};
};

}  // namespace quarvelix
