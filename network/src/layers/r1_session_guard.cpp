// Session guard: one table of per-descriptor budgets behind one mutex.
#include "layers/r1_session_guard.h"

#include <algorithm>
#include <new>

#include "base/locks.h"
#include "base/saturating.h"

namespace quarvelix {
namespace {

// Runs only once a budget is exceeded. An action value not listed here lets the call through,
// uncounted.
LayerDecision action_decision(const Config& config) {
  switch (config.session_action) {
    case QUARVELIX_SESSION_ACTION_DROP:
      return Drop{};
    case QUARVELIX_SESSION_ACTION_TIMEOUT:
      // A configured time-out of 0 becomes 1 ms, so the decision never carries a zero time-out.
      return TimeoutMs{config.session_timeout_ms == 0 ? 1 : config.session_timeout_ms};
    case QUARVELIX_SESSION_ACTION_ERROR:
      return ConnectionErrorKind{error_kind_or_reset(config.session_error_kind)};
    default:
      return Continue{};
  }
}

}  // namespace

LayerDecision R1SessionGuard::precheck(int32_t fd, uint64_t bytes, Direction direction,
                                       const Config& config, uint64_t now_ns,
                                       FlowCharge* charge) const {
  // These tests come before the lock, so an unguarded call neither waits nor creates an entry.
  if (config.session_guard_enabled == 0 || config.session_action == 0 || fd < 0) return Continue{};

  MutexGuard hold(lock_);
  SessionEntry* entry = nullptr;
  try {
    // An existing entry is left as it is, so start_ns stays at the first guarded call and the
    // lifetime runs from there.
    entry = &sessions_.try_emplace(fd, SessionEntry{now_ns, 0, 0, 0}).first->second;
  } catch (const std::bad_alloc&) {
    return Continue{};  // no room to track the descriptor: leave the call alone
  }

  const bool uplink = direction == Direction::Uplink;
  uint64_t& direction_bytes = uplink ? entry->uplink_bytes : entry->downlink_bytes;
  const uint64_t byte_limit =
      uplink ? config.session_max_uplink_bytes : config.session_max_downlink_bytes;
  // Threads can arrive with clock readings out of order; an earlier reading counts as no time
  // elapsed, where the unsigned subtraction would wrap to a huge age.
  const uint64_t elapsed_ns = now_ns >= entry->start_ns ? now_ns - entry->start_ns : 0;
  // A receive may ask for far more than will come: it is counted for what is expected, and
  // settled once the call is over. One that expects nothing yet needs a byte of budget.
  const uint64_t counted =
      charge == nullptr || bytes == 0 ? bytes : std::max<uint64_t>(charge->expected_bytes, 1);
  const uint64_t total = saturating_add(counted, direction_bytes);

  // A limit of 0 is no limit. With 3 operations allowed, the fourth call is refused; with a
  // 1000-byte limit and 900 used, 100 more pass and 101 do not.
  const bool exceeded =
      (config.session_max_duration_ms != 0 &&
       elapsed_ns >= saturating_mul(config.session_max_duration_ms, 1'000'000)) ||
      (config.session_max_operations != 0 && entry->operations >= config.session_max_operations) ||
      (byte_limit != 0 && total > byte_limit);
  // A refusal changes neither entry nor charge, so a later, smaller call may still fit the byte
  // budget.
  if (exceeded) return action_decision(config);

  entry->operations = saturating_add(entry->operations, 1);
  direction_bytes = total;
  if (charge != nullptr) {
    charge->budget_bytes = counted;
    charge->budget_fd = fd;
    charge->budget_direction = direction;
  }
  return Continue{};
}

void R1SessionGuard::settle(const FlowCharge& charge, uint64_t moved_bytes) const {
  if (charge.budget_fd < 0 || charge.budget_bytes == moved_bytes) return;
  MutexGuard hold(lock_);
  const auto it = sessions_.find(charge.budget_fd);
  if (it == sessions_.end()) return;  // the descriptor ended meanwhile
  uint64_t& count = charge.budget_direction == Direction::Uplink ? it->second.uplink_bytes
                                                                 : it->second.downlink_bytes;
  // Takes the estimate out before adding the real amount: 5000 with 4096 counted and 100 moved
  // gives 1004. The floor at 0 matters when the entry was cleared and begun again since the
  // pre-check.
  count = count >= charge.budget_bytes ? count - charge.budget_bytes : 0;
  count = saturating_add(count, moved_bytes);
}

void R1SessionGuard::clear_fd_state(int32_t fd) const {
  if (fd < 0) return;
  MutexGuard hold(lock_);
  sessions_.erase(fd);
}

std::optional<SessionEntry> R1SessionGuard::entry(int32_t fd) const {
  MutexGuard hold(lock_);
  const auto it = sessions_.find(fd);
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

}  // namespace quarvelix
