// The send and receive bodies every stream hook shares: the engine decides, the network
// model plans, and the body carries the plan out around the real call.
#include "stream_io.h"

#include <errno.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/errno_keeper.h"
#include "base/saturating.h"
#include "client_hello.h"
#include "directive.h"
#include "network_model.h"
#include "observed_names.h"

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

uint64_t socket_time_out_ns(int fd, Direction direction) {
  ErrnoKeeper keep_errno;
  timeval limit{};
  socklen_t length = sizeof limit;
  const int option = direction == Direction::Uplink ? SO_SNDTIMEO : SO_RCVTIMEO;
  if (getsockopt(fd, SOL_SOCKET, option, &limit, &length) != 0 || limit.tv_sec < 0) return 0;
  return saturating_add(static_cast<uint64_t>(limit.tv_sec) * 1'000'000'000u,
                        static_cast<uint64_t>(limit.tv_usec) * 1'000u);
}

CallPolicy send_policy_of(int fd, const sockaddr* destination, socklen_t length) {
  if (destination == nullptr) return runtime_config_for_fd(fd);
  return runtime_config_for_addr_or_fd(fd, destination, length);
}

std::optional<Endpoint> endpoint_of(int fd, const sockaddr* address, socklen_t length) {
  return peer_cache().endpoint_for_addr_or_fd(fd, address, length);
}

// The one test of a policy that injects nothing: while decisions are only evaluated, its
// calls need no evaluation, only the counts evaluating them would have made.
[[gnu::hot]]
bool evaluation_skipped(const StreamWorld& world, const CallPolicy& policy) {
  return policy.inert && world.evaluations_only != nullptr && world.evaluations_only();
}

// Whether a call that needs no evaluation may go straight to the real call: nothing of an
// earlier policy goes on (a wait anywhere, held data in this direction, and for a policy
// that injects nothing a loss burst).
[[gnu::hot]]
bool nothing_going_on(const StreamWorld& world, int fd, Direction direction,
                      const CallPolicy& policy) {
  CallRuntime& runtime = world.runtime;
  if (!runtime.waits().empty()) return false;
  HeldQueueTable& held = direction == Direction::Uplink ? runtime.uplink() : runtime.downlink();
  if (held.maybe_holding(fd)) return false;
  return !policy || !world.engine.chaos_base().bursting();
}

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

// Carries out a plan's directive. A delay and a reorder combine: once the delay is over,
// the engine draws the call's reorder (at a site of its own, asked only where the plan
// says, so that no other call's log changes) and the network model maps it.
DirectiveResult carry_out(const StreamWorld& world, const StreamCall& call, const Config& config,
                          const CallModel& model, std::string_view reorder_site,
                          StreamPlan& plan) {
  const DirectiveResult done = apply_stream_directive(plan.directive, world.time);
  if (done.handled || !plan.draws_reorder) return done;
  const LayerDecision reorder = world.decide(reorder_site, [&] {
    return world.engine.evaluate_stream_reorder(config, call.direction);
  });
  if (!std::holds_alternative<StageReorder>(reorder)) return done;
  return apply_stream_directive(world.runtime.model().reorder_after_delay(call, model, plan),
                                world.time);
}

// The socket's own time-out of a call that would block in `direction`: 0 when the call
// does not block (MSG_DONTWAIT, O_NONBLOCK) or the socket sets none.
uint64_t blocking_time_out(const StreamWorld& world, int fd, Direction direction, int flags) {
  if ((flags & MSG_DONTWAIT) != 0 || world.time_out_ns == nullptr) return 0;
  const uint64_t ns = world.time_out_ns(fd, direction);
  return ns != 0 && !world.nonblocking(fd) ? ns : 0;
}

// A blocking call bounded by the socket's time-out meets a fault's delay, stall or
// time-out as a non-blocking call does (`body` runs it so), and waits here for the wait to
// end, no longer than the time-out from `start_ns`: then it fails with EAGAIN, as a slow
// network makes it. An EAGAIN without a wait of the library's is the kernel's own, unless
// `held()` tells of data held for the call, which the next pass hands out.
template <typename Body, typename Held>
Outcome within_time_out(const StreamWorld& world, int fd, Direction direction, uint64_t start_ns,
                        uint64_t time_out_ns, Body body, Held held) {
  CallRuntime& runtime = world.runtime;
  const uint64_t end = saturating_add(start_ns, time_out_ns);
  while (true) {
    const Outcome out = body();
    if (out.result >= 0 || out.error != EAGAIN) return out;
    const uint64_t now = runtime.now_ns();
    const std::optional<Wait> wait = runtime.waits().wait_of(fd, direction);
    if (!wait || !wait->withholds(now)) {
      if (held()) continue;
      return out;
    }
    const uint64_t until = std::min(wait->deadline_ns, end);
    if (until > now && !world.time.sleep(until - now)) return {-1, EINTR, true};
    if (wait->deadline_ns > end) return out;
  }
}

// ---- Sends -----------------------------------------------------------------------------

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

// Held sends without a hold time of their own leave by themselves this long after they
// were held: a program that waits for the answer to a held request gets it, and sends
// made back to back (a program's loop, a poll for room before each) still overtake.
constexpr uint64_t kUnlimitedHoldNs = 10'000'000;

// Holds the bytes back, to go out as the call would have sent them; from the hold time on
// the program's next wait (a receive on the descriptor, a readiness call) sends them, if
// no later send has.
std::optional<size_t> stage(DatagramQueue& queue, const SendCall& call,
                            std::span<const uint8_t> bytes, uint64_t hold_ns, uint64_t now_ns) {
  std::optional<size_t> held;
  if (call.release == HeldRelease::Write) {
    held = stage_reorder_write(queue, bytes.data(), bytes.size(), now_ns);
  } else if (call.dest == nullptr) {
    held = stage_reorder_send(queue, bytes.data(), bytes.size(), call.flags, now_ns);
  } else {
    held = stage_reorder_sendto(queue, bytes.data(), bytes.size(), call.flags, call.dest,
                                call.destlen, now_ns);
  }
  if (held) {
    queue.back().release_at =
        saturating_add(queue.back().queued_at, hold_ns != 0 ? hold_ns : kUnlimitedHoldNs);
  }
  return held;
}

// Held data is bounded as the socket's own buffer is: what is held beyond its send buffer
// size (SO_SNDBUF; a pipe's 64 KiB for anything else) goes out now, oldest first.
std::vector<PendingDatagram> beyond_send_buffer(int fd, DatagramQueue& queue) {
  uint64_t limit = 65'536;
  {
    ErrnoKeeper keep_errno;
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size > 0) {
      limit = static_cast<uint64_t>(size);
    }
  }
  uint64_t held = 0;
  for (const PendingDatagram& d : queue) held += d.payload.size();
  std::vector<PendingDatagram> out;
  while (held > limit && !queue.empty()) {
    held -= queue.front().payload.size();
    out.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return out;
}

// The real send (or the hold) of a send whose directive was carried out (`done`), its
// settlement, byte count, duplicates and the held datagram that may follow it. `data` is
// what goes out: the caller's bytes or their rewrite.
Outcome send_going_on(const StreamWorld& world, const SendCall& call, const Config& config,
                      DatagramQueue& queue, const IoView& data, const StreamPlan& plan,
                      const DirectiveResult& done, FlowCharge& charge, const CallModel& model) {
  CallRuntime& runtime = world.runtime;
  const ChaosEngine& engine = world.engine;
  const int fd = call.fd;
  const uint64_t total = call.data.size();
  Outcome out;
  bool staged = false;
  // The bytes that went out (or were held) for this call, rewritten ones included.
  uint64_t sent = 0;
  if (done.handled) {
    out = {done.value, errno};
  } else if (plan.hold) {
    std::vector<uint8_t> scratch;
    const auto held = stage(queue, call, data.contiguous(scratch), config.reorder_max_delay_ns,
                            runtime.now_ns());
    sent = held ? *held : total;
    out.result = static_cast<ssize_t>(total);
    release(world, fd, queue, enforce_reorder_window(queue, config.reorder_window));
    release(world, fd, queue, beyond_send_buffer(fd, queue));
    staged = true;
  } else {
    out.result = call.real(data);
    out.error = errno;
    sent = moved(out.result);
    // The caller's bytes and their rewrite have the same length unless a rewrite changed it.
    if (out.result >= 0) out.result = caller_count(sent, data.size(), total);
  }
  if (!done.handled || out.error != EAGAIN) {
    runtime.waits().went_on(fd, Direction::Uplink, runtime.now_ns(), &charge);
  }
  engine.settle_charge(charge, sent);
  if (out.result <= 0) return out;

  engine.record_stream_bytes(fd, sent);
  const bool may_duplicate = call.data.has_bytes() && !call.sites.post.empty();
  if (!staged && may_duplicate) {
    const LayerDecision post = world.decide(
        call.sites.post, [&] { return engine.evaluate_stream_post(config, Direction::Uplink); });
    if (const uint64_t copies = copies_sent(post, model)) {
      std::vector<iovec> storage;
      const IoView copy = data.prefix(static_cast<size_t>(sent), storage);
      for (uint64_t i = 0; i < copies; ++i) call.real(copy);
    }
  }
  if (auto next = pop_reorder_after_success(queue, staged)) {
    std::vector<PendingDatagram> one;
    one.push_back(std::move(*next));
    release(world, fd, queue, std::move(one));
  }
  return out;
}

// The bytes that go out: the caller's, unless the transform rewrote them (its decision
// taken at the mutation site). They are gathered into one buffer only for a rewrite.
ReplacementPayload rewrite(const StreamWorld& world, const SendCall& call, const Config& config) {
  const uint64_t total = call.data.size();
  if (!call.data.has_bytes() || total == 0) return std::nullopt;
  std::vector<uint8_t> scratch;
  std::span<const uint8_t> bytes;
  if (config.payload_mutation_enabled != 0) bytes = call.data.contiguous(scratch);
  auto [decision, replacement] =
      world.engine.evaluate_r7_with_buffer(call.fd, config, Direction::Uplink, total, bytes);
  const LayerDecision& decided = decision;  // a lambda may not capture a structured binding
  world.decide(kSiteUplinkMutation, [&decided] { return decided; });
  return std::move(replacement);
}

// The body of a configured send, with the descriptor's uplink queue locked.
// `bounded`: the socket's time-out bounds the call's waits (see StreamCall).
Outcome send_configured(const StreamWorld& world, const SendCall& call, const Config& given,
                        DatagramQueue& queue, bool bounded) {
  CallRuntime& runtime = world.runtime;
  const bool has_bytes = call.data.has_bytes();
  const StreamCall planned{.fd = call.fd,
                           .direction = Direction::Uplink,
                           .may_hold = has_bytes && call.release != HeldRelease::Never,
                           .dontwait = (call.flags & MSG_DONTWAIT) != 0,
                           .bounded = bounded,
                           .nonblocking = world.nonblocking};
  std::optional<Config> storage;
  const Config& config = as_carried(given, planned.may_hold, has_bytes, storage);

  release(world, call.fd, queue,
          flush_expired_reorder(queue, config.reorder_max_delay_ns, runtime.now_ns()));

  const CallModel model = CallModel::of_call(config, call.fd, world.kind_of);
  // A call stalled or timed out earlier is carried on, without a new decision.
  if (std::optional<StreamPlan> resumed = runtime.model().resume(call.fd, Direction::Uplink)) {
    FlowCharge none{};
    const DirectiveResult done = apply_stream_directive(resumed->directive, world.time);
    return send_going_on(world, call, config, queue, call.data, *resumed, done, none, model);
  }

  const uint64_t total = call.data.size();
  FlowCharge charge{total};
  LayerDecision pre = world.decide(call.sites.pre, [&] {
    return world.engine.evaluate_stream_pre(call.fd, config, total, Direction::Uplink, &charge);
  });
  const ReplacementPayload payload = rewrite(world, call, config);
  const IoView data = payload ? IoView::buffer(payload->data(), payload->size()) : call.data;

  StreamPlan plan = runtime.model().map_stream(planned, std::move(pre), model, &charge);
  if (plan.directive.kind == StreamDirective::Kind::Discard) {
    // A lost datagram: the sender is told it went, as a network would let it believe.
    world.engine.settle_charge(charge, 0);
    return {static_cast<ssize_t>(total), 0};
  }
  const DirectiveResult done = carry_out(world, planned, config, model, kSiteUplinkReorder, plan);
  return send_going_on(world, call, config, queue, data, plan, done, charge, model);
}

// A send that needs no evaluation goes straight to the real call: counted as its pre-call,
// payload and post-send evaluations would have counted, for those it would have made.
Outcome send_passed(const StreamWorld& world, const SendCall& call, const CallPolicy& policy) {
  const Outcome out{call.real(call.data), errno};
  if (out.result > 0) world.engine.record_stream_bytes(call.fd, moved(out.result));
  if (!policy) return out;
  const bool has_bytes = call.data.has_bytes();
  world.engine.count_skipped(Direction::Uplink, has_bytes && call.data.size() > 0,
                             out.result > 0 && has_bytes && !call.sites.post.empty());
  return out;
}

// A send without a policy: nothing waits for it any more, and data held while there was
// one goes out first, in order, rather than waiting for a fault that no longer comes (or
// being dropped at close).
Outcome send_unconfigured(const StreamWorld& world, const SendCall& call) {
  CallRuntime& runtime = world.runtime;
  runtime.waits().end(call.fd, Direction::Uplink);
  if (!runtime.uplink().maybe_holding(call.fd)) return send_passed(world, call, CallPolicy{});
  QueueSession session(runtime.uplink(), call.fd);
  DatagramQueue& queue = session.items();
  release(world, call.fd, queue,
          std::vector<PendingDatagram>(std::make_move_iterator(queue.begin()),
                                       std::make_move_iterator(queue.end())));
  note_held_sends(runtime, call.fd, queue);
  return send_passed(world, call, CallPolicy{});
}

[[gnu::hot]]
Outcome run_send(const StreamWorld& world, const SendCall& call, const CallPolicy& policy) {
  const bool evaluated = policy && !evaluation_skipped(world, policy);
  if (!evaluated) {
    if (nothing_going_on(world, call.fd, Direction::Uplink, policy)) {
      return send_passed(world, call, policy);
    }
    if (!policy) return send_unconfigured(world, call);
  } else if (world.borrowed_memory != nullptr && world.borrowed_memory()) {
    return {call.real(call.data), errno};
  }
  CallRuntime& runtime = world.runtime;
  runtime.use_sender(world.release);  // held sends can go out without a call of the program's
  const uint64_t start = runtime.now_ns();
  const uint64_t time_out = blocking_time_out(world, call.fd, Direction::Uplink, call.flags);
  QueueSession session(runtime.uplink(), call.fd);
  const auto body = [&] {
    return send_configured(world, call, *policy.config, session.items(), time_out != 0);
  };
  const Outcome out = time_out != 0 ? within_time_out(world, call.fd, Direction::Uplink, start,
                                                      time_out, body, [] { return false; })
                                    : body();
  note_held_sends(runtime, call.fd, session.items());
  return out;
}

// ---- Receives --------------------------------------------------------------------------

// How a held datagram is handed out on this descriptor: a byte stream keeps what does
// not fit for the next receive, a datagram socket loses it as the kernel would.
HeldDelivery delivery_for(const StreamWorld& world, const RecvCall& call) {
  const DescriptorKind kind = world.kind_of(call.fd);
  const bool byte_stream = kind == DescriptorKind::Stream || kind == DescriptorKind::NotSocket;
  return HeldDelivery{(call.flags & MSG_PEEK) != 0, byte_stream,
                      !byte_stream && (call.flags & MSG_TRUNC) != 0};
}

ssize_t deliver(const StreamWorld& world, const RecvCall& call, DatagramQueue& queue) {
  if (call.message != nullptr) {
    // Held data carries neither control data nor the flags of its first receive.
    call.message->msg_controllen = 0;
    call.message->msg_flags = 0;
  }
  bool truncated = false;
  const ssize_t n = deliver_held(queue, call.buffer, delivery_for(world, call), call.source,
                                 call.source_len, &truncated);
  if (truncated && call.message != nullptr) call.message->msg_flags |= MSG_TRUNC;
  return n;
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

// The real receive (or receives, when the first data is held back) of a call whose
// directive was carried out (`done`), its settlement, the payload rewrite of what it got,
// and its delay once the data is there.
Outcome receive_going_on(const StreamWorld& world, const RecvCall& call, const Config& config,
                         DatagramQueue& queue, const StreamPlan& plan, const DirectiveResult& done,
                         FlowCharge& charge, const RecvArguments& arguments) {
  CallRuntime& runtime = world.runtime;
  const ChaosEngine& engine = world.engine;
  const int fd = call.fd;
  if (done.handled) {
    const int error = errno;
    if (error != EAGAIN) runtime.waits().went_on(fd, Direction::Downlink, runtime.now_ns(), &charge);
    engine.settle_charge(charge, 0);
    return {done.value, error, true};
  }
  runtime.waits().went_on(fd, Direction::Downlink, runtime.now_ns(), &charge);

  Outcome out{call.real(), errno, true};
  uint64_t received = moved(out.result);
  if (plan.hold && out.result > 0) {
    // What arrived first is held back for the next receive.
    if (auto held = snapshot(world, call, out.result, arguments.address_capacity)) {
      queue.push_back(std::move(*held));
    }
    if (plan.waits) {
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
  if (plan.sleep_after_ns != 0 && !world.time.sleep(plan.sleep_after_ns)) {
    return interrupted_after(world, call, out, queue, arguments.address_capacity);
  }
  return out;
}

// The body of a configured receive, with the descriptor's downlink queue locked.
// `bounded`: the socket's time-out bounds the call's waits (see StreamCall).
Outcome receive_configured(const StreamWorld& world, const RecvCall& call, const Config& given,
                           DatagramQueue& queue, bool bounded) {
  CallRuntime& runtime = world.runtime;
  // Held data goes first, as it was received: no decision, no rewrite.
  if (!queue.empty()) return {deliver(world, call, queue), 0, false};

  // A peek leaves the data in the kernel: holding a copy would hand it out twice.
  const bool peek = (call.flags & MSG_PEEK) != 0;
  const StreamCall planned{.fd = call.fd,
                           .direction = Direction::Downlink,
                           .may_hold = call.may_hold && !peek,
                           .peek = peek,
                           .dontwait = (call.flags & MSG_DONTWAIT) != 0,
                           .bounded = bounded,
                           .nonblocking = world.nonblocking};
  std::optional<Config> storage;
  const Config& config = as_carried(given, planned.may_hold, true, storage);
  const RecvArguments arguments = RecvArguments::of(call);
  const CallModel model = CallModel::of_call(config, call.fd, world.kind_of);
  // A call stalled or timed out earlier is carried on, without a new decision.
  if (std::optional<StreamPlan> resumed = runtime.model().resume(call.fd, Direction::Downlink)) {
    FlowCharge none{};
    const DirectiveResult done = apply_stream_directive(resumed->directive, world.time);
    return receive_going_on(world, call, config, queue, *resumed, done, none, arguments);
  }

  const uint64_t total = call.buffer.size();
  // Each pass takes one decision; a lost datagram is taken off the socket and the next
  // pass decides for the one after it.
  while (true) {
    FlowCharge charge{expected_bytes(world, call, config)};
    LayerDecision pre = world.decide(call.pre_site, [&] {
      return world.engine.evaluate_stream_pre(call.fd, config, total, Direction::Downlink,
                                              &charge);
    });
    StreamPlan plan = runtime.model().map_stream(planned, std::move(pre), model, &charge);
    if (plan.directive.kind != StreamDirective::Kind::Discard) {
      const DirectiveResult done =
          carry_out(world, planned, config, model, kSiteDownlinkReorder, plan);
      return receive_going_on(world, call, config, queue, plan, done, charge, arguments);
    }
    world.engine.settle_charge(charge, 0);
    const Outcome lost{call.real(), errno, true};
    if (lost.result < 0) return lost;
    // As if it had never come: a non-blocking receive finds nothing, a blocking one waits
    // for the next datagram.
    if (runtime.model().nonblocking(planned)) return {-1, EAGAIN, true};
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

// A bounded blocking receive's wait for data, which a delay then counts from (the faults
// see the call as non-blocking, which never waits for data): false, with the call's
// answer in `out`, when none came within the time-out or a signal ended the wait.
bool data_within(const StreamWorld& world, int fd, uint64_t time_out_ns, Outcome& out) {
  switch (world.time.wait_readable(fd, time_out_ns)) {
    case Readiness::Readable:
      return true;
    case Readiness::Interrupted:
      out = {-1, EINTR, true};
      return false;
    case Readiness::NotYet:
      out = {-1, EAGAIN, true};
      return false;
  }
  return true;
}

// A receive that needs no evaluation goes straight to the real call, counted as its
// pre-call evaluation would have counted.
Outcome receive_passed(const StreamWorld& world, const RecvCall& call, const CallPolicy& policy) {
  const Outcome out{call.real(), errno, true};
  if (policy) world.engine.count_skipped(Direction::Downlink, out.result > 0, false);
  return out;
}

// Data left held is readable whatever the kernel says: the wait table tells the readiness
// calls.
void note_held(CallRuntime& runtime, int fd, const DatagramQueue& queue) {
  runtime.waits().set_held(fd, !queue.empty(), runtime.now_ns());
}

// A receive without a policy: nothing waits for it any more, and data held while there
// was one is handed out all the same, or a program waiting for it would wait for ever.
Outcome receive_unconfigured(const StreamWorld& world, const RecvCall& call) {
  CallRuntime& runtime = world.runtime;
  runtime.waits().end(call.fd, Direction::Downlink);
  if (!runtime.downlink().maybe_holding(call.fd)) return {call.real(), errno, true};
  QueueSession session(runtime.downlink(), call.fd);
  DatagramQueue& queue = session.items();
  const Outcome out = queue.empty() ? Outcome{call.real(), errno, true}
                                    : Outcome{deliver(world, call, queue), 0, false};
  note_held(runtime, call.fd, queue);
  return out;
}

[[gnu::hot]]
Outcome run_receive(const StreamWorld& world, const RecvCall& call, const CallPolicy& policy) {
  const bool evaluated = policy && !evaluation_skipped(world, policy);
  if (evaluated && world.borrowed_memory != nullptr && world.borrowed_memory()) {
    return {call.real(), errno, true};
  }
  if (!release_held_sends(world, call)) return {-1, EINTR, true};
  if (!evaluated) {
    if (nothing_going_on(world, call.fd, Direction::Downlink, policy)) {
      return receive_passed(world, call, policy);
    }
    if (!policy) return receive_unconfigured(world, call);
  }
  CallRuntime& runtime = world.runtime;
  const uint64_t start = runtime.now_ns();
  const uint64_t time_out = blocking_time_out(world, call.fd, Direction::Downlink, call.flags);
  QueueSession session(runtime.downlink(), call.fd);
  DatagramQueue& queue = session.items();
  const auto body = [&] {
    return receive_configured(world, call, *policy.config, queue, time_out != 0);
  };
  Outcome out;
  if (time_out == 0) {
    out = body();
  } else if (queue.empty() && !data_within(world, call.fd, time_out, out)) {
    // Nothing came within the time-out: the kernel's answer, without a decision.
  } else {
    out = within_time_out(world, call.fd, Direction::Downlink, start, time_out, body,
                          [&] { return !queue.empty(); });
  }
  note_held(runtime, call.fd, queue);
  return out;
}

// ---- The hooks' entries -----------------------------------------------------------------

// The source a receive on an unconnected datagram socket is matched on: the datagram's it
// is about to get, peeked without taking it. Nothing when none can be peeked, with the
// peek's errno in `peek_error`: the peek waited as the receive would (a signal, the
// socket's time-out) or took the socket's pending error, so it is the call's answer.
// `own_peer` tells whether the answer is the descriptor's own peer.
std::optional<Endpoint> next_source(const StreamWorld& world, int fd, int flags,
                                    int& peek_error, bool& own_peer) {
  const std::optional<Endpoint> peer = world.endpoint_of(fd, nullptr, 0);
  own_peer = peer.has_value();
  if (peer || world.kind_of(fd) != DescriptorKind::Datagram) return peer;
  sockaddr_storage source{};
  socklen_t length = sizeof source;
  if (world.peek_source(fd, flags, &source, &length) < 0) {
    peek_error = errno;
    return std::nullopt;
  }
  return world.endpoint_of(fd, reinterpret_cast<const sockaddr*>(&source), length);
}

// The policy of a receive, matched on its peer or the source it is about to get; leaves
// the caller's errno alone.
[[gnu::hot]]
CallPolicy receive_policy_of(const StreamWorld& world, int fd, int flags, int& peek_error) {
  ErrnoKeeper keep_errno;
  bool own_peer = false;
  return world.receive_policy(
      fd, [&] { return next_source(world, fd, flags, peek_error, own_peer); }, &own_peer);
}

// A failed peek answers the receive (see next_source), unless data is held for it, which
// comes first (a signal ends the call all the same).
bool peek_answers(const StreamWorld& world, int fd, int peek_error) {
  if (peek_error == 0) return false;
  return peek_error == EINTR || !world.runtime.downlink().maybe_holding(fd);
}

// True when a policy applies to one of the messages (or one cannot be read as a vector:
// the messages then go one by one, as the kernel would take them).
bool any_faulted(const StreamWorld& world, int fd, const mmsghdr* messages, unsigned vlen) {
  ErrnoKeeper keep_errno;
  for (unsigned i = 0; i < vlen; ++i) {
    const msghdr& m = messages[i].msg_hdr;
    if (!IoView::message(m)) return true;
    if (world.send_policy(fd, static_cast<const sockaddr*>(m.msg_name), m.msg_namelen)) return true;
  }
  return false;
}

// What a process exiting does with data still held: sends it, as the kernel sends what an
// exiting process's sockets hold.
void release_at_exit() { global_call_runtime().release_every_send(); }

}  // namespace

StreamWorld process_stream_world(HeldSender release, bool (*borrowed_memory)(),
                                 ssize_t (*peek_source)(int fd, int flags,
                                                        sockaddr_storage* source,
                                                        socklen_t* length)) {
  // Registered once per process image, at its first send or receive, never at load (a
  // fork's child keeps it, and sends from its own runtime).
  static std::atomic<bool> registered{false};
  if (!registered.load(std::memory_order_relaxed) && !registered.exchange(true)) {
    std::atexit(release_at_exit);
  }
  return StreamWorld{global_fault_osi_engine(), global_call_runtime(), process_time(),
                     record_replay_evaluate_or_replay, nonblocking_fd, kind_of_fd, bytes_waiting,
                     release, decisions_only_evaluated, borrowed_memory, send_policy_of,
                     runtime_config_for_peer, endpoint_of, peek_source, socket_time_out_ns};
}

[[gnu::hot]]
ssize_t send_stream(const StreamWorld& world, const SendCall& call) noexcept {
  CallPolicy policy;
  {
    ErrnoKeeper keep_errno;
    if (may_start_client_hello(call.data)) {
      if (std::optional<std::string> name = server_name_sent(call.data)) {
        observe_sni_for_fd(call.fd, *name);
      }
    }
    policy = world.send_policy(call.fd, call.dest, call.destlen);
  }
  return send_stream(world, call, policy);
}

ssize_t send_message(const StreamWorld& world, int fd, const msghdr& message, const IoView& data,
                     int flags, RealSendmsg real) noexcept {
  const bool control = message.msg_controllen != 0;
  const auto real_call = [&](const IoView& bytes) {
    msghdr changed = message;
    changed.msg_iov = const_cast<iovec*>(bytes.iov());
    changed.msg_iovlen = static_cast<size_t>(bytes.count());
    return real(fd, &changed, flags);
  };
  return send_stream(world,
                     {.fd = fd,
                      .data = data,
                      .sites = {kSiteUplinkPreSendmsg, control ? "" : kSiteUplinkPostSendmsg},
                      .release = control ? HeldRelease::Never : HeldRelease::Sendto,
                      .flags = flags,
                      .dest = static_cast<const sockaddr*>(message.msg_name),
                      .destlen = message.msg_namelen,
                      .real = real_call});
}

int send_messages(const StreamWorld& world, int fd, mmsghdr* messages, unsigned vlen, int flags,
                  RealSendmsg one, RealSendmmsg all) noexcept {
  vlen = std::min<unsigned>(vlen, IOV_MAX);  // the kernel takes no more at once
  if (!any_faulted(world, fd, messages, vlen)) return all(fd, messages, vlen, flags);
  const int caller_errno = errno;
  unsigned sent = 0;
  for (; sent < vlen; ++sent) {
    const msghdr& m = messages[sent].msg_hdr;
    const std::optional<IoView> data = IoView::message(m);
    const ssize_t n = data ? send_message(world, fd, m, *data, flags, one) : one(fd, &m, flags);
    if (n < 0) {
      if (sent == 0) return -1;
      break;
    }
    messages[sent].msg_len = static_cast<unsigned>(n);
  }
  errno = caller_errno;
  return static_cast<int>(sent);
}

[[gnu::hot]]
ssize_t receive_stream(const StreamWorld& world, const RecvCall& call) noexcept {
  int peek_error = 0;
  const CallPolicy policy = receive_policy_of(world, call.fd, call.flags, peek_error);
  if (peek_answers(world, call.fd, peek_error)) {
    errno = peek_error;
    return -1;
  }
  return receive_stream(world, call, policy);
}

ssize_t receive_message(const StreamWorld& world, int fd, msghdr* message, const IoView& buffer,
                        int flags, RealRecvmsg real) noexcept {
  const auto real_call = [&] { return real(fd, message, flags); };
  return receive_stream(world, {.fd = fd,
                                .buffer = buffer,
                                .pre_site = kSiteDownlinkPreRecvmsg,
                                .flags = flags,
                                .source = static_cast<sockaddr*>(message->msg_name),
                                .source_len = &message->msg_namelen,
                                .message = message,
                                .may_hold = message->msg_controllen == 0,
                                .real = real_call});
}

int receive_messages(const StreamWorld& world, int fd, mmsghdr* messages, unsigned vlen,
                     int flags, timespec* timeout, RealRecvmsg one, RealRecvmmsg all) noexcept {
  int peek_error = 0;
  const bool faulted =
      static_cast<bool>(receive_policy_of(world, fd, flags & ~MSG_WAITFORONE, peek_error));
  if (peek_answers(world, fd, peek_error)) {
    errno = peek_error;
    return -1;
  }
  if (!faulted && !world.runtime.downlink().maybe_holding(fd)) {
    return all(fd, messages, vlen, flags, timeout);
  }
  const int caller_errno = errno;
  const uint64_t start = world.time.now_ns();
  const bool bounded = timeout != nullptr && timeout->tv_sec >= 0;
  const uint64_t limit = bounded ? static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000u +
                                       static_cast<uint64_t>(timeout->tv_nsec)
                                 : 0;
  vlen = std::min<unsigned>(vlen, IOV_MAX);  // the kernel takes no more at once
  unsigned received = 0;
  for (; received < vlen; ++received) {
    msghdr* message = &messages[received].msg_hdr;
    int message_flags = flags & ~MSG_WAITFORONE;
    if (received > 0 && (flags & MSG_WAITFORONE) != 0) message_flags |= MSG_DONTWAIT;
    const std::optional<IoView> buffer = IoView::message(*message);
    const ssize_t n = buffer ? receive_message(world, fd, message, *buffer, message_flags, one)
                             : one(fd, message, message_flags);
    if (n < 0) {
      if (received == 0) return -1;
      break;
    }
    messages[received].msg_len = static_cast<unsigned>(n);
    if (bounded && world.time.now_ns() - start >= limit) {
      ++received;
      break;
    }
  }
  errno = caller_errno;
  return static_cast<int>(received);
}

[[gnu::hot]]
ssize_t send_stream(const StreamWorld& world, const SendCall& call, CallPolicy policy) noexcept {
  const int caller_errno = errno;
  const Outcome out = run_send(world, call, policy);
  errno = out.result < 0 ? out.error : caller_errno;
  return out.result;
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
