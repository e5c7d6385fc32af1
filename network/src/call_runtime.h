// The call runtime: the state the stream and connect bodies carry their calls out with.
// It owns the waits of every descriptor, the network model (with its runs of losses) and
// the two tables of held data, and forgets all of a descriptor at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/time_source.h"
#include "descriptor_table.h"
#include "held_data.h"
#include "network_model.h"
#include "waits.h"

namespace quarvelix {

// The process has one (Process::runtime).
class CallRuntime final : public DescriptorState {
 public:
  // `time` must outlive the runtime: its clock stamps held data and times the waits.
  explicit CallRuntime(const TimeSource& time);
  CallRuntime(const CallRuntime&) = delete;
  CallRuntime& operator=(const CallRuntime&) = delete;

  const TimeSource& time() const { return time_; }
  uint64_t now_ns() const { return time_.now_ns(); }

  // A part of the descriptor table: the descriptor's waits, its run of losses and its
  // uplink and downlink queues go, however its life ended. Data held back from its sends
  // goes out first when the program closes it (close, close_range, dup2 or dup3 over it),
  // as the kernel sends what a closed socket's buffer holds; received data held back is
  // dropped. Calls already running keep their queue until they end. A clone starts with
  // none.
  void forget(int fd, LifeEnd how) noexcept override;

  // How held sends go out when no call of the program's sends them (a close, a shutdown,
  // the process's exit): the first send that may hold data says, before it holds any.
  void use_sender(HeldSender send) noexcept { sender_.store(send, std::memory_order_relaxed); }
  // Sends everything held back from fd's sends now, in order, whatever its release time:
  // the descriptor is being closed or shut for writing. A socket that is full is waited
  // for, a little: what it still cannot take then is lost, as at a close that lingers.
  // Nothing while a call of the program's holds the queue.
  void release_all_sends(int fd) noexcept;
  // The same for every descriptor (the process is exiting).
  void release_every_send() noexcept;

  WaitTable& waits() { return waits_; }
  const WaitTable& waits() const { return waits_; }
  NetworkModel& model() { return model_; }
  LossRuns& losses() { return model_.losses(); }
  HeldQueueTable& uplink() { return uplink_; }
  HeldQueueTable& downlink() { return downlink_; }

 private:
  const TimeSource& time_;
  WaitTable waits_;
  NetworkModel model_{waits_, time_};
  HeldQueueTable uplink_;
  HeldQueueTable downlink_;
  std::atomic<HeldSender> sender_{nullptr};
};

// The process's runtime (Process::runtime), for the core's modules below the process
// object: made at first use, never destroyed, a new one in the child of a fork.
CallRuntime& global_call_runtime();

// Runs body(queue) with the descriptor's uplink queue locked and returns its result.
template <typename Body>
decltype(auto) with_reorder_pending(CallRuntime& runtime, int32_t fd, Body&& body) {
  QueueSession session(runtime.uplink(), fd);
  return std::forward<Body>(body)(session.items());
}

// Runs body(queue) with the descriptor's downlink queue locked and returns its result.
template <typename Body>
decltype(auto) with_reorder_pending_recv(CallRuntime& runtime, int32_t fd, Body&& body) {
  QueueSession session(runtime.downlink(), fd);
  return std::forward<Body>(body)(session.items());
}

// ---- Held sends and the waits ------------------------------------------------------

// After a call on fd's uplink queue: the wait table's entry for its held sends in step
// with the queue (the front's release time, or none).
void note_held_sends(CallRuntime& runtime, int32_t fd, const DatagramQueue& queue) noexcept;

// Sends the held data of fd whose release time has come, unless a call holds fd's uplink
// queue now (that call releases what is due itself). Any receive on the descriptor and
// every readiness call come here, so that held data never waits for a later send that
// may never come: a request held back is sent before its program waits for the answer.
void release_due_sends(CallRuntime& runtime, int32_t fd, HeldSender send) noexcept;
// The same for every descriptor whose held sends are due (readiness calls).
void release_every_due_send(CallRuntime& runtime, HeldSender send) noexcept;

}  // namespace quarvelix
