// The call runtime and the release of held sends.
#include "call_runtime.h"

#include <optional>

#include "base/errno_keeper.h"

namespace quarvelix {

CallRuntime::CallRuntime(const TimeSource& time) : time_(time) {}

void CallRuntime::forget(int fd, LifeEnd) noexcept {
  waits_.forget(fd);
  model_.forget(fd);
  uplink_.remove(fd);
  downlink_.remove(fd);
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
