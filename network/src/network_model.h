// The network model: how a decision shows itself on a call, as a network would show it. A
// lost call on a reliable descriptor stalls for a retransmission timeout that doubles with
// each loss in a row and gives up with ETIMEDOUT; a lost datagram vanishes; a lost
// connection request is sent again after one second, doubling; data stays in order; and
// time-outs take their time. The record's zero fields keep the error model instead: a lost
// call fails with EIO. This module maps every decision to the directive a call carries
// out, keeps the descriptors' runs of losses, and starts the waits that stand for a delay
// or a stall on a non-blocking descriptor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "base/descriptor_slots.h"
#include "base/time_source.h"
#include "directive.h"
#include "layers/layer.h"
#include "lib.h"
#include "socket_runtime.h"
#include "waits.h"

namespace quarvelix {

// The kernel's figures the model follows where the record leaves them open.
inline constexpr uint64_t kDefaultRetransmissionNs = 200'000'000;  // TCP's lowest RTO
inline constexpr uint32_t kDefaultLossGiveUp = 15;                 // tcp_retries2
inline constexpr uint64_t kLongestRetransmissionNs = 120'000'000'000;  // TCP_RTO_MAX
inline constexpr uint64_t kConnectionRequestNs = 1'000'000'000;        // the first SYN timer
inline constexpr uint32_t kConnectionRequestTries = 6;                 // tcp_syn_retries

// The stall of the nth loss in a row (1 for the first): first_ns doubled n - 1 times, at
// most kLongestRetransmissionNs (but never less than first_ns).
uint64_t retransmission_stall_ns(uint64_t first_ns, uint32_t nth);
// The wait after the nth lost connection request in a row: 1 s, 2 s, 4 s ...
uint64_t connection_request_wait_ns(uint32_t nth);

// One call's view of the model: the record's fields and what the descriptor carries.
struct CallModel {
  bool network_loss = false;  // loss_model is the network's
  bool datagram = false;      // with network_loss: a lost datagram vanishes
  // With network_loss on anything but a datagram socket: bytes stay in order and are
  // never sent twice (a reorder stalls, a duplicate is absorbed).
  bool in_order = false;
  bool timeout_waits = false;  // a time-out waits its time before it fails
  uint64_t first_stall_ns = kDefaultRetransmissionNs;
  uint32_t give_up = kDefaultLossGiveUp;
  // An in-order reorder's stall: the reorder hold, or the first retransmission stall when
  // the record sets none.
  uint64_t reorder_hold_ns = 0;

  static CallModel of(const Config& config, DescriptorKind kind);
  // True when the decision may make the call wait, so that the caller must know whether
  // the descriptor blocks.
  bool may_wait(const LayerDecision& decision) const;
};

// The losses in a row of every descriptor, whatever the direction; a call that is not
// lost ends the run. Lock-free for descriptors below 131,072.
class LossRuns {
 public:
  LossRuns() = default;
  LossRuns(const LossRuns&) = delete;
  LossRuns& operator=(const LossRuns&) = delete;

  // A lost call on fd: its place in the run (1 for the first loss after a passed call).
  uint32_t lost(int32_t fd) noexcept;
  // A call on fd that was not lost, or the end of the descriptor: the run is over.
  void passed(int32_t fd) noexcept;

 private:
  DescriptorSlots<std::atomic<uint32_t>> runs_;
  // Guards large_; held for one lookup or change.
  pthread_mutex_t large_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, uint32_t> large_;
};

// Connect delays sleep whatever the socket's mode, and so do time-outs that wait. A lost
// connection request under the network model is the connect body's (connect_io), which
// tries again; here it is only a datagram socket's, which sends nothing to lose.
ConnectDirective map_connect_decision(LayerDecision decision, const CallModel& model = {}) noexcept;

// The model of the process's stream calls: the descriptors' runs of losses, and the waits
// it starts in the call runtime's wait table. The call runtime owns it.
class NetworkModel {
 public:
  // `waits` and `time` must outlive the model.
  NetworkModel(WaitTable& waits, const TimeSource& time) : waits_(waits), time_(time) {}
  NetworkModel(const NetworkModel&) = delete;
  NetworkModel& operator=(const NetworkModel&) = delete;

  // nonblocking: the descriptor has O_NONBLOCK set (see is_nonblocking_fd). A delay on a
  // non-blocking descriptor is its wait in `direction`: EAGAIN inside it, Proceed (no
  // sleep) once it is over.
  // `charge` goes to the wait table with a delay (see WaitTable::delay_pending).
  // `model` shapes a loss, a time-out and a reorder: under the network model a lost call
  // stalls (and its descriptor's run of losses grows) or vanishes, a reorder on a byte
  // stream stalls; a time-out may wait. A stall or time-out of a non-blocking descriptor is
  // a Stall or Timeout wait (EAGAIN); of a blocking one a sleep.
  StreamDirective map_stream_decision(int32_t fd, Direction direction, LayerDecision decision,
                                      bool nonblocking, FlowCharge* charge = nullptr,
                                      const CallModel& model = {}) noexcept;

  LossRuns& losses() { return losses_; }
  // The descriptor's run of losses ends with it.
  void forget(int32_t fd) noexcept { losses_.passed(fd); }

 private:
  // A stall (the call then goes on) or a time-out (it then fails) of `ns`.
  StreamDirective wait_then(int32_t fd, Direction direction, uint64_t ns, WaitReason reason,
                            bool nonblocking);
  StreamDirective lost_on_the_network(int32_t fd, Direction direction, bool nonblocking,
                                      const CallModel& model);

  WaitTable& waits_;
  const TimeSource& time_;
  LossRuns losses_;
};

}  // namespace quarvelix
