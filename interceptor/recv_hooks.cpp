// Hooks of incoming stream and datagram data: read, recv, recvfrom. One body hands out
// data held back by an earlier call, or decides before the real call whether the receive
// is delayed, failed or reordered, and lets the payload transform rewrite what arrived.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "chaos_engine.h"
#include "exports.h"
#include "frame.h"
#include "interceptor_bridge.h"
#include "lib.h"
#include "real_functions.h"
#include "record_replay.h"
#include "runtime.h"

namespace quarvelix {
namespace {

enum class DownlinkKind { Read, Recv, Recvfrom };

// By DownlinkKind.
constexpr std::string_view kDownlinkPreSites[] = {kSiteDownlinkPreRead, kSiteDownlinkPreRecv,
                                                  kSiteDownlinkPreRecvfrom};

// One intercepted receive: the caller's arguments and what differs between the hooks.
struct DownlinkCall {
  DownlinkKind kind;
  int fd;
  void* buf;
  size_t len;
  int flags;            // 0 for read
  sockaddr* src;        // recvfrom only
  socklen_t* srclen;

  std::string_view pre_site() const { return kDownlinkPreSites[static_cast<size_t>(kind)]; }
  ssize_t real() const {
    switch (kind) {
      case DownlinkKind::Read:
        return ORIG_READ()(fd, buf, len);
      case DownlinkKind::Recv:
        return ORIG_RECV()(fd, buf, len, flags);
      case DownlinkKind::Recvfrom:
        break;
    }
    return ORIG_RECVFROM()(fd, buf, len, flags, src, srclen);
  }
  // The source address travels with held data only for recvfrom.
  socklen_t* address_len() const { return kind == DownlinkKind::Recvfrom ? srclen : nullptr; }
};

struct Outcome {
  ssize_t result = 0;
  int error = 0;
  bool counted = true;  // the bytes came from the network in this call
};

// How a held datagram is handed out on this descriptor: a byte stream keeps what does
// not fit for the next receive, a datagram socket loses it as the kernel would.
HeldDelivery delivery_for(const DownlinkCall& call) {
  const DescriptorKind kind = peer_cache().kind_of(call.fd);
  const bool byte_stream = kind == DescriptorKind::Stream || kind == DescriptorKind::NotSocket;
  return HeldDelivery{(call.flags & MSG_PEEK) != 0, byte_stream};
}

ssize_t deliver(const DownlinkCall& call, DatagramQueue& queue) {
  return deliver_held(queue, call.buf, call.len, delivery_for(call), call.src, call.address_len());
}

std::optional<PendingDatagram> snapshot(const DownlinkCall& call, ssize_t n,
                                        socklen_t address_capacity) {
  InterceptorRuntime& runtime = global_interceptor_runtime();
  if (call.kind == DownlinkKind::Recvfrom) {
    return snapshot_recvfrom_datagram(runtime, call.buf, n, call.len, call.flags, call.src,
                                      call.srclen, address_capacity);
  }
  return snapshot_recv_datagram(runtime, call.buf, n, call.len, call.flags);
}

// The bytes this receive is expected to move, for the bandwidth limit: what is already
// waiting, up to the caller's length. A program that reads small replies into large
// buffers is charged for the replies; a blocking receive with nothing waiting is charged
// afterwards for what it got.
uint64_t expected_bytes(const DownlinkCall& call, const Config& config) {
  const uint64_t rate =
      config.downlink_bandwidth_bps != 0 ? config.downlink_bandwidth_bps : config.bandwidth_bps;
  if (rate == 0) return call.len;
  int waiting = 0;
  if (ioctl(call.fd, FIONREAD, &waiting) != 0 || waiting < 0) return call.len;
  return std::min<uint64_t>(call.len, static_cast<uint64_t>(waiting));
}

// Puts the rewritten bytes into the caller's buffer. What does not fit stays for the next
// receive on a byte stream (the peer's bytes are in it); a datagram is cut.
ssize_t deliver_rewrite(const DownlinkCall& call, const std::vector<uint8_t>& replacement,
                        DatagramQueue& queue) {
  const size_t fits = std::min(replacement.size(), call.len);
  if (fits != 0) std::memcpy(call.buf, replacement.data(), fits);
  if (delivery_for(call).keep_rest) {
    hold_rest(global_interceptor_runtime(), queue, replacement.data() + fits,
              replacement.size() - fits);
  }
  return static_cast<ssize_t>(fits);
}

// The body of a configured receive, with the descriptor's downlink queue locked.
Outcome handle_downlink_recv(const DownlinkCall& call, const Config& config,
                             DatagramQueue& queue) {
  InterceptorRuntime& runtime = global_interceptor_runtime();
  const ChaosEngine& engine = global_fault_osi_engine();
  const int fd = call.fd;

  // Held data goes first, as it was received: no decision, no rewrite.
  if (!queue.empty()) return {deliver(call, queue), 0, false};

  FlowCharge charge{expected_bytes(call, config)};
  LayerDecision pre = record_replay_evaluate_or_replay(call.pre_site(), [&] {
    return engine.evaluate_stream_pre(fd, config, call.len, 1, &charge);
  });
  const bool reorder = std::holds_alternative<StageReorder>(pre);
  const bool nonblocking = (reorder || std::holds_alternative<DelayNs>(pre)) && is_nonblocking_fd(fd);
  const DirectiveResult directive =
      apply_stream_directive(map_stream_decision(runtime, fd, std::move(pre), nonblocking));
  if (directive.handled) {
    engine.settle_flow(charge, 0);
    return {directive.value, errno, true};
  }

  const socklen_t address_capacity = call.srclen != nullptr ? *call.srclen : 0;
  Outcome out{call.real(), errno, true};
  uint64_t moved = out.result > 0 ? static_cast<uint64_t>(out.result) : 0;
  if (reorder && out.result > 0) {
    // What arrived first is held back for the next receive.
    if (auto held = snapshot(call, out.result, address_capacity)) queue.push_back(std::move(*held));
    if (nonblocking) {
      engine.settle_flow(charge, moved);
      return {-1, EAGAIN, true};
    }
    if (call.srclen != nullptr) *call.srclen = address_capacity;
    out = {call.real(), errno, true};
    if (out.result > 0) moved += static_cast<uint64_t>(out.result);
    // Nothing came after it: it is handed out at once.
    if (out.result <= 0 && !queue.empty()) out = {deliver(call, queue), 0, true};
  }
  engine.settle_flow(charge, moved);
  if (out.result <= 0) return out;

  const size_t received = std::min(static_cast<size_t>(out.result), call.len);
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(call.buf), received);
  const auto [l6, replacement] =
      engine.evaluate_r7_with_buffer(fd, config, 1, static_cast<uint64_t>(out.result), bytes);
  const LayerDecision& decided = l6;  // a lambda may not capture a structured binding (C++17)
  record_replay_evaluate_or_replay(kSiteDownlinkMutation, [&decided] { return decided; });
  if (replacement) out.result = deliver_rewrite(call, *replacement, queue);
  return out;
}

Outcome run_downlink(const DownlinkCall& call) {
  const std::optional<Config> config = runtime_config_for_fd(call.fd);
  InterceptorRuntime& runtime = global_interceptor_runtime();
  if (config) {
    return with_reorder_pending_recv(runtime, call.fd, [&](DatagramQueue& queue) {
      return handle_downlink_recv(call, *config, queue);
    });
  }
  if (!runtime.downlink().maybe_holding(call.fd)) return {call.real(), errno, true};
  // The policy went away while data was held: it is handed out all the same, or a
  // program waiting for it would wait for ever.
  return with_reorder_pending_recv(runtime, call.fd, [&](DatagramQueue& queue) -> Outcome {
    if (!queue.empty()) return {deliver(call, queue), 0, false};
    return {call.real(), errno, true};
  });
}

// An entered hook. errno is the real call's or the fault's after a failure, the caller's
// after a success; bytes handed out from the held queue were counted when they arrived.
ssize_t downlink_hook(const DownlinkCall& call) {
  const int caller_errno = errno;
  const Outcome out = run_downlink(call);
  if (out.counted && out.result > 0) {
    global_fault_osi_engine().record_stream_bytes(call.fd, static_cast<uint64_t>(out.result));
  }
  errno = out.result < 0 ? out.error : caller_errno;
  return out.result;
}

ssize_t recv_hook(int fd, void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_RECV()(fd, buf, len, flags);
  initialize();
  return downlink_hook({DownlinkKind::Recv, fd, buf, len, flags, nullptr, nullptr});
}

ssize_t recvfrom_hook(int fd, void* buf, size_t len, int flags, struct sockaddr* src,
                      socklen_t* srclen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_RECVFROM()(fd, buf, len, flags, src, srclen);
  initialize();
  return downlink_hook({DownlinkKind::Recvfrom, fd, buf, len, flags, src, srclen});
}

ssize_t read_hook(int fd, void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_READ()(fd, buf, count);
  initialize();
  return downlink_hook({DownlinkKind::Read, fd, buf, count, 0, nullptr, nullptr});
}

}  // namespace
}  // namespace quarvelix

extern "C" {

QX_EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return quarvelix::recv_hook(fd, buf, len, flags);
}
QX_EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* src,
                           socklen_t* srclen) {
  return quarvelix::recvfrom_hook(fd, buf, len, flags, src, srclen);
}
QX_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  return quarvelix::read_hook(fd, buf, count);
}

}  // extern "C"
