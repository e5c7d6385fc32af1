// R3 flow control (the README's "bandwidth"): one token bucket, counted in bits, that limits the bandwidth of
// every stream call of the process. Every call that passes or is delayed takes its bits,
// so the bucket may go into debt, which the refill repays before later calls pass: a
// lone sender gets the configured rate, not the rate between two delayed calls.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>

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

  // Tokens in bits; negative while in debt.
  int64_t tokens() const { return tokens_.load(std::memory_order_relaxed); }

  // Corrects a charge once the call is over: bits charged but not moved go back (up to
  // the capacity at the charge's rate and burst), bits moved beyond the charge become debt.
  void settle(const FlowCharge& charge, uint64_t moved_bytes) const;

 private:
  // Adds what `rate` earned since the last refill, up to `capacity` bits.
  void refill(uint64_t now_ns, double capacity, uint64_t rate) const;
  // Adds delta bits, saturating, and caps the result at `capacity` bits when given.
  void add_tokens(double delta, std::optional<double> capacity) const;

  // Serialises refills: the read-modify-write of last_refill_ns_ and tokens_ that a
  // refill makes. Taking tokens is a compare-and-swap outside it.
  mutable pthread_mutex_t refill_lock_ = PTHREAD_MUTEX_INITIALIZER;
  mutable uint64_t last_refill_ns_;  // guarded by refill_lock_
  // The part of a bit that the last refill earned but could not add; guarded by
  // refill_lock_. Dropping it lost up to a bit per call, which starves a caller that
  // polls faster than one bit's time (a non-blocking sender at 64 kbit/s got half).
  mutable double refill_fraction_ = 0;
  mutable std::atomic<int64_t> tokens_{0};
};

}  // namespace quarvelix
