// R2 chaos base (the README's "loss" and "latency"): packet loss (independent, in bursts, or from a two-state
// good/bad channel per descriptor) and the base latency. Also the probability test the
// engine uses for its reorder and duplicate draws.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "layer.h"

namespace quarvelix {

class R2ChaosBase final : public DrawingLayer {
 public:
  explicit R2ChaosBase(std::optional<uint64_t> generator_seed = seed_from_environment())
      : DrawingLayer(kChaosBaseStream, generator_seed) {}

  LayerStage stage() const override { return LayerStage::ChaosBase; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R2_ChaosBase"; }

  bool event_happens(uint64_t ppm, uint64_t seed) const { return random_.event_happens(ppm, seed); }

  // Forgets the descriptor's burst and two-state channel: the next descriptor with its
  // number starts in the good state, owing no drops.
  void clear_fd_state(int32_t fd) const;
  // True while some descriptor owes drops to a burst, which outlasts the policy that
  // began it.
  bool bursting() const { return bursts_.load(std::memory_order_acquire) != 0; }

 private:
  bool continue_burst(int32_t fd) const;
  uint64_t loss_probability(int32_t fd, const Config& config) const;
  void start_burst(int32_t fd, uint64_t burst_len) const;

  // Guards burst_remaining_; never held together with loss_state_lock_.
  mutable pthread_mutex_t burst_lock_ = PTHREAD_MUTEX_INITIALIZER;
  // Descriptor -> drops still owed by the burst it is in.
  mutable std::unordered_map<int32_t, uint64_t> burst_remaining_;
  // Entries of burst_remaining_ and in_bad_state_, stored with their lock held: read
  // first, so that calls and closes take no lock while no descriptor is in either.
  mutable std::atomic<size_t> bursts_{0};
  mutable std::atomic<size_t> bad_states_{0};
  // Guards in_bad_state_ for one state move, including its draw.
  mutable pthread_mutex_t loss_state_lock_ = PTHREAD_MUTEX_INITIALIZER;
  // Descriptors whose two-state channel is in the bad state; absent means good.
  mutable std::unordered_set<int32_t> in_bad_state_;
};

}  // namespace quarvelix
