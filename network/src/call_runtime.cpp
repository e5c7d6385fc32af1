// The call runtime and the release of held sends.
#include "call_runtime.h"

#include <poll.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/errno_keeper.h"

namespace quarvelix {

CallRuntime::CallRuntime(const TimeSource& time) : time_(time) {}

void CallRuntime::forget(int fd, LifeEnd how) noexcept {
  if (how == LifeEnd::Closed) release_all_sends(fd);
  waits_.forget(fd);
  model_.forget(fd);
  uplink_.remove(fd);
  downlink_.remove(fd);
}

namespace {

// How long a close waits, in all, for a full socket to take held data.
constexpr int kCloseLingerMs = 2'000;
constexpr int kLingerStepMs = 50;

}  // namespace

void CallRuntime::release_all_sends(int fd) noexcept {
  const HeldSender send = sender_.load(std::memory_order_relaxed);
  if (send == nullptr || fd < 0 || !uplink_.maybe_holding(fd)) return;
  ErrnoKeeper keep_errno;
  // A call in progress on the descriptor (one that sleeps a delay, say) keeps its queue:
  // waiting for it could hang the close.
  QueueSession session(uplink_, fd, std::try_to_lock);
  if (!session.locked()) return;
  DatagramQueue& queue = session.items();
  for (int waited = 0; !queue.empty(); waited += kLingerStepMs) {
    std::vector<PendingDatagram> all(std::make_move_iterator(queue.begin()),
                                     std::make_move_iterator(queue.end()));
    queue.clear();
    const size_t before = all.size();
    send_held(send, fd, queue, std::move(all));
    if (queue.empty() || waited >= kCloseLingerMs) break;
    // Nothing went: the socket is full or gone. Only a full one is worth the wait.
    if (queue.size() == before) {
      pollfd writable{fd, POLLOUT, 0};
      const int ready = poll(&writable, 1, kLingerStepMs);
      if (ready < 0 || (ready == 1 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
        break;
      }
    }
  }
  queue.clear();
  waits_.set_held_sends(fd, std::nullopt);
}

void CallRuntime::release_every_send() noexcept {
  for (const auto& [fd, waits] : waits_.snapshot()) {
    if (waits[kHeldSendsWait]) release_all_sends(fd);
  }
}

// ---- Held sends and the waits ------------------------------------------------------

void note_held_sends(CallRuntime& runtime, int32_t fd, const DatagramQueue& queue) noexcept {
  runtime.waits().set_held_sends(
      fd, queue.empty() ? std::nullopt : std::optional<uint64_t>(queue.front().release_at));
}

void release_due_sends(CallRuntime& runtime, int32_t fd, HeldSender send) noexcept {
  const std::optional<uint64_t> release = runtime.waits().held_sends_release(fd);
  if (!release || *release > runtime.now_ns()) return;
  QueueSession session(runtime.uplink(), fd, std::try_to_lock);
  if (!session.locked()) return;
  ErrnoKeeper keep_errno;
  DatagramQueue& queue = session.items();
  send_held(send, fd, queue, take_due_sends(queue, runtime.now_ns()));
  note_held_sends(runtime, fd, queue);
}

void release_every_due_send(CallRuntime& runtime, HeldSender send) noexcept {
  if (send == nullptr || runtime.waits().empty()) return;
  const uint64_t now = runtime.now_ns();
  for (const auto& [fd, waits] : runtime.waits().snapshot()) {
    const std::optional<Wait>& held = waits[kHeldSendsWait];
    if (held && held->deadline_ns <= now) release_due_sends(runtime, fd, send);
  }
}

}  // namespace quarvelix
