// The send and receive bodies every stream hook shares.
#include "stream_io.h"

#include <errno.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/errno_keeper.h"
#include "base/saturating.h"

namespace quarvelix {
namespace {

// A call's answer: the return value, the errno that goes with a failure, and whether the
// bytes came from the network in this call (held bytes were counted when they arrived).
struct Outcome {
  ssize_t result = 0;
  int error = 0;
  bool counted = true;
};

uint64_t moved(ssize_t result) { return result > 0 ? static_cast<uint64_t>(result) : 0; }

std::optional<uint64_t> bytes_waiting(int fd) {
  ErrnoKeeper keep_errno;
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
  return static_cast<uint64_t>(waiting);
}

DescriptorKind kind_of_fd(int fd) { return peer_cache().kind_of(fd); }

bool nonblocking_fd(int fd) { return is_nonblocking_fd(fd); }

// Only a non-blocking call starts a delay, stall or time-out wait, so a descriptor that
// has one in this direction is taken as non-blocking without asking the kernel again: the
// calls that get EAGAIN inside a wait and the one that ends it save a system call each.
// Held data (received or sent) says nothing of it.
bool nonblocking(const StreamWorld& world, int fd, Direction direction) {
  const std::optional<Wait> wait = world.runtime.waits().wait_of(fd, direction);
  if (wait && (wait->reason == WaitReason::Delay || wait->reason == WaitReason::Stall ||
               wait->reason == WaitReason::Timeout)) {
    return true;
  }
  return world.nonblocking(fd);
}

// ---- Sends -----------------------------------------------------------------------------

// The configuration as a call can carry it: what it cannot carry is not drawn for it.
// Copied (into `storage`) only when something changes: most calls use it as it is.
const Config& as_carried(const Config& given, bool may_hold, bool has_bytes,
                         std::optional<Config>& storage) {
  const bool drop_reorder = !may_hold && given.reorder_ppm != 0;
  const bool drop_rewrite = !has_bytes && given.payload_mutation_enabled != 0;
  if (!drop_reorder && !drop_rewrite) return given;
  storage.emplace(given);
  if (drop_reorder) storage->reorder_ppm = 0;
  if (drop_rewrite) storage->payload_mutation_enabled = 0;
  return *storage;
}

void release(const StreamWorld& world, int fd, DatagramQueue& queue,
             std::vector<PendingDatagram> datagrams) {
  send_held(world.release, fd, queue, std::move(datagrams));
}

// What a send whose bytes were rewritten reports: once all `rewritten` bytes went out, the
// caller's whole length (a loop that keeps a remaining count must neither wrap nor send the
// original again); a part of them, never more than the caller asked.
ssize_t caller_count(uint64_t sent, uint64_t rewritten, uint64_t asked) {
  return static_cast<ssize_t>(sent >= rewritten ? asked : std::min(sent, asked));
}

std::optional<size_t> stage_as_called(DatagramQueue& queue, const SendCall& call,
                                      std::span<const uint8_t> bytes, uint64_t now_ns) {
  if (call.release == HeldRelease::Write) {
    return stage_reorder_write(queue, bytes.data(), bytes.size(), now_ns);
  }
  if (call.dest == nullptr) {
    return stage_reorder_send(queue, bytes.data(), bytes.size(), call.flags, now_ns);
  }
  return stage_reorder_sendto(queue, bytes.data(), bytes.size(), call.flags, call.dest,
                              call.destlen, now_ns);
}

// Held sends without a hold time of their own leave by themselves this long after they
// were held: a program that waits for the answer to a held request gets it, and sends
// made back to back (a program's loop, a poll for room before each) still overtake.
constexpr uint64_t kUnlimitedHoldNs = 10'000'000;

// Holds the bytes back; from the hold time on the program's next wait (a receive on the
// descriptor, a readiness call) sends them, if no later send has.
std::optional<size_t> stage(CallRuntime& runtime, DatagramQueue& queue,
                            const SendCall& call, std::span<const uint8_t> bytes,
                            uint64_t hold_ns) {
  const std::optional<size_t> held = stage_as_called(queue, call, bytes, runtime.now_ns());
  if (held) {
    queue.back().release_at =
        saturating_add(queue.back().queued_at, hold_ns != 0 ? hold_ns : kUnlimitedHoldNs);
  }
  return held;
}

// A delay and a reorder combine: once the delay is over, the call's data may still be
// held back (or stalled), which the pre-call decision (a delay) could not say. Asked only of calls
// that may hold under a configuration that reorders, so no other call's log changes.
bool reorder_after_delay(const StreamWorld& world, const Config& config, std::string_view site,
                         Direction direction) {
  if (config.reorder_ppm == 0) return false;
  return std::holds_alternative<StageReorder>(
      world.decide(site, [&] { return world.engine.evaluate_stream_reorder(config, direction); }));
}

// The call's view of the network model; the descriptor's kind is asked only when the
// model depends on it.
CallModel call_model(const StreamWorld& world, int fd, const Config& config) {
  const bool network = config.loss_model == QUARVELIX_LOSS_MODEL_NETWORK;
  return CallModel::of(config, network ? world.kind_of(fd) : DescriptorKind::Stream);
}

// What a send or receive does once its decision let it go on.
struct GoingOn {
  bool reorder = false;  // hold the data back (byte-level reordering)
  bool waits = false;    // the decision's wait was a non-blocking one
  // A receive's delay, slept once its data is there.
  uint64_t sleep_after_ns = 0;
  DirectiveResult directive;
};

// The reorder drawn after a delay (see reorder_after_delay) as the call carries it out:
// byte-level reordering holds the data back; bytes kept in order stall for the hold, a
// receive once its data is there, a non-blocking call as a stall wait.
void reorder_after_delay_going_on(const StreamWorld& world, int fd, Direction direction,
                                  const CallModel& model, GoingOn& how) {
  if (!model.in_order) {
    how.reorder = true;
    return;
  }
  if (direction == Direction::Downlink && !how.waits) {
    how.sleep_after_ns = saturating_add(how.sleep_after_ns, model.reorder_hold_ns);
    return;
  }
  how.directive = apply_stream_directive(
      world.runtime.model().map_stream_decision(fd, direction, StageReorder{}, how.waits, nullptr,
                                                model),
      world.time);
}

// The real send (or the hold) of a send that goes on, its settlement, byte count,
// duplicates and the held datagram that may follow it. `data` is what goes out: the
// caller's bytes or their rewrite.
Outcome send_going_on(const StreamWorld& world, const SendCall& call, const Config& config,
                      DatagramQueue& queue, const IoView& data, const GoingOn& how,
                      FlowCharge& charge, const CallModel& model) {
  CallRuntime& runtime = world.runtime;
  const ChaosEngine& engine = world.engine;
  const int fd = call.fd;
  const uint64_t total = call.data.size();
  Outcome out;
  bool staged = false;
  // The bytes that went out (or were held) for this call, rewritten ones included.
  uint64_t sent = 0;
  if (how.directive.handled) {
    out = {how.directive.value, errno};
  } else if (how.reorder) {
    std::vector<uint8_t> scratch;
    const auto held =
        stage(runtime, queue, call, data.contiguous(scratch), config.reorder_max_delay_ns);
    sent = held ? *held : total;
    out.result = static_cast<ssize_t>(total);
    release(world, fd, queue, enforce_reorder_window(queue, config.reorder_window));
    staged = true;
  } else {
    out.result = call.real(data);
    out.error = errno;
    sent = moved(out.result);
    // The caller's bytes and their rewrite have the same length unless a rewrite changed it.
    if (out.result >= 0) out.result = caller_count(sent, data.size(), total);
  }
  if (!how.directive.handled || out.error != EAGAIN) {
    runtime.waits().went_on(fd, Direction::Uplink, runtime.now_ns(), &charge);
  }
  engine.settle_charge(charge, sent);
  if (out.result <= 0) return out;

  engine.record_stream_bytes(fd, sent);
  const bool may_duplicate = call.data.has_bytes() && !call.sites.post.empty();
  if (!staged && may_duplicate) {
    const LayerDecision post =
        world.decide(call.sites.post, [&] { return engine.evaluate_stream_post(config, Direction::Uplink); });
    // Bytes kept in order are never sent twice: the copy is absorbed.
    const auto* duplicate = std::get_if<Duplicate>(&post);
    if (duplicate != nullptr && !model.in_order) {
      std::vector<iovec> storage;
      const IoView copy = data.prefix(static_cast<size_t>(sent), storage);
      for (uint64_t i = 0; i < duplicate->count; ++i) call.real(copy);
    }
  }
  if (auto next = pop_reorder_after_success(queue, staged)) {
    std::vector<PendingDatagram> one;
    one.push_back(std::move(*next));
    release(world, fd, queue, std::move(one));
  }
  return out;
}

// The body of a configured send, with the descriptor's uplink queue locked.
Outcome send_configured(const StreamWorld& world, const SendCall& call, const Config& given,
                        DatagramQueue& queue) {
  CallRuntime& runtime = world.runtime;
  const ChaosEngine& engine = world.engine;
  const int fd = call.fd;
  const bool has_bytes = call.data.has_bytes();
  const bool may_hold = has_bytes && call.release != HeldRelease::Never;
  std::optional<Config> storage;
  const Config& config = as_carried(given, may_hold, has_bytes, storage);

  release(world, fd, queue,
          flush_expired_reorder(queue, config.reorder_max_delay_ns, runtime.now_ns()));

  const CallModel model = call_model(world, fd, config);
  // A call stalled or timed out earlier is carried on, without a new decision.
  switch (runtime.waits().resume(fd, Direction::Uplink, runtime.now_ns())) {
    case Resumption::Waiting:
      return {-1, EAGAIN};
    case Resumption::TimedOut:
      return {-1, ETIMEDOUT};
    case Resumption::GoOn: {
      FlowCharge none{};
      return send_going_on(world, call, config, queue, call.data, GoingOn{}, none, model);
    }
    case Resumption::None:
      break;
  }

  const uint64_t total = call.data.size();
  FlowCharge charge{total};
  LayerDecision pre = world.decide(call.sites.pre, [&] {
    return engine.evaluate_stream_pre(fd, config, total, Direction::Uplink, &charge);
  });

  // The bytes that go out: the caller's, unless the transform rewrote them. They are
  // gathered into one buffer only for a rewrite or a hold.
  ReplacementPayload payload;
  if (has_bytes && total > 0) {
    std::vector<uint8_t> scratch;
    std::span<const uint8_t> bytes;
    if (config.payload_mutation_enabled != 0) bytes = call.data.contiguous(scratch);
    auto [rewrite, replacement] = engine.evaluate_r7_with_buffer(fd, config, Direction::Uplink, total, bytes);
    const LayerDecision& decided = rewrite;  // a lambda may not capture a structured binding
    world.decide(kSiteUplinkMutation, [&decided] { return decided; });
    payload = std::move(replacement);
  }
  const IoView data = payload ? IoView::buffer(payload->data(), payload->size()) : call.data;

  GoingOn how;
  how.reorder = may_hold && !model.in_order && std::holds_alternative<StageReorder>(pre);
  const bool delayed = std::holds_alternative<DelayNs>(pre);
  how.waits = model.may_wait(pre) && nonblocking(world, fd, Direction::Uplink);
  const StreamDirective directive = runtime.model().map_stream_decision(
      fd, Direction::Uplink, std::move(pre), how.waits, &charge, model);
  if (directive.kind == StreamDirective::Kind::Discard) {
    // A lost datagram: the sender is told it went, as a network would let it believe.
    engine.settle_charge(charge, 0);
    return {static_cast<ssize_t>(total), 0};
  }
  how.directive = apply_stream_directive(directive, world.time);
  if (!how.directive.handled && delayed && may_hold &&
      reorder_after_delay(world, config, kSiteUplinkReorder, Direction::Uplink)) {
    reorder_after_delay_going_on(world, fd, Direction::Uplink, model, how);
  }
  return send_going_on(world, call, config, queue, data, how, charge, model);
}

Outcome send_plain(const StreamWorld& world, const SendCall& call) {
  Outcome out{call.real(call.data), errno};
  if (out.result > 0) world.engine.record_stream_bytes(call.fd, moved(out.result));
  return out;
}

// A send whose policy injects nothing went straight through: counted as its pre-call, payload
// and post-send evaluations would have counted, for those it would have made.
void count_passed_send(const ChaosEngine& engine, const SendCall& call, ssize_t result) {
  const bool has_bytes = call.data.has_bytes();
  engine.count_skipped(Direction::Uplink, has_bytes && call.data.size() > 0,
                       result > 0 && has_bytes && !call.sites.post.empty());
}

// Whether a call that passes may go straight to the real call: nothing of an earlier
// policy goes on (a wait anywhere, held data in this direction, and for a policy that
// injects nothing a loss burst).
bool nothing_going_on(CallRuntime& runtime, const ChaosEngine& engine, int fd,
                      Direction direction, const CallPolicy& policy) {
  if (!runtime.waits().empty()) return false;
  HeldQueueTable& held = direction == Direction::Uplink ? runtime.uplink() : runtime.downlink();
  if (held.maybe_holding(fd)) return false;
  return !policy || !engine.chaos_base().bursting();
}

// A call whose policy injects nothing passes straight through when nothing watches its
// decisions and nothing of an earlier policy goes on.
[[gnu::hot]]
bool passes_through(const StreamWorld& world, const CallPolicy& policy, int fd,
                    Direction direction) {
  if (!policy.inert || world.evaluations_only == nullptr || !world.evaluations_only()) return false;
  return nothing_going_on(world.runtime, world.engine, fd, direction, policy);
}

[[gnu::hot]]
Outcome run_send(const StreamWorld& world, const SendCall& call, const CallPolicy& policy) {
  CallRuntime& runtime = world.runtime;
  if (policy && passes_through(world, policy, call.fd, Direction::Uplink)) {
    const Outcome out = send_plain(world, call);
    count_passed_send(world.engine, call, out.result);
    return out;
  }
  if (policy) {
    return with_reorder_pending(runtime, call.fd, [&](DatagramQueue& queue) {
      const Outcome out = send_configured(world, call, *policy.config, queue);
      note_held_sends(runtime, call.fd, queue);
      return out;
    });
  }
  // Without a policy nothing waits for it any more.
  runtime.waits().end(call.fd, Direction::Uplink);
  if (!runtime.uplink().maybe_holding(call.fd)) return send_plain(world, call);
  // The policy went away while data was held: it goes out first, in order, rather than
  // waiting for a fault that no longer comes (or being dropped at close).
  return with_reorder_pending(runtime, call.fd, [&](DatagramQueue& queue) {
    release(world, call.fd, queue,
            std::vector<PendingDatagram>(std::make_move_iterator(queue.begin()),
                                         std::make_move_iterator(queue.end())));
    note_held_sends(runtime, call.fd, queue);
    return send_plain(world, call);
  });
}

// ---- Receives --------------------------------------------------------------------------

// How a held datagram is handed out on this descriptor: a byte stream keeps what does
// not fit for the next receive, a datagram socket loses it as the kernel would.
HeldDelivery delivery_for(const StreamWorld& world, const RecvCall& call) {
  const DescriptorKind kind = world.kind_of(call.fd);
  const bool byte_stream = kind == DescriptorKind::Stream || kind == DescriptorKind::NotSocket;
  return HeldDelivery{(call.flags & MSG_PEEK) != 0, byte_stream};
}

ssize_t deliver(const StreamWorld& world, const RecvCall& call, DatagramQueue& queue) {
  if (call.message != nullptr) {
    // Held data carries neither control data nor the flags of its first receive.
    call.message->msg_controllen = 0;
    call.message->msg_flags = 0;
  }
  return deliver_held(queue, call.buffer, delivery_for(world, call), call.source, call.source_len);
}

std::optional<PendingDatagram> snapshot(const StreamWorld& world, const RecvCall& call, ssize_t n,
                                        socklen_t address_capacity) {
  if (call.source_len != nullptr) {
    return snapshot_recvfrom_datagram(call.buffer, n, call.flags, call.source, call.source_len,
                                      address_capacity, world.runtime.now_ns());
  }
  return snapshot_recv_datagram(call.buffer, n, call.flags, world.runtime.now_ns());
}

// The bytes this receive is expected to move, for the bandwidth limit and the byte budget:
// what is already waiting, up to the caller's length. A program that reads small replies
// into large buffers is charged for the replies; a blocking receive with nothing waiting
// is charged afterwards for what it got.
uint64_t expected_bytes(const StreamWorld& world, const RecvCall& call, const Config& config) {
  const uint64_t rate =
      config.downlink_bandwidth_bps != 0 ? config.downlink_bandwidth_bps : config.bandwidth_bps;
  const bool budget = config.session_guard_enabled != 0 && config.session_max_downlink_bytes != 0;
  const uint64_t total = call.buffer.size();
  if (rate == 0 && !budget) return total;
  const std::optional<uint64_t> waiting = world.waiting(call.fd);
  return waiting ? std::min(total, *waiting) : total;
}

// Puts the rewritten bytes into the caller's buffer. What does not fit stays for the next
// receive on a byte stream (the peer's bytes are in it); a datagram is cut, and a peek
// keeps nothing (the peer's bytes stay in the kernel).
ssize_t deliver_rewrite(const StreamWorld& world, const RecvCall& call,
                        const std::vector<uint8_t>& replacement, DatagramQueue& queue) {
  const size_t fits = call.buffer.copy_in(replacement);
  const HeldDelivery how = delivery_for(world, call);
  if (how.keep_rest && !how.peek) {
    hold_rest(queue, replacement.data() + fits, replacement.size() - fits, world.runtime.now_ns());
  }
  return static_cast<ssize_t>(fits);
}

// How a delay reaches a receive: counted from when the data is there, as on a network
// (the data travels that long after the peer sent it), never overlapping the wait for it.
// A blocking receive makes the real call first and sleeps the returned time before it
// hands out what came (or the end of the stream). A non-blocking one keeps its decision,
// so that it waits (EAGAIN, readiness calls withholding it) only once data is readable;
// with nothing readable the kernel answers, as if there were no delay. `pre` becomes what
// map_stream_decision is given.
uint64_t downlink_delay(const StreamWorld& world, int fd, LayerDecision& pre, bool nonblocking_call) {
  const auto* delay = std::get_if<DelayNs>(&pre);
  if (delay == nullptr) return 0;
  const uint64_t ns = delay->ns;
  if (nonblocking_call) {
    const std::optional<Wait> wait = world.runtime.waits().wait_of(fd, Direction::Downlink);
    const bool waiting = wait && wait->reason == WaitReason::Delay;
    if (waiting || world.time.wait_readable(fd, 0) == Readiness::Readable) return 0;
  }
  pre = Continue{};
  return nonblocking_call ? 0 : ns;
}

// A signal ended the sleep after the data arrived: the call fails with EINTR, and what it
// got (as the caller's buffer now holds it) goes first to the next receive, readable at
// once. A peek keeps nothing (its bytes are still in the kernel), nor can a call whose
// control data held data could not carry: its data is returned after all.
Outcome interrupted_after(const StreamWorld& world, const RecvCall& call, Outcome out,
                          DatagramQueue& queue, socklen_t address_capacity) {
  if ((call.flags & MSG_PEEK) != 0) return {-1, EINTR, true};
  if (!call.may_hold) return out;
  if (out.result > 0) {
    auto held = snapshot(world, call, out.result, address_capacity);
    if (!held) return out;
    queue.push_front(std::move(*held));
    world.engine.record_stream_bytes(call.fd, moved(out.result));  // they came in this call
  }
  return {-1, EINTR, true};
}

// What a receive's real call may change of its arguments, to make it again as it was made.
struct RecvArguments {
  socklen_t address_capacity = 0;
  size_t control_capacity = 0;

  static RecvArguments of(const RecvCall& call) {
    return {call.source_len != nullptr ? *call.source_len : 0,
            call.message != nullptr ? call.message->msg_controllen : 0};
  }
  void restore(const RecvCall& call) const {
    if (call.source_len != nullptr) *call.source_len = address_capacity;
    if (call.message != nullptr) call.message->msg_controllen = control_capacity;
  }
};

// The real receive (or receives, when the first data is held back) of a call that goes
// on, its settlement, the payload rewrite of what it got, and its delay once the data is
// there.
Outcome receive_going_on(const StreamWorld& world, const RecvCall& call, const Config& config,
                         DatagramQueue& queue, const GoingOn& how, FlowCharge& charge,
                         const RecvArguments& arguments) {
  CallRuntime& runtime = world.runtime;
  const ChaosEngine& engine = world.engine;
  const int fd = call.fd;
  if (how.directive.handled) {
    const int error = errno;
    if (error != EAGAIN) runtime.waits().went_on(fd, Direction::Downlink, runtime.now_ns(), &charge);
    engine.settle_charge(charge, 0);
    return {how.directive.value, error, true};
  }
  runtime.waits().went_on(fd, Direction::Downlink, runtime.now_ns(), &charge);

  Outcome out{call.real(), errno, true};
  uint64_t received = moved(out.result);
  if (how.reorder && out.result > 0) {
    // What arrived first is held back for the next receive.
    if (auto held = snapshot(world, call, out.result, arguments.address_capacity)) {
      queue.push_back(std::move(*held));
    }
    if (how.waits) {
      engine.settle_charge(charge, received);
      return {-1, EAGAIN, true};
    }
    // What arrives within the hold time overtakes it; a receive never waits longer for
    // more than the hold time (no time: only what is there already), so a program that
    // waits for one answer gets it.
    if (call.source_len != nullptr) *call.source_len = arguments.address_capacity;
    if (world.time.wait_readable(fd, config.reorder_max_delay_ns) == Readiness::Readable) {
      out = {call.real(), errno, true};
      received += moved(out.result);
    } else {
      out = {-1, EAGAIN, true};
    }
    // Nothing came after it: it is handed out at once.
    if (out.result <= 0 && !queue.empty()) out = {deliver(world, call, queue), 0, true};
  }
  engine.settle_charge(charge, received);
  if (out.result < 0) return out;

  if (out.result > 0) {
    std::vector<uint8_t> scratch;
    std::span<const uint8_t> bytes;
    if (config.payload_mutation_enabled != 0) {
      bytes = call.buffer.contiguous(scratch, static_cast<size_t>(out.result));
    }
    const auto [rewrite, replacement] =
        engine.evaluate_r7_with_buffer(fd, config, Direction::Downlink, moved(out.result), bytes);
    const LayerDecision& decided = rewrite;  // a lambda may not capture a structured binding
    world.decide(kSiteDownlinkMutation, [&decided] { return decided; });
    if (replacement) out.result = deliver_rewrite(world, call, *replacement, queue);
  }
  if (how.sleep_after_ns != 0 && !world.time.sleep(how.sleep_after_ns)) {
    return interrupted_after(world, call, out, queue, arguments.address_capacity);
  }
  return out;
}

// The body of a configured receive, with the descriptor's downlink queue locked.
Outcome receive_configured(const StreamWorld& world, const RecvCall& call, const Config& given,
                           DatagramQueue& queue) {
  CallRuntime& runtime = world.runtime;
  const ChaosEngine& engine = world.engine;
  const int fd = call.fd;

  // Held data goes first, as it was received: no decision, no rewrite.
  if (!queue.empty()) return {deliver(world, call, queue), 0, false};

  // A peek leaves the data in the kernel: holding a copy would hand it out twice.
  const bool may_hold = call.may_hold && (call.flags & MSG_PEEK) == 0;
  std::optional<Config> storage;
  const Config& config = as_carried(given, may_hold, true, storage);
  const RecvArguments arguments = RecvArguments::of(call);
  const CallModel model = call_model(world, fd, config);
  // A call stalled or timed out earlier is carried on, without a new decision.
  switch (runtime.waits().resume(fd, Direction::Downlink, runtime.now_ns())) {
    case Resumption::Waiting:
      return {-1, EAGAIN, true};
    case Resumption::TimedOut:
      return {-1, ETIMEDOUT, true};
    case Resumption::GoOn: {
      FlowCharge none{};
      return receive_going_on(world, call, config, queue, GoingOn{}, none, arguments);
    }
    case Resumption::None:
      break;
  }

  const uint64_t total = call.buffer.size();
  // Each pass takes one decision; a lost datagram is taken off the socket and the next
  // pass decides for the one after it.
  while (true) {
    FlowCharge charge{expected_bytes(world, call, config)};
    LayerDecision pre = world.decide(call.pre_site, [&] {
      return engine.evaluate_stream_pre(fd, config, total, Direction::Downlink, &charge);
    });
    GoingOn how;
    how.reorder = may_hold && !model.in_order && std::holds_alternative<StageReorder>(pre);
    const bool delayed = std::holds_alternative<DelayNs>(pre);
    how.waits = (how.reorder || model.may_wait(pre)) && nonblocking(world, fd, Direction::Downlink);
    how.sleep_after_ns = downlink_delay(world, fd, pre, how.waits);
    const StreamDirective directive = runtime.model().map_stream_decision(
        fd, Direction::Downlink, std::move(pre), how.waits, &charge, model);
    // A peek leaves the datagram where it is: the receive that takes it meets its loss.
    if (directive.kind != StreamDirective::Kind::Discard || (call.flags & MSG_PEEK) != 0) {
      how.directive = apply_stream_directive(directive, world.time);
      if (!how.directive.handled && delayed && may_hold &&
          reorder_after_delay(world, config, kSiteDownlinkReorder, Direction::Downlink)) {
        reorder_after_delay_going_on(world, fd, Direction::Downlink, model, how);
      }
      return receive_going_on(world, call, config, queue, how, charge, arguments);
    }
    engine.settle_charge(charge, 0);
    const Outcome lost{call.real(), errno, true};
    if (lost.result < 0) return lost;
    // As if it had never come: a non-blocking receive finds nothing, a blocking one waits
    // for the next datagram.
    if (nonblocking(world, fd, Direction::Downlink)) return {-1, EAGAIN, true};
    arguments.restore(call);
  }
}

// Data held back from this descriptor's sends leaves once its time has come, before the
// program waits for an answer to it: a blocking receive waits for data no longer than until
// then. False when a signal that ends blocking calls ended that wait.
bool release_held_sends(const StreamWorld& world, const RecvCall& call) {
  CallRuntime& runtime = world.runtime;
  if (runtime.waits().empty()) return true;
  release_due_sends(runtime, call.fd, world.release);
  const std::optional<uint64_t> release = runtime.waits().held_sends_release(call.fd);
  if (!release || (call.flags & MSG_DONTWAIT) != 0 || world.nonblocking(call.fd)) return true;
  const uint64_t now = runtime.now_ns();
  const uint64_t wait = *release > now ? *release - now : 0;
  if (world.time.wait_readable(call.fd, wait) == Readiness::Interrupted) return false;
  release_due_sends(runtime, call.fd, world.release);
  return true;
}

[[gnu::hot]]
Outcome run_receive(const StreamWorld& world, const RecvCall& call, const CallPolicy& policy) {
  CallRuntime& runtime = world.runtime;
  if (!release_held_sends(world, call)) return {-1, EINTR, true};
  if (policy && passes_through(world, policy, call.fd, Direction::Downlink)) {
    const Outcome out{call.real(), errno, true};
    world.engine.count_skipped(Direction::Downlink, out.result > 0, false);
    return out;
  }
  // Data left held is readable whatever the kernel says: the wait table tells the
  // readiness calls.
  const auto note_held = [&](const DatagramQueue& queue) {
    runtime.waits().set_held(call.fd, !queue.empty(), runtime.now_ns());
  };
  if (policy) {
    return with_reorder_pending_recv(runtime, call.fd, [&](DatagramQueue& queue) {
      const Outcome out = receive_configured(world, call, *policy.config, queue);
      note_held(queue);
      return out;
    });
  }
  runtime.waits().end(call.fd, Direction::Downlink);
  if (!runtime.downlink().maybe_holding(call.fd)) return {call.real(), errno, true};
  // The policy went away while data was held: it is handed out all the same, or a
  // program waiting for it would wait for ever.
  return with_reorder_pending_recv(runtime, call.fd, [&](DatagramQueue& queue) -> Outcome {
    const Outcome out =
        queue.empty() ? Outcome{call.real(), errno, true} : Outcome{deliver(world, call, queue), 0, false};
    note_held(queue);
    return out;
  });
}

}  // namespace

StreamWorld process_stream_world(HeldSender release) {
  return StreamWorld{global_fault_osi_engine(), global_call_runtime(), process_time(),
                     record_replay_evaluate_or_replay, nonblocking_fd, kind_of_fd, bytes_waiting,
                     release, decisions_only_evaluated};
}

[[gnu::hot]]
ssize_t send_stream(const StreamWorld& world, const SendCall& call, CallPolicy policy) noexcept {
  const int caller_errno = errno;
  const Outcome out = run_send(world, call, policy);
  errno = out.result < 0 ? out.error : caller_errno;
  return out.result;
}

[[gnu::hot]]
ssize_t send_passing(const SendCall& call, const CallPolicy& policy, HeldSender release) noexcept {
  CallRuntime& runtime = global_call_runtime();
  const ChaosEngine& engine = global_fault_osi_engine();
  if (!nothing_going_on(runtime, engine, call.fd, Direction::Uplink, policy)) {
    return send_stream(process_stream_world(release), call, policy);
  }
  const ssize_t n = call.real(call.data);
  if (n > 0) engine.record_stream_bytes(call.fd, moved(n));
  if (policy) count_passed_send(engine, call, n);
  return n;
}

[[gnu::hot]]
ssize_t receive_passing(const RecvCall& call, const CallPolicy& policy, HeldSender release) noexcept {
  CallRuntime& runtime = global_call_runtime();
  const ChaosEngine& engine = global_fault_osi_engine();
  if (!nothing_going_on(runtime, engine, call.fd, Direction::Downlink, policy)) {
    return receive_stream(process_stream_world(release), call, policy);
  }
  const ssize_t n = call.real();
  if (n > 0) engine.record_stream_bytes(call.fd, moved(n));
  if (policy) engine.count_skipped(Direction::Downlink, n > 0, false);
  return n;
}

[[gnu::hot]]
ssize_t receive_stream(const StreamWorld& world, const RecvCall& call, CallPolicy policy) noexcept {
  const int caller_errno = errno;
  const Outcome out = run_receive(world, call, policy);
  if (out.counted && out.result > 0) world.engine.record_stream_bytes(call.fd, moved(out.result));
  errno = out.result < 0 ? out.error : caller_errno;
  return out.result;
}

}  // namespace quarvelix
