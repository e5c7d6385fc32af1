// R4 timing variation (the README's "jitter"): a random jitter on connects and stream calls, added by the
// pipeline to the other layers' delays. Uniform by default (latency plus 0..jitter); the
// normal, Pareto and Pareto-normal distributions of queueing disciplines spread the whole
// delay around the latency instead, and successive delays of a descriptor may be
// correlated.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "layer.h"

namespace quarvelix {

class R4TimingVariation final : public DrawingLayer {
 public:
  explicit R4TimingVariation(std::optional<uint64_t> generator_seed = seed_from_environment())
      : DrawingLayer(kTimingVariationStream, generator_seed) {}

  LayerStage stage() const override { return LayerStage::TimingVariation; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R4_TimingVariation"; }

  // Forgets the descriptor's last delay, so that a new descriptor with its number starts
  // uncorrelated; called when it is closed or replaced.
  void clear_fd_state(int32_t fd) const;

 private:
  // A uniform 64-bit draw from two 32-bit ones, for jitters beyond a 32-bit draw's reach.
  uint64_t draw64(uint64_t seed) const;
  // This call's standard normal value made from `fresh`: with a correlation rho, the
  // descriptor's previous value weighs in so that successive values correlate by rho and
  // each is still standard normal.
  double correlated(int32_t fd, double fresh, double rho) const;

  // Guards last_normal_; held for one lookup and update.
  mutable pthread_mutex_t correlation_lock_ = PTHREAD_MUTEX_INITIALIZER;
  // Descriptor -> the standard normal value behind its last delay. Only descriptors whose
  // delays were correlated have an entry.
  mutable std::unordered_map<int32_t, double> last_normal_;
  // Set once any entry was made: until then closing a descriptor takes no lock here.
  mutable std::atomic<bool> correlating_{false};
};

}  // namespace quarvelix
