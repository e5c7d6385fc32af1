// The wait table.
#include "waits.h"

#include "base/locks.h"
#include "base/saturating.h"

namespace quarvelix {

namespace {

// Keeps, for each descriptor, a row of optional waits that say until when a direction is held up
// and why. Nothing sleeps here: callers pass the current time and ask again until the deadline is
// reached. A row exists only while one of its slots is filled, and count_ follows the number of
// rows. The put and erase helpers take no lock, so their callers must hold lock_.
size_t index_of(Direction direction) { return direction == Direction::Uplink ? 0 : 1; }

Wait wait_until(uint64_t deadline_ns, WaitReason reason) {
  Wait wait;
  wait.deadline_ns = deadline_ns;
  wait.reason = reason;
  return wait;
}

// A wait's charge joins the charge of the call that ends it.
void add_charge(FlowCharge* into, const FlowCharge& wait_charge) {
  // A null target means the caller keeps no charge.
  if (into == nullptr || wait_charge.charged_bits == 0) return;
  into->charged_bits = saturating_add(into->charged_bits, wait_charge.charged_bits);
  // The call's own rate wins; the wait's is taken only when the call has none. The bits add up
  // either way: 800 of the call and 200 of the wait make 1000.
  if (into->rate == 0) {
    into->rate = wait_charge.rate;
    into->burst_ns = wait_charge.burst_ns;
  }
}

}  // namespace

bool WaitTable::put(int32_t fd, Direction direction, Wait wait) noexcept {
  return put_at(fd, index_of(direction), wait);
}

// Replaces whatever wait the slot held. False means there was no memory for the row, and the table
// is then as it was.
bool WaitTable::put_at(int32_t fd, size_t index, Wait wait) noexcept {
  try {
    const auto [it, inserted] = waits_.try_emplace(fd);
    if (inserted) count_.store(static_cast<uint32_t>(waits_.size()), std::memory_order_relaxed);
    // Each stored wait gets a new number, even one that replaces a wait with the same deadline, so
    // the two can be told apart.
    wait.generation = ++next_generation_;
    it->second[index] = wait;
    return true;
  } catch (...) {
    return false;
  }
}

void WaitTable::erase(int32_t fd, Direction direction) noexcept {
  erase_at(fd, index_of(direction));
}

void WaitTable::erase_at(int32_t fd, size_t index) noexcept {
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return;
  it->second[index].reset();
  // The row must stay while another slot still holds a wait.
  for (const std::optional<Wait>& wait : it->second) {
    if (wait) return;
  }
  waits_.erase(it);
  count_.store(static_cast<uint32_t>(waits_.size()), std::memory_order_relaxed);
}

// True while the call must still wait. With a delay of 50 first asked for at 1000, the deadline is
// 1050: a retry at 1030 gets true, and one at 1050 ends the wait, takes back its charge and gets
// false. The delay passed by a retry does not move the deadline.
bool WaitTable::delay_pending(int32_t fd, Direction direction, uint64_t delay_ns,
                              uint64_t now_ns, FlowCharge* charge) noexcept {
  // This leaves a delay started earlier in place; went_on removes it once its deadline has passed.
  if (delay_ns == 0) return false;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  const std::optional<Wait>* wait = it == waits_.end() ? nullptr : &it->second[index_of(direction)];
  // A wait for any other reason in this slot is replaced by the new delay.
  if (wait == nullptr || !*wait || (*wait)->reason != WaitReason::Delay) {
    Wait started = wait_until(saturating_add(now_ns, delay_ns), WaitReason::Delay);
    if (charge != nullptr) {
      started.charge.charged_bits = charge->charged_bits;
      started.charge.rate = charge->rate;
    }
    // Without memory for the wait the call is not failed: it goes on undelayed.
    if (!put(fd, direction, started)) return false;
    // The bits now travel with the wait and would count twice if they stayed here too. They are
    // cleared only after the wait is stored, so a call that goes on undelayed keeps its charge.
    if (charge != nullptr) charge->charged_bits = 0;
    return true;
  }
  if (now_ns < (*wait)->deadline_ns) return true;
  add_charge(charge, (*wait)->charge);
  erase(fd, direction);
  return false;
}

void WaitTable::went_on(int32_t fd, Direction direction, uint64_t now_ns,
                        FlowCharge* charge) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return;
  const std::optional<Wait>& wait = it->second[index_of(direction)];
  if (wait && wait->reason == WaitReason::Delay && now_ns >= wait->deadline_ns) {
    // The charge is read before the erase, which may destroy the row that wait refers to.
    add_charge(charge, wait->charge);
    erase(fd, direction);
  }
}

void WaitTable::start(int32_t fd, Direction direction, WaitReason reason, uint64_t deadline_ns,
                      int32_t error) noexcept {
  Wait wait = wait_until(deadline_ns, reason);
  wait.error = error;
  MutexGuard hold(lock_);
  // The result is ignored: without memory, no wait is recorded.
  put(fd, direction, wait);
}

Resumption WaitTable::resume(int32_t fd, Direction direction, uint64_t now_ns) noexcept {
  if (empty()) return Resumption::None;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return Resumption::None;
  const std::optional<Wait>& wait = it->second[index_of(direction)];
  if (wait && wait->reason == WaitReason::Connect) {
    if (now_ns < wait->deadline_ns) return Resumption::Waiting;
    // A connect that went through has nothing more to tell; a failed one waits for the
    // program to learn its outcome.
    if (wait->error == 0) erase(fd, direction);
    return Resumption::None;
  }
  // Delay and held waits are not ended here; delay_pending, went_on and set_held look after them.
  if (!wait || (wait->reason != WaitReason::Stall && wait->reason != WaitReason::Timeout)) {
    return Resumption::None;
  }
  if (now_ns < wait->deadline_ns) return Resumption::Waiting;
  // Read before the erase, since wait refers into the row.
  const bool timed_out = wait->reason == WaitReason::Timeout;
  erase(fd, direction);
  return timed_out ? Resumption::TimedOut : Resumption::GoOn;
}

// Marks or unmarks the receive direction as having held data. The deadline is the given time
// itself, and a mark already there is left untouched, keeping its deadline and generation.
void WaitTable::set_held(int32_t fd, bool held, uint64_t now_ns) noexcept {
  if (!held && empty()) return;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  const std::optional<Wait>* wait =
      it == waits_.end() ? nullptr : &it->second[index_of(Direction::Downlink)];
  const bool holding = wait != nullptr && *wait && (*wait)->reason == WaitReason::Held;
  if (held && !holding) put(fd, Direction::Downlink, wait_until(now_ns, WaitReason::Held));
  if (!held && holding) erase(fd, Direction::Downlink);
}

void WaitTable::set_held_sends(int32_t fd, std::optional<uint64_t> release_at) noexcept {
  if (!release_at && empty()) return;
  MutexGuard hold(lock_);
  if (!release_at) {
    erase_at(fd, kHeldSendsWait);
    return;
  }
  const auto it = waits_.find(fd);
  if (it != waits_.end()) {
    const std::optional<Wait>& now = it->second[kHeldSendsWait];
    if (now && now->deadline_ns == *release_at) return;  // most calls change nothing
  }
  put_at(fd, kHeldSendsWait, wait_until(*release_at, WaitReason::HeldSends));
}

std::optional<uint64_t> WaitTable::held_sends_release(int32_t fd) const noexcept {
  if (empty()) return std::nullopt;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end() || !it->second[kHeldSendsWait]) return std::nullopt;
  return it->second[kHeldSendsWait]->deadline_ns;
}

// The earliest release still to come over all descriptors: with releases at 900, 1200 and 1500 and
// the time at 1000, the answer is 1200. One due exactly now is skipped too.
std::optional<uint64_t> WaitTable::next_held_sends_release(uint64_t now_ns) const noexcept {
  if (empty()) return std::nullopt;
  MutexGuard hold(lock_);
  std::optional<uint64_t> next;
  for (const auto& [fd, waits] : waits_) {
    const std::optional<Wait>& held = waits[kHeldSendsWait];
    if (!held || held->deadline_ns <= now_ns) continue;
    if (!next || held->deadline_ns < *next) next = held->deadline_ns;
  }
  return next;
}

void WaitTable::end(int32_t fd, Direction direction) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  erase(fd, direction);
}

void WaitTable::cut_short(int32_t fd, uint64_t now_ns) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return;
  for (std::optional<Wait>& wait : it->second) {
    // Only the deadline moves. The reason, error and charge stay for the call that ends the wait,
    // so a time-out cut short still resumes as TimedOut.
    if (wait && wait->withholds(now_ns)) wait->deadline_ns = now_ns;
  }
}

void WaitTable::forget(int32_t fd) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  if (waits_.erase(fd) != 0) {
    count_.store(static_cast<uint32_t>(waits_.size()), std::memory_order_relaxed);
  }
}

std::optional<Wait> WaitTable::wait_of(int32_t fd, Direction direction) const noexcept {
  if (empty()) return std::nullopt;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return std::nullopt;
  return it->second[index_of(direction)];
}

std::optional<uint64_t> WaitTable::next_deadline(int32_t fd, Direction direction,
                                                 uint64_t now_ns) const noexcept {
  // wait_of takes lock_ itself, so this must not be called with the lock held.
  const std::optional<Wait> wait = wait_of(fd, direction);
  if (!wait || !wait->withholds(now_ns)) return std::nullopt;
  return wait->deadline_ns;
}

std::vector<std::pair<int32_t, DescriptorWaits>> WaitTable::snapshot() const noexcept {
  std::vector<std::pair<int32_t, DescriptorWaits>> all;
  if (empty()) return all;
  MutexGuard hold(lock_);
  try {
    all.assign(waits_.begin(), waits_.end());
  } catch (...) {
    // A failed copy gives an empty list, which a caller cannot tell from a table without waits.
    all.clear();
  }
  return all;
}

}  // namespace quarvelix
