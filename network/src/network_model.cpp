// The network model: its timers, its per-call view of the record, the runs of losses and
// the mapping of decisions to directives.
#include "network_model.h"

#include <errno.h>
#include <netdb.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "base/descriptor_slots.h"
#include "base/locks.h"
#include "base/saturating.h"

namespace quarvelix {
namespace {

// Turns decisions that are already drawn into what a connect, a name lookup, or a send or receive
// carries out. CallModel first condenses the configuration and the descriptor's kind, and the
// mapping functions read the decision in its light. For a stream call, resume answers while a
// stall or time-out is under way; otherwise map_stream settles holding and waiting, then lets
// map_stream_decision choose the directive. The runs of losses and the wait table carry state from
// one call on a descriptor to the next.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // older compilers deduce no aggregate arguments

int32_t connection_error_errno(uint64_t kind) {
  switch (kind) {
    case QUARVELIX_CONN_ERROR_RESET:
      return ECONNRESET;
    case QUARVELIX_CONN_ERROR_REFUSED:
      return ECONNREFUSED;
    case QUARVELIX_CONN_ERROR_UNREACHABLE:
      return ENETUNREACH;
    // A kind without a case of its own still fails the call, with a general error.
    default:
      return EIO;
  }
}

// Saturation keeps a huge time-out long, where a wrapped product could turn it into a short one.
uint64_t ms_to_ns(uint64_t ms) { return saturating_mul(ms, 1'000'000); }

// A time-out: at once, or after its time.
template <typename D>
D timed_out(const TimeoutMs& timeout, const CallModel& model) {
  if (!model.timeout_waits) return D::fail(ETIMEDOUT);
  return D::fail_after(ms_to_ns(timeout.ms), ETIMEDOUT);
}

}  // namespace

// The loop ends once the limit is reached, so a large nth costs few steps. From 200 ms, the tenth
// loss stalls 102.4 s; the eleventh would reach 204.8 s and is cut to 120 s. A first stall above
// 120 s is its own limit and never doubles.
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
  // This field and the next are set before the early return because they count under the error
  // model too. The fields after it keep their defaults there.
  model.timeout_waits = config.timeout_mode == QUARVELIX_TIMEOUT_WAIT;
  model.reorders = config.reorder_ppm != 0;
  if (config.loss_model != QUARVELIX_LOSS_MODEL_NETWORK) return model;
  model.network_loss = true;
  model.datagram = kind == DescriptorKind::Datagram;
  model.in_order = !model.datagram;
  if (config.loss_rto_ns != 0) model.first_stall_ns = config.loss_rto_ns;
  if (config.loss_give_up != 0) {
    // Clamped before narrowing, since a multiple of 2^32 would become 0 and make the first loss
    // give up.
    model.give_up = static_cast<uint32_t>(std::min<uint64_t>(config.loss_give_up, UINT32_MAX));
  }
  // Without a hold the out-of-order data would wait for nothing: it waits as long as a
  // lost segment's retransmission would.
  model.reorder_hold_ns =
      config.reorder_max_delay_ns != 0 ? config.reorder_max_delay_ns : model.first_stall_ns;
  return model;
}

CallModel CallModel::of_call(const Config& config, int fd, DescriptorKind (*kind_of)(int fd)) {
  // Outside the network model, of returns before it looks at the kind, so Stream has no effect
  // there and the call to kind_of is saved.
  const bool network = config.loss_model == QUARVELIX_LOSS_MODEL_NETWORK;
  return of(config, network ? kind_of(fd) : DescriptorKind::Stream);
}

// These are the kinds for which map_stream_decision can sleep or start a wait, and the two must
// stay in step. map_stream asks whether the descriptor blocks only when this returns true (or a
// receive holds data), so a kind missing here would make a non-blocking call sleep.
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
    // fetch_add returns the count before this loss, so a first loss reads 0 and reports 1. At the
    // maximum the add wraps to 0, and the store puts the maximum back.
    if (before == UINT32_MAX) run->store(UINT32_MAX, std::memory_order_relaxed);
    return before == UINT32_MAX ? UINT32_MAX : before + 1;
  }
  MutexGuard hold(large_lock_);
  // A new descriptor needs a map entry, whose allocation may throw. The exception has to end here,
  // as leaving a noexcept function would terminate the process.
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
    // Calls that pass with no run open only read the counter, which avoids needless writes to
    // memory that threads share.
    if (run->load(std::memory_order_relaxed) != 0) run->store(0, std::memory_order_relaxed);
    return;
  }
  if (fd >= 0 && static_cast<uint32_t>(fd) < DescriptorSlots<int>::kCapacity) return;
  MutexGuard hold(large_lock_);
  // Erasing the entry, rather than setting it to 0, keeps the map from growing with descriptors
  // whose run is over. The next loss inserts a fresh 0 and counts from 1.
  large_.erase(fd);
}

// ---- Decision to directive ---------------------------------------------------------

ConnectDirective map_connect_decision(const LayerDecision& decision, const CallModel& model) noexcept {
  // A lambda that names its type is preferred to the generic one. A decision kind added later
  // would therefore compile without a case here and fail with EIO.
  return std::visit(
      Overloaded{
          [](const Continue&) { return ConnectDirective::proceed(); },
          [](const DelayNs& d) { return ConnectDirective::delay(d.ns); },
          [&](const Drop&) {
            if (model.network_loss && model.datagram) return ConnectDirective::proceed();
            return ConnectDirective::fail(ECONNREFUSED);
          },
          [&](const TimeoutMs& t) { return timed_out<ConnectDirective>(t, model); },
          [](const ConnectionErrorKind& e) {
            return ConnectDirective::fail(connection_error_errno(e.kind));
          },
          // Error, and decisions that mean nothing for a connection.
          [](const auto&) { return ConnectDirective::fail(EIO); },
      },
      decision);
}

ConnectStep map_connect_try(const LayerDecision& decision, const CallModel& model,
                            uint32_t& lost) noexcept {
  // Whatever is not a lost request of the network model is final: no new try follows, and the
  // count of losses stays as it is.
  if (!std::holds_alternative<Drop>(decision) || !model.network_loss || model.datagram) {
    return {map_connect_decision(decision, model), false};
  }
  // The count is raised before use, so the caller starts it at 0 and keeps it across the tries of
  // one connect. Six losses in a row wait 1, 2, 4, 8, 16 and 32 s, so the connect fails after 63
  // s.
  const uint64_t wait = connection_request_wait_ns(++lost);
  if (lost >= kConnectionRequestTries) return {ConnectDirective::fail_after(wait, ETIMEDOUT), false};
  return {ConnectDirective::delay(wait), true};
}

// ---- Name lookups --------------------------------------------------------------------

LookupAction map_lookup_decision(const LayerDecision& decision) noexcept {
  return std::visit(
      [](const auto& d) -> LookupAction {
        using D = std::decay_t<decltype(d)>;
        // The braces below fill sleep_ns, lookup and code in that order; empty ones keep the
        // defaults, a real lookup without a sleep.
        if constexpr (std::is_same_v<D, Continue>) {
          return {};
        } else if constexpr (std::is_same_v<D, DelayNs>) {
          return {d.ns, true, 0};
        } else if constexpr (std::is_same_v<D, TimeoutMs>) {
          return {ms_to_ns(d.ms), false, EAI_AGAIN};
        } else if constexpr (std::is_same_v<D, Nxdomain>) {
          return {0, false, EAI_NONAME};
        } else {
          // Drop, Error (the replay fail-fast decision among them) and the kinds that mean
          // nothing for a lookup.
          return {0, false, EAI_FAIL};
        }
      },
      decision);
}

// ---- Sends and receives --------------------------------------------------------------

uint64_t copies_sent(const LayerDecision& post, const CallModel& model) noexcept {
  const auto* duplicate = std::get_if<Duplicate>(&post);
  // in_order is set only under the network model, so under the error model a stream's duplicates
  // are sent as well.
  if (duplicate == nullptr || model.in_order) return 0;
  return duplicate->count;
}

bool NetworkModel::nonblocking(const StreamCall& call) const noexcept {
  if (call.dontwait) return true;
  const std::optional<Wait> wait = waits_.wait_of(call.fd, call.direction);
  // Only these reasons answer for the descriptor's mode; a wait for another reason leaves the
  // question to the call.
  if (wait && (wait->reason == WaitReason::Delay || wait->reason == WaitReason::Stall ||
               wait->reason == WaitReason::Timeout)) {
    return true;
  }
  // The pointer is null by default and is called unchecked, so a call without dontwait must set it
  // before it gets here.
  return call.nonblocking(call.fd);
}

uint64_t NetworkModel::receive_delay(const StreamCall& call, LayerDecision& decision,
                                     bool waits) const {
  const auto* delay = std::get_if<DelayNs>(&decision);
  if (delay == nullptr) return 0;
  // The value is copied now because assigning Continue to the decision below ends the DelayNs that
  // the pointer refers to.
  const uint64_t ns = delay->ns;
  if (waits) {
    const std::optional<Wait> wait = waits_.wait_of(call.fd, Direction::Downlink);
    const bool waiting = wait && wait->reason == WaitReason::Delay;
    // The decision stays a delay if its wait is already running or data is there;
    // map_stream_decision then starts or continues the wait. A running wait needs no look at the
    // socket.
    if (waiting || time_.wait_readable(call.fd, 0) == Readiness::Readable) return 0;
  }
  // For a delay of 50 ms, a blocking receive goes on now and gets 50,000,000 ns to sleep
  // afterwards. A waiting one with nothing readable also goes on, with 0 to sleep, and its delay
  // has not begun.
  decision = Continue{};
  return waits ? 0 : ns;
}

StreamPlan NetworkModel::map_stream(const StreamCall& call, LayerDecision decision,
                                    const CallModel& model, FlowCharge* charge) noexcept {
  const bool receive = call.direction == Direction::Downlink;
  // Noted before receive_delay runs, which may replace the delay with Continue; draws_reorder
  // would then miss it.
  const bool delayed = std::holds_alternative<DelayNs>(decision);
  StreamPlan plan;
  plan.hold = call.may_hold && !model.in_order && std::holds_alternative<StageReorder>(decision);
  plan.draws_reorder = delayed && call.may_hold && model.reorders;
  // A receive that holds what it got waits for more, or answers EAGAIN when it may not.
  const bool fault_waits = model.may_wait(decision);
  const bool may_wait = (receive && plan.hold) || fault_waits;
  // The order of the tests saves asking the kernel about calls that cannot wait. bounded counts
  // only for a fault's own wait: a blocking receive that merely holds data back still blocks.
  plan.waits = may_wait && ((call.bounded && fault_waits) || nonblocking(call));
  // This must come before the mapping, which would otherwise see a blocking receive's delay and
  // sleep ahead of the data.
  if (receive) plan.sleep_after_ns = receive_delay(call, decision, plan.waits);
  plan.directive =
      map_stream_decision(call.fd, call.direction, std::move(decision), plan.waits, charge, model);
  // Nothing has to be undone for the peek: a datagram's loss becomes Discard without being counted
  // in the descriptor's run.
  if (plan.directive.kind == StreamDirective::Kind::Discard && call.peek) {
    plan.directive = StreamDirective::proceed();
  }
  return plan;
}

std::optional<StreamPlan> NetworkModel::resume(int32_t fd, Direction direction) noexcept {
  switch (waits_.resume(fd, direction, time_.now_ns())) {
    case Resumption::None:
      return std::nullopt;
    case Resumption::Waiting:
      return StreamPlan{.directive = StreamDirective::fail(EAGAIN)};
    case Resumption::TimedOut:
      return StreamPlan{.directive = StreamDirective::fail(ETIMEDOUT)};
    case Resumption::GoOn:
      break;
  }
  // A stall that is over yields a plan with no hold, no later sleep and no reorder to draw, so the
  // resumed call does not meet another fault.
  return StreamPlan{};
}

StreamDirective NetworkModel::reorder_after_delay(const StreamCall& call, const CallModel& model,
                                                  StreamPlan& plan) noexcept {
  if (!model.in_order) {
    plan.hold = true;
    return StreamDirective::proceed();
  }
  if (call.direction == Direction::Downlink && !plan.waits) {
    // The hold is added to the delay already planned: 50 ms of delay and 200 ms of hold make one
    // sleep of 250 ms after the data has arrived.
    plan.sleep_after_ns = saturating_add(plan.sleep_after_ns, model.reorder_hold_ns);
    return StreamDirective::proceed();
  }
  // Bytes are in order at this point, so the mapping goes to the stall for the hold. No charge is
  // passed, since only a delay hands one to the wait table.
  return map_stream_decision(call.fd, call.direction, StageReorder{}, plan.waits, nullptr, model);
}

// A blocking descriptor sleeps; a non-blocking one waits, as the readiness calls respect.
StreamDirective NetworkModel::wait_then(int32_t fd, Direction direction, uint64_t ns,
                                        WaitReason reason, bool nonblocking) {
  const bool stall = reason == WaitReason::Stall;
  if (!nonblocking) return stall ? StreamDirective::delay(ns) : StreamDirective::fail_after(ns, ETIMEDOUT);
  // With no time to wait, the outcome comes at once and the wait table stays untouched.
  if (ns == 0) return stall ? StreamDirective::proceed() : StreamDirective::fail(ETIMEDOUT);
  // The table gets a point in time, not a length, so repeated calls do not prolong the wait. The
  // caller sees EAGAIN now, and resume settles its later calls.
  waits_.start(fd, direction, reason, saturating_add(time_.now_ns(), ns));
  return StreamDirective::fail(EAGAIN);
}

// A lost call under the network model: a datagram vanishes; anything else stalls for its
// retransmission and goes on, or gives up as the kernel would.
StreamDirective NetworkModel::lost_on_the_network(int32_t fd, Direction direction,
                                                  bool nonblocking, const CallModel& model) {
  if (model.datagram) return StreamDirective::discard();
  const uint32_t nth = losses_.lost(fd);
  const uint64_t stall = retransmission_stall_ns(model.first_stall_ns, nth);
  // With the defaults, losses 1 to 14 stall and go on, while the fifteenth waits 120 s and then
  // fails. A give_up of 1 fails the first loss after its stall.
  if (nth < model.give_up) return wait_then(fd, direction, stall, WaitReason::Stall, nonblocking);
  losses_.passed(fd);  // the call that gives up ends the run
  return wait_then(fd, direction, stall, WaitReason::Timeout, nonblocking);
}

StreamDirective NetworkModel::map_stream_decision(int32_t fd, Direction direction,
                                                  LayerDecision decision, bool nonblocking,
                                                  FlowCharge* charge,
                                                  const CallModel& model) noexcept {
  // Every decision but a loss ends the run, even one that delays or fails the call. This happens
  // before the mapping, so the next loss starts again at the first stall.
  if (model.network_loss && !std::holds_alternative<Drop>(decision)) losses_.passed(fd);
  return std::visit(
      Overloaded{
          [](const Continue&) { return StreamDirective::proceed(); },
          [&](const DelayNs& d) {
            // A blocking call sleeps the delay itself, so neither the wait table nor the charge is
            // involved.
            if (!nonblocking) return StreamDirective::delay(d.ns);
            // The time the caller spent getting EAGAIN was the delay: once it is over the
            // call goes on at once.
            if (waits_.delay_pending(fd, direction, d.ns, time_.now_ns(), charge)) {
              return StreamDirective::fail(EAGAIN);
            }
            return StreamDirective::proceed();
          },
          [&](const Drop&) {
            if (!model.network_loss) return StreamDirective::fail(EIO);
            return lost_on_the_network(fd, direction, nonblocking, model);
          },
          [&](const TimeoutMs& t) {
            if (!model.timeout_waits) return StreamDirective::fail(ETIMEDOUT);
            return wait_then(fd, direction, ms_to_ns(t.ms), WaitReason::Timeout, nonblocking);
          },
          [](const ConnectionErrorKind& e) {
            return StreamDirective::fail(connection_error_errno(e.kind));
          },
          // Bytes kept in order: the reordered data waits out the hold and goes on.
          [&](const StageReorder&) {
            if (!model.in_order) return StreamDirective::proceed();  // the hook stages it
            return wait_then(fd, direction, model.reorder_hold_ns, WaitReason::Stall, nonblocking);
          },
          // The hook duplicates, or has already rewritten the payload.
          [](const Duplicate&) { return StreamDirective::proceed(); },
          [](const Mutate&) { return StreamDirective::proceed(); },
          // Error, Nxdomain.
          [](const auto&) { return StreamDirective::fail(EIO); },
      },
      decision);
}

}  // namespace quarvelix
