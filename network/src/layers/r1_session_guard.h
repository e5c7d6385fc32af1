// R1 session guard (the README's "budgets"): per-descriptor budgets of lifetime, calls and bytes on stream traffic,
// checked before the main pipeline.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "layers/layer.h"

namespace quarvelix {

// What one descriptor has used of its budget so far.
struct SessionEntry {
  uint64_t start_ns = 0;        // now_ns of the first guarded call
  uint64_t uplink_bytes = 0;    // requested bytes of uplink calls let through
  uint64_t downlink_bytes = 0;  // requested bytes of downlink calls let through
  uint64_t operations = 0;      // calls let through
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

class R1SessionGuard {
 public:
  R1SessionGuard() = default;
  R1SessionGuard(const R1SessionGuard&) = delete;
  R1SessionGuard& operator=(const R1SessionGuard&) = delete;

  // Continue, or the configured action when the call would go past the descriptor's
  // budget: the uplink's for Uplink, the downlink's for any other direction. Counts only calls it
  // lets through. With `charge`, the bytes counted are its expected_bytes (at least one
  // for a call that asks for any), reported in its budget fields for settle() to replace
  // by the bytes that moved; without, the requested `bytes` stay counted.
  LayerDecision precheck(int32_t fd, uint64_t bytes, Direction direction, const Config& config,
                         uint64_t now_ns, FlowCharge* charge = nullptr) const;
  // The call precheck counted `charge` for moved `moved_bytes`: its direction's count
  // becomes what really moved.
  void settle(const FlowCharge& charge, uint64_t moved_bytes) const;
  // Forgets the descriptor's budget; called when it is closed or replaced.
  void clear_fd_state(int32_t fd) const;

  // The descriptor's entry, if it has one.
  std::optional<SessionEntry> entry(int32_t fd) const;

 private:
  // Guards sessions_; held for the whole of one pre-check so that the check and the
  // update of an entry are one step.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  mutable std::unordered_map<int32_t, SessionEntry> sessions_;
};

}  // namespace quarvelix
