// R3 flow control (the README's "bandwidth"): token buckets, counted in bits, that limit
// the bandwidth of the stream calls of the process. A direction with a rate of its own
// (uplink_bandwidth_bps, downlink_bandwidth_bps; --rate writes both) has a bucket of its
// own, so a relay moves data at the rate each way at once; the shared rate
// (bandwidth_bps, which controllers may write) has one bucket for both directions. Every
// call that passes or is delayed takes its bits, so a bucket may go into debt, which the
// refill repays before later calls pass: a lone sender gets the configured rate, not the
// rate between two delayed calls.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "layer.h"

namespace quarvelix {

class R3FlowControl final : public Layer {
 public:
  // The buckets start empty and fill from start_ns (monotonic nanoseconds). Later
  // instants come from each call's ctx.now_ns, so the engine's clock drives the refills.
  explicit R3FlowControl(uint64_t start_ns)
      : buckets_{Bucket(start_ns), Bucket(start_ns), Bucket(start_ns)} {}

  LayerStage stage() const override { return LayerStage::FlowControl; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R3_FlowControl"; }

  // Tokens in bits of one bucket; negative while in debt.
  int64_t tokens(RateBucket bucket = RateBucket::Shared) const {
    return bucket_of(bucket).tokens.load(std::memory_order_relaxed);
  }

  // Corrects a charge once the call is over: bits charged but not moved go back to the
  // bucket charged (up to its capacity at the charge's rate and burst), bits moved beyond
  // the charge become its debt.
  void settle(const FlowCharge& charge, uint64_t moved_bytes) const;

 private:
  struct Bucket {
    explicit Bucket(uint64_t start_ns) : last_refill_ns(start_ns) {}
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;

    // Adds what `rate` earned since the last refill, up to `capacity` bits.
    void refill(uint64_t now_ns, double capacity, uint64_t rate);
    // Adds delta bits, saturating, and caps the result at `capacity` bits when given.
    void add_tokens(double delta, std::optional<double> capacity);

    // Serialises refills: the read-modify-write of last_refill_ns and tokens that a
    // refill makes. Taking tokens is a compare-and-swap outside it.
    pthread_mutex_t refill_lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t last_refill_ns;  // guarded by refill_lock
    // The part of a bit that the last refill earned but could not add; guarded by
    // refill_lock. Dropping it lost up to a bit per call, which starves a caller that
    // polls faster than one bit's time (a non-blocking sender at 64 kbit/s got half).
    double refill_fraction = 0;
    std::atomic<int64_t> tokens{0};
  };

  Bucket& bucket_of(RateBucket bucket) const {
    return buckets_[static_cast<size_t>(bucket)];
  }

  // By RateBucket. Each refills and is taken from on its own.
  mutable Bucket buckets_[3];
};

}  // namespace quarvelix
