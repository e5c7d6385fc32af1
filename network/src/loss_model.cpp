// The network model's timers, its per-call view of the record, and the runs of losses.
#include "loss_model.h"

#include <algorithm>
#include <variant>

#include "base/descriptor_slots.h"
#include "base/locks.h"
#include "base/saturating.h"
#include "lib.h"

namespace quarvelix {

// Works out how long lost calls stall and which calls may wait. CallModel::of reduces the
// configuration and the descriptor's kind to one call's view, and may_wait reads that view for a
// decision. LossRuns counts the losses in a row on a descriptor, which is the nth that
// retransmission_stall_ns turns into a doubled stall. The runs live in atomic slots where a
// descriptor has one, else in a map under a lock.
uint64_t retransmission_stall_ns(uint64_t first_ns, uint32_t nth) {
  const uint64_t longest = std::max(first_ns, kLongestRetransmissionNs);
  uint64_t stall = first_ns;
  for (uint32_t i = 1; i < nth && stall < longest; ++i) stall = saturating_mul(stall, 2);
  return std::min(stall, longest);
}

uint64_t connection_request_wait_ns(uint32_t nth) {
  return retransmission_stall_ns(kConnectionRequestNs, nth);
}

CallModel CallModel::of(const Config& config, DescriptorKind kind) {
  CallModel model;
  model.timeout_waits = config.timeout_mode == QUARVELIX_TIMEOUT_WAIT;
  if (config.loss_model != QUARVELIX_LOSS_MODEL_NETWORK) return model;
  model.network_loss = true;
  model.datagram = kind == DescriptorKind::Datagram;
  model.in_order = !model.datagram;
  if (config.loss_rto_ns != 0) model.first_stall_ns = config.loss_rto_ns;
  // The clamp comes before the narrowing: 4,294,967,296 would otherwise become 0, and the first
  // loss would already give up.
  if (config.loss_give_up != 0) {
    model.give_up = static_cast<uint32_t>(std::min<uint64_t>(config.loss_give_up, UINT32_MAX));
  }
  // Without a hold the out-of-order data would wait for nothing: it waits as long as a
  // lost segment's retransmission would.
  model.reorder_hold_ns =
      config.reorder_max_delay_ns != 0 ? config.reorder_max_delay_ns : model.first_stall_ns;
  return model;
}

bool CallModel::may_wait(const LayerDecision& decision) const {
  if (std::holds_alternative<DelayNs>(decision)) return true;
  if (std::holds_alternative<Drop>(decision)) return network_loss && !datagram;
  if (std::holds_alternative<TimeoutMs>(decision)) return timeout_waits;
  if (std::holds_alternative<StageReorder>(decision)) return in_order;
  return false;
}

uint32_t LossRuns::lost(int32_t fd) noexcept {
  if (std::atomic<uint32_t>* run = runs_.find(fd, true)) {
    const uint32_t before = run->fetch_add(1, std::memory_order_relaxed);
    // The add has just wrapped the counter to 0. Storing the maximum again keeps a very long run
    // from looking like a new one.
    if (before == UINT32_MAX) run->store(UINT32_MAX, std::memory_order_relaxed);
    return before == UINT32_MAX ? UINT32_MAX : before + 1;
  }
  MutexGuard hold(large_lock_);
  try {
    uint32_t& run = large_[fd];
    if (run != UINT32_MAX) ++run;
    return run;
  } catch (...) {
    return 1;  // out of memory: every loss is the first of its run
  }
}

void LossRuns::passed(int32_t fd) noexcept {
  if (std::atomic<uint32_t>* run = runs_.find(fd, false)) {
    // Reading first spares the shared counter a write when no run is open.
    if (run->load(std::memory_order_relaxed) != 0) run->store(0, std::memory_order_relaxed);
    return;
  }
  if (fd >= 0 && static_cast<uint32_t>(fd) < DescriptorSlots<int>::kCapacity) return;
  MutexGuard hold(large_lock_);
  large_.erase(fd);
}

}  // namespace quarvelix
