// Loss and base latency.
#include "r2_chaos_base.h"

#include "base/locks.h"

namespace quarvelix {

bool R2ChaosBase::applies_to(const LayerContext& ctx) const {
  return ctx.operation != OperationKind::DnsLookup;
}

LayerDecision R2ChaosBase::process(const LayerContext& ctx) const {
  const Config& config = ctx.config;
  if (continue_burst(ctx.fd)) return Drop{};
  if (event_happens(loss_probability(ctx.fd, config), config.seed)) {
    if (config.burst_len != 0) start_burst(ctx.fd, config.burst_len);
    return Drop{};
  }
  if (config.latency_ns != 0 && !delay_drawn_around_latency(config)) {
    return DelayNs{config.latency_ns};
  }
  return Continue{};
}

// True when the call is one of the drops owed by a running burst; takes no draw.
bool R2ChaosBase::continue_burst(int32_t fd) const {
  if (bursts_.load(std::memory_order_acquire) == 0) return false;
  MutexGuard hold(burst_lock_);
  const auto it = burst_remaining_.find(fd);
  if (it == burst_remaining_.end() || it->second == 0) return false;
  if (--it->second == 0) burst_remaining_.erase(it);
  bursts_.store(burst_remaining_.size(), std::memory_order_release);
  return true;
}

// Moves the descriptor's channel state first (two-state model), then answers the loss
// probability of the state reached.
uint64_t R2ChaosBase::loss_probability(int32_t fd, const Config& config) const {
  if (config.ge_enabled == 0) return config.loss_ppm;
  bool bad;
  {
    MutexGuard hold(loss_state_lock_);
    const auto it = in_bad_state_.find(fd);
    if (it != in_bad_state_.end()) {
      bad = !event_happens(config.ge_p_bad_to_good_ppm, config.seed);
      if (!bad) in_bad_state_.erase(it);
    } else {
      bad = event_happens(config.ge_p_good_to_bad_ppm, config.seed);
      if (bad) in_bad_state_.insert(fd);
    }
    bad_states_.store(in_bad_state_.size(), std::memory_order_release);
  }
  return bad ? config.ge_loss_bad_ppm : config.ge_loss_good_ppm;
}

void R2ChaosBase::clear_fd_state(int32_t fd) const {
  if (bursts_.load(std::memory_order_acquire) != 0) {
    MutexGuard hold(burst_lock_);
    burst_remaining_.erase(fd);
    bursts_.store(burst_remaining_.size(), std::memory_order_release);
  }
  if (bad_states_.load(std::memory_order_acquire) != 0) {
    MutexGuard hold(loss_state_lock_);
    in_bad_state_.erase(fd);
    bad_states_.store(in_bad_state_.size(), std::memory_order_release);
  }
}

// The lost call is the first of burst_len drops; a new loss replaces any older burst.
void R2ChaosBase::start_burst(int32_t fd, uint64_t burst_len) const {
  MutexGuard hold(burst_lock_);
  burst_remaining_.insert_or_assign(fd, burst_len - 1);
  bursts_.store(burst_remaining_.size(), std::memory_order_release);
}

}  // namespace quarvelix
