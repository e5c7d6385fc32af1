// Hooks of outgoing stream and datagram data: send, sendto, write. One body decides
// before the real call whether the data is delayed, failed or held back for reordering,
// lets the payload transform rewrite it, sends it, and after a successful send may repeat
// it and release held-back data.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "chaos_engine.h"
#include "exports.h"
#include "frame.h"
#include "interceptor_bridge.h"
#include "lib.h"
#include "real_functions.h"
#include "record_replay.h"
#include "runtime.h"
#include "tls_observation.h"

namespace quarvelix {
namespace {

enum class UplinkKind { Send, Sendto, Write };

struct UplinkSites {
  std::string_view pre;
  std::string_view post;
};

// By UplinkKind.
constexpr UplinkSites kUplinkSites[] = {
    {kSiteUplinkPreSend, kSiteUplinkPostSend},
    {kSiteUplinkPreSendto, kSiteUplinkPostSendto},
    {kSiteUplinkPreWrite, kSiteUplinkPostWrite},
};

// One intercepted send: the caller's arguments and what differs between the three hooks.
struct UplinkCall {
  UplinkKind kind;
  int fd;
  const void* buf;
  size_t len;
  int flags;              // 0 for write
  const sockaddr* dest;   // sendto only
  socklen_t destlen;

  const UplinkSites& sites() const { return kUplinkSites[static_cast<size_t>(kind)]; }
  std::optional<Config> config() const {
    if (kind == UplinkKind::Sendto) return runtime_config_for_addr_or_fd(fd, dest, destlen);
    return runtime_config_for_fd(fd);
  }
  uint64_t duplicate_count() const {
    const ChaosEngine& engine = global_fault_osi_engine();
    if (kind == UplinkKind::Sendto) {
      return uplink_duplicate_count_for_addr_or_fd(engine, fd, dest, destlen);
    }
    return uplink_duplicate_count_for_fd(engine, fd);
  }
  // The hook's real function with the caller's flags and destination.
  ssize_t real(const void* data, size_t n) const {
    switch (kind) {
      case UplinkKind::Send:
        return ORIG_SEND()(fd, data, n, flags);
      case UplinkKind::Sendto:
        return ORIG_SENDTO()(fd, data, n, flags, dest, destlen);
      case UplinkKind::Write:
        break;
    }
    return ORIG_WRITE()(fd, data, n);
  }
  std::optional<size_t> stage(InterceptorRuntime& runtime, DatagramQueue& queue, const void* data,
                              size_t n) const {
    switch (kind) {
      case UplinkKind::Send:
        return stage_reorder_send(runtime, queue, data, n, flags);
      case UplinkKind::Sendto:
        return stage_reorder_sendto(runtime, queue, data, n, flags, dest, destlen);
      case UplinkKind::Write:
        break;
    }
    return stage_reorder_write(runtime, queue, data, n);
  }
};

// A hook's answer: the return value, and the errno that goes with a failure.
struct Outcome {
  ssize_t result = 0;
  int error = 0;
};

ssize_t release_one(int fd, const PendingDatagram& d) {
  if (d.release_with_write) return ORIG_WRITE()(fd, d.payload.data(), d.payload.size());
  const auto* address = d.address.empty() ? nullptr : reinterpret_cast<const sockaddr*>(d.address.data());
  return ORIG_SENDTO()(fd, d.payload.data(), d.payload.size(), d.flags, address,
                       static_cast<socklen_t>(d.address_len));
}

// Sends held-back data now, oldest first. Data the socket cannot take yet (it is full,
// or took only part) goes back to the front of the queue rather than being lost after
// its sender was told it was sent; other failures lose it.
void release(int fd, DatagramQueue& queue, std::vector<PendingDatagram> datagrams) {
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const size_t size = datagrams[i].payload.size();
    const ssize_t sent = release_one(fd, datagrams[i]);
    const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                                   errno == ENOBUFS);
    if (!full && (sent < 0 || static_cast<size_t>(sent) >= size)) continue;
    const size_t unsent = full ? size : size - static_cast<size_t>(sent);
    std::vector<PendingDatagram> rest(std::make_move_iterator(datagrams.begin() + static_cast<ptrdiff_t>(i)),
                                      std::make_move_iterator(datagrams.end()));
    return_unsent(queue, std::move(rest), unsent);
    return;
  }
}

LayerDecision duplicate_decision(uint64_t copies) {
  if (copies == 0) return Continue{};
  return Duplicate{copies};
}

// The body of a configured send, with the descriptor's uplink queue locked.
Outcome handle_uplink_send(const UplinkCall& call, const Config& config, DatagramQueue& queue) {
  InterceptorRuntime& runtime = global_interceptor_runtime();
  const ChaosEngine& engine = global_fault_osi_engine();
  const int fd = call.fd;

  release(fd, queue, flush_expired_reorder(runtime, queue, config.reorder_max_delay_ns));

  FlowCharge charge{call.len};
  LayerDecision pre = record_replay_evaluate_or_replay(call.sites().pre, [&] {
    return engine.evaluate_stream_pre(fd, config, call.len, 0, &charge);
  });

  // The bytes that go out: the caller's, unless the transform rewrote them (only then is
  // anything copied).
  ReplacementPayload payload;
  if (call.buf != nullptr && call.len > 0) {
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(call.buf), call.len);
    auto [l6, replacement] = engine.evaluate_r7_with_buffer(fd, config, 0, call.len, bytes);
    const LayerDecision& decided = l6;  // a lambda may not capture a structured binding (C++17)
    record_replay_evaluate_or_replay(kSiteUplinkMutation, [&decided] { return decided; });
    payload = std::move(replacement);
  }
  const void* data = payload ? payload->data() : call.buf;
  const size_t n = payload ? payload->size() : call.len;

  const bool reorder = std::holds_alternative<StageReorder>(pre);
  const bool nonblocking = std::holds_alternative<DelayNs>(pre) && is_nonblocking_fd(fd);
  const DirectiveResult directive =
      apply_stream_directive(map_stream_decision(runtime, fd, std::move(pre), nonblocking));

  Outcome out;
  bool staged = false;
  if (directive.handled) {
    out = {directive.value, errno};
  } else if (reorder) {
    const auto held = call.stage(runtime, queue, data, n);
    out.result = static_cast<ssize_t>(held ? *held : call.len);
    release(fd, queue, enforce_reorder_window(queue, config.reorder_window));
    staged = true;
  } else {
    out.result = call.real(data, n);
    out.error = errno;
  }
  engine.settle_flow(charge, out.result > 0 ? static_cast<uint64_t>(out.result) : 0);
  if (out.result <= 0) return out;

  engine.record_stream_bytes(fd, static_cast<uint64_t>(out.result));
  if (!staged) {
    const LayerDecision post = record_replay_evaluate_or_replay(
        call.sites().post, [&call] { return duplicate_decision(call.duplicate_count()); });
    if (const auto* duplicate = std::get_if<Duplicate>(&post)) {
      for (uint64_t i = 0; i < duplicate->count; ++i) call.real(data, static_cast<size_t>(out.result));
    }
  }
  if (auto next = pop_reorder_after_success(queue, staged)) {
    std::vector<PendingDatagram> one;
    one.push_back(std::move(*next));
    release(fd, queue, std::move(one));
  }
  return out;
}

Outcome send_unconfigured(const UplinkCall& call) {
  Outcome out{call.real(call.buf, call.len), errno};
  if (out.result > 0) {
    global_fault_osi_engine().record_stream_bytes(call.fd, static_cast<uint64_t>(out.result));
  }
  return out;
}

Outcome run_uplink(const UplinkCall& call) {
  const std::optional<Config> config = call.config();
  InterceptorRuntime& runtime = global_interceptor_runtime();
  if (config) {
    return with_reorder_pending(runtime, call.fd, [&](DatagramQueue& queue) {
      return handle_uplink_send(call, *config, queue);
    });
  }
  if (!runtime.uplink().maybe_holding(call.fd)) return send_unconfigured(call);
  // The policy went away while data was held: it goes out first, in order, rather than
  // waiting for a fault that no longer comes (or being dropped at close).
  return with_reorder_pending(runtime, call.fd, [&](DatagramQueue& queue) {
    release(call.fd, queue, std::vector<PendingDatagram>(std::make_move_iterator(queue.begin()),
                                                         std::make_move_iterator(queue.end())));
    return send_unconfigured(call);
  });
}

// An entered hook: a ClientHello names its server whatever then happens to the send.
// errno is the real call's or the fault's after a failure, the caller's after a success.
ssize_t uplink_hook(const UplinkCall& call) {
  const int caller_errno = errno;
  observe_tls_sni_from_send_buffer(call.fd, call.buf, call.len);
  const Outcome out = run_uplink(call);
  errno = out.result < 0 ? out.error : caller_errno;
  return out.result;
}

ssize_t send_hook(int fd, const void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SEND()(fd, buf, len, flags);
  initialize();
  return uplink_hook({UplinkKind::Send, fd, buf, len, flags, nullptr, 0});
}

ssize_t sendto_hook(int fd, const void* buf, size_t len, int flags, const struct sockaddr* dest,
                    socklen_t destlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDTO()(fd, buf, len, flags, dest, destlen);
  initialize();
  return uplink_hook({UplinkKind::Sendto, fd, buf, len, flags, dest, destlen});
}

ssize_t write_hook(int fd, const void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_WRITE()(fd, buf, count);
  initialize();
  return uplink_hook({UplinkKind::Write, fd, buf, count, 0, nullptr, 0});
}

}  // namespace
}  // namespace quarvelix

extern "C" {

QX_EXPORT ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return quarvelix::send_hook(fd, buf, len, flags);
}
QX_EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                         const struct sockaddr* dest, socklen_t destlen) {
  return quarvelix::sendto_hook(fd, buf, len, flags, dest, destlen);
}
QX_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  return quarvelix::write_hook(fd, buf, count);
}

}  // extern "C"
