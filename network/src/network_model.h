// The network model: how a decision shows itself on a call, as a network would show it. A
// lost call on a reliable descriptor stalls for a retransmission timeout that doubles with
// each loss in a row and gives up with ETIMEDOUT; a lost datagram vanishes; a lost
// connection request is sent again after one second, doubling; data stays in order; and
// time-outs take their time. The record's zero fields keep the error model instead: a lost
// call fails with EIO. This module is the one place where a decision becomes what a call
// carries out (a connect, a send or receive, a name lookup): it keeps the descriptors'
// runs of losses, and starts the waits that stand for a delay, a stall or a time-out on a
// non-blocking descriptor. The engine decides; the bodies carry the plans out.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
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

  // The configuration draws reorders (a delayed call may still be reordered).
  bool reorders = false;

  static CallModel of(const Config& config, DescriptorKind kind);
  // The view of a call on fd: its kind, from `kind_of`, is asked only when the model
  // depends on it.
  static CallModel of_call(const Config& config, int fd, DescriptorKind (*kind_of)(int fd));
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

// ---- Connects ------------------------------------------------------------------------

// Connect delays sleep whatever the socket's mode, and so do time-outs that wait. A lost
// request of a datagram socket, which sends nothing to lose, passes; a stream socket's
// under the network model is a try of map_connect_try.
ConnectDirective map_connect_decision(const LayerDecision& decision,
                                      const CallModel& model = {}) noexcept;

// One try of a connect: its directive, and whether a new try (with a decision of its own)
// follows once the directive is carried out without failing. Under the network model a
// lost connection request is sent again after the kernel's timer (1 s, doubling) until the
// sixth loss in a row gives up with ETIMEDOUT after its wait. `lost` counts the tries lost
// in a row so far, this one included once it is mapped.
struct ConnectStep {
  ConnectDirective directive;
  bool try_again = false;
};
ConnectStep map_connect_try(const LayerDecision& decision, const CallModel& model,
                            uint32_t& lost) noexcept;

// ---- Name lookups --------------------------------------------------------------------

// What a name lookup does with its decision: sleep first (0: not at all), then either the
// real lookup or an answer of `code` (an EAI_ value) without one. A time-out sleeps its
// time and answers EAI_AGAIN; an engine error or a kind that means nothing for a lookup
// answers EAI_FAIL.
struct LookupAction {
  uint64_t sleep_ns = 0;
  bool lookup = true;
  int code = 0;

  friend bool operator==(const LookupAction&, const LookupAction&) = default;
};
LookupAction map_lookup_decision(const LayerDecision& decision) noexcept;

// ---- Sends and receives --------------------------------------------------------------

// What the model needs to know of a stream call.
struct StreamCall {
  int32_t fd = -1;
  Direction direction = Direction::Uplink;  // Downlink: a receive
  bool may_hold = false;  // its bytes may be held back (byte-level reordering)
  bool peek = false;      // a receive with MSG_PEEK: it takes nothing off the socket
  // The call returns at once whatever the descriptor's mode (MSG_DONTWAIT).
  bool dontwait = false;
  // A blocking call whose body bounds a fault's wait by the socket's time-out: a delay,
  // stall or time-out is a wait for it as for a non-blocking call; the rest blocks.
  bool bounded = false;
  // The kernel's answer whether fd has O_NONBLOCK set; asked only when the decision may
  // make the call wait, and not while the descriptor waits already.
  bool (*nonblocking)(int fd) = nullptr;
};

// What a stream call carries out: its directive before the real call, and how the real
// call goes on.
struct StreamPlan {
  // Go on, sleep first, fail (EAGAIN inside the wait of a non-blocking call), or lose the
  // data (a datagram's loss: a send reports it sent, a receive takes it off the socket).
  StreamDirective directive;
  // Byte-level reordering: a send's bytes are held back; a receive holds back what it gets
  // first.
  bool hold = false;
  // The call is non-blocking: what makes it wait is a wait, EAGAIN until it is over.
  bool waits = false;
  // A blocking receive's delay, slept once its data is there (as a network delays data,
  // never the wait for it).
  uint64_t sleep_after_ns = 0;
  // A delay and a reorder combine: once the delay is over and the call goes on, the engine
  // draws a reorder for its data, and reorder_after_delay maps it.
  bool draws_reorder = false;

  friend bool operator==(const StreamPlan&, const StreamPlan&) = default;
};

// How many copies of a send's bytes go out for its post-send decision: the duplicates
// drawn, none for bytes kept in order (a network never carries a stream's bytes twice).
uint64_t copies_sent(const LayerDecision& post, const CallModel& model) noexcept;

// The model of the process's stream calls: the descriptors' runs of losses, and the waits
// it starts in the call runtime's wait table. The call runtime owns it.
class NetworkModel {
 public:
  // `waits` and `time` must outlive the model.
  NetworkModel(WaitTable& waits, const TimeSource& time) : waits_(waits), time_(time) {}
  NetworkModel(const NetworkModel&) = delete;
  NetworkModel& operator=(const NetworkModel&) = delete;

  // The plan of a stream call for its decision. `charge` (the call's bandwidth charge)
  // goes to the wait table with a delay (see WaitTable::delay_pending). A receive's delay
  // counts from when its data is there: a blocking receive sleeps it after its real call
  // (sleep_after_ns); a non-blocking one waits (EAGAIN) only once something is readable,
  // and before that meets the kernel's own answer. A peek's loss passes: the receive that
  // takes the datagram meets it. The rest is map_stream_decision's.
  StreamPlan map_stream(const StreamCall& call, LayerDecision decision, const CallModel& model,
                        FlowCharge* charge) noexcept;

  // A call that meets a stall or time-out its descriptor waits out in its direction is
  // carried on without a new decision: EAGAIN inside the wait, ETIMEDOUT once a time-out
  // is due, the stalled call itself once a stall is over. Nothing when there is no such
  // wait: the call is decided as usual.
  std::optional<StreamPlan> resume(int32_t fd, Direction direction) noexcept;

  // A delayed call the engine then drew for a reorder (StreamPlan::draws_reorder):
  // byte-level reordering holds its data back; bytes kept in order stall for the hold, a
  // blocking receive once its data is there (added to sleep_after_ns), anything else as a
  // sleep or a stall wait. `plan` changes accordingly; the directive to carry out now
  // (Proceed but for a stall) comes back.
  StreamDirective reorder_after_delay(const StreamCall& call, const CallModel& model,
                                      StreamPlan& plan) noexcept;

  // Whether the call is non-blocking: one with dontwait is; one that waits (a delay, stall or
  // time-out, which only non-blocking calls start) in the call's direction is, without
  // asking the kernel again; else the call's `nonblocking` tells.
  bool nonblocking(const StreamCall& call) const noexcept;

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
  // A receive's delay (see map_stream): the time to sleep once its data is there; the
  // decision becomes Continue where the delay is not a wait now.
  uint64_t receive_delay(const StreamCall& call, LayerDecision& decision, bool waits) const;

  WaitTable& waits_;
  const TimeSource& time_;
  LossRuns losses_;
};

}  // namespace quarvelix
