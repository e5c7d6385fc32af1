// Hooks of incoming data: read, recv, recvfrom, readv, recvmsg, recvmmsg, and the fortified
// __read_chk, __recv_chk and __recvfrom_chk. Each adapts its arguments to one RecvCall for
// the core's receive body.
#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/errno_keeper.h"
#include "base/function_ref.h"
#include "base/time_source.h"
#include "config_resolution.h"
#include "exports.h"
#include "frame.h"
#include "real_functions.h"
#include "record_replay.h"
#include "stream_io.h"

namespace quarvelix {
namespace {

// An unconnected datagram socket (a server, a DNS client) has no peer of its own: its
// receive is matched on the source of the datagram it is about to get, peeked without
// taking it (waiting for one as the call itself would). Nothing when none can be peeked;
// `interrupted` when a signal ended the wait, which ends the call as it would the kernel's.
// `own_peer` tells whether the answer is the descriptor's own peer.
std::optional<Endpoint> next_source(int fd, int flags, bool& interrupted, bool& own_peer) {
  const std::optional<Endpoint> peer = peer_cache().endpoint_for_fd(fd);
  own_peer = peer.has_value();
  if (peer || peer_cache().kind_of(fd) != DescriptorKind::Datagram) return peer;
  sockaddr_storage source{};
  socklen_t length = sizeof source;
  char none = 0;
  const int peek = MSG_PEEK | (flags & MSG_DONTWAIT);
  if (ORIG_RECVFROM()(fd, &none, 0, peek, reinterpret_cast<sockaddr*>(&source), &length) < 0) {
    interrupted = errno == EINTR;
    return std::nullopt;
  }
  return endpoint_for_addr_or_fd(fd, reinterpret_cast<const sockaddr*>(&source), length);
}

// The call's configuration, matched on its peer or the source it is about to get; leaves
// the caller's errno alone.
[[gnu::hot]]
CallPolicy policy_for(int fd, int flags, bool& interrupted) {
  ErrnoKeeper keep_errno;
  bool own_peer = false;
  return runtime_config_for_peer(
      fd, [&] { return next_source(fd, flags, interrupted, own_peer); }, &own_peer);
}

[[gnu::hot]]
ssize_t receive_through(const RecvCall& call) {
  bool interrupted = false;
  const CallPolicy policy = policy_for(call.fd, call.flags, interrupted);
  if (interrupted) {
    errno = EINTR;
    return -1;
  }
  if (!policy || passes_when_inert(policy)) {
    return receive_passing(call, policy, send_held_datagram);
  }
  if (evaluated_in_vfork_child(policy)) return call.real();
  return receive_stream(process_stream_world(send_held_datagram), call, policy);
}

[[gnu::hot]]
ssize_t read_body(int fd, void* buf, size_t count, FunctionRef<ssize_t()> real) {
  return receive_through({.fd = fd,
                          .buffer = IoView::buffer(buf, count),
                          .pre_site = kSiteDownlinkPreRead,
                          .real = real});
}

[[gnu::hot]]
ssize_t recv_body(int fd, void* buf, size_t len, int flags, FunctionRef<ssize_t()> real) {
  return receive_through({.fd = fd,
                          .buffer = IoView::buffer(buf, len),
                          .pre_site = kSiteDownlinkPreRecv,
                          .flags = flags,
                          .real = real});
}

ssize_t recvfrom_body(int fd, void* buf, size_t len, int flags, sockaddr* src, socklen_t* srclen,
                      FunctionRef<ssize_t()> real) {
  return receive_through({.fd = fd,
                          .buffer = IoView::buffer(buf, len),
                          .pre_site = kSiteDownlinkPreRecvfrom,
                          .flags = flags,
                          .source = src,
                          .source_len = srclen,
                          .real = real});
}

[[gnu::hot]]
ssize_t read_hook(int fd, void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_READ()(fd, buf, count);
  initialize();
  return read_body(fd, buf, count, [&] { return ORIG_READ()(fd, buf, count); });
}

[[gnu::hot]]
ssize_t recv_hook(int fd, void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_RECV()(fd, buf, len, flags);
  initialize();
  return recv_body(fd, buf, len, flags, [&] { return ORIG_RECV()(fd, buf, len, flags); });
}

ssize_t recvfrom_hook(int fd, void* buf, size_t len, int flags, sockaddr* src,
                      socklen_t* srclen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_RECVFROM()(fd, buf, len, flags, src, srclen);
  initialize();
  return recvfrom_body(fd, buf, len, flags, src, srclen,
                       [&] { return ORIG_RECVFROM()(fd, buf, len, flags, src, srclen); });
}

// The fortified variants keep their check: a request larger than the buffer goes to the
// C library's own, which ends the process.
ssize_t read_chk_hook(int fd, void* buf, size_t count, size_t buflen) noexcept {
  HookScope scope;
  if (!scope.entered() || count > buflen) return ORIG_READ_CHK()(fd, buf, count, buflen);
  initialize();
  return read_body(fd, buf, count, [&] { return ORIG_READ_CHK()(fd, buf, count, buflen); });
}

ssize_t recv_chk_hook(int fd, void* buf, size_t len, size_t buflen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || len > buflen) return ORIG_RECV_CHK()(fd, buf, len, buflen, flags);
  initialize();
  return recv_body(fd, buf, len, flags,
                   [&] { return ORIG_RECV_CHK()(fd, buf, len, buflen, flags); });
}

ssize_t recvfrom_chk_hook(int fd, void* buf, size_t len, size_t buflen, int flags, sockaddr* src,
                          socklen_t* srclen) noexcept {
  HookScope scope;
  if (!scope.entered() || len > buflen) {
    return ORIG_RECVFROM_CHK()(fd, buf, len, buflen, flags, src, srclen);
  }
  initialize();
  return recvfrom_body(fd, buf, len, flags, src, srclen, [&] {
    return ORIG_RECVFROM_CHK()(fd, buf, len, buflen, flags, src, srclen);
  });
}

ssize_t readv_hook(int fd, const iovec* iov, int iovcnt) noexcept {
  HookScope scope;
  const std::optional<IoView> buffer = IoView::vector(iov, iovcnt);
  if (!scope.entered() || !buffer) return ORIG_READV()(fd, iov, iovcnt);
  initialize();
  const auto real = [&] { return ORIG_READV()(fd, iov, iovcnt); };
  return receive_through({.fd = fd, .buffer = *buffer, .pre_site = kSiteDownlinkPreReadv, .real = real});
}

std::optional<IoView> buffer_of(const msghdr* message) {
  if (message == nullptr || message->msg_iovlen > static_cast<size_t>(IOV_MAX)) return std::nullopt;
  return IoView::vector(message->msg_iov, static_cast<int>(message->msg_iovlen));
}

// One message of recvmsg or recvmmsg, as one call.
ssize_t receive_message(int fd, msghdr* message, int flags, const IoView& buffer) {
  const auto real = [&] { return ORIG_RECVMSG()(fd, message, flags); };
  return receive_through({.fd = fd,
                          .buffer = buffer,
                          .pre_site = kSiteDownlinkPreRecvmsg,
                          .flags = flags,
                          .source = static_cast<sockaddr*>(message->msg_name),
                          .source_len = &message->msg_namelen,
                          .message = message,
                          .may_hold = message->msg_controllen == 0,
                          .real = real});
}

ssize_t recvmsg_hook(int fd, msghdr* message, int flags) noexcept {
  HookScope scope;
  const std::optional<IoView> buffer = buffer_of(message);
  if (!scope.entered() || !buffer) return ORIG_RECVMSG()(fd, message, flags);
  initialize();
  return receive_message(fd, message, flags, *buffer);
}

// Each message is one call: received one by one when the descriptor is faulted, with
// the kernel's rules for the rest (MSG_WAITFORONE makes every receive after the first
// non-blocking; the timeout is looked at after each message; a failure after the first
// message ends the call with the count so far).
int recvmmsg_hook(int fd, mmsghdr* messages, unsigned vlen, int flags, timespec* timeout) noexcept {
  HookScope scope;
  if (!scope.entered() || messages == nullptr) {
    return ORIG_RECVMMSG()(fd, messages, vlen, flags, timeout);
  }
  initialize();
  bool interrupted = false;
  const bool faulted = static_cast<bool>(policy_for(fd, flags & ~MSG_WAITFORONE, interrupted));
  if (!faulted && !global_call_runtime().downlink().maybe_holding(fd)) {
    if (interrupted) {
      errno = EINTR;
      return -1;
    }
    return ORIG_RECVMMSG()(fd, messages, vlen, flags, timeout);
  }
  const int caller_errno = errno;
  const uint64_t start = process_time().now_ns();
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
    const std::optional<IoView> buffer = buffer_of(message);
    const ssize_t n = buffer ? receive_message(fd, message, message_flags, *buffer)
                             : ORIG_RECVMSG()(fd, message, message_flags);
    if (n < 0) {
      if (received == 0) return -1;
      break;
    }
    messages[received].msg_len = static_cast<unsigned>(n);
    if (bounded && process_time().now_ns() - start >= limit) {
      ++received;
      break;
    }
  }
  errno = caller_errno;
  return static_cast<int>(received);
}

}  // namespace
}  // namespace quarvelix

extern "C" {

[[gnu::hot]] QX_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  return quarvelix::read_hook(fd, buf, count);
}
[[gnu::hot]] QX_EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return quarvelix::recv_hook(fd, buf, len, flags);
}
[[gnu::hot]] QX_EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* src,
                           socklen_t* srclen) {
  return quarvelix::recvfrom_hook(fd, buf, len, flags, src, srclen);
}
[[gnu::hot]] QX_EXPORT ssize_t readv(int fd, const struct iovec* iov, int iovcnt) {
  return quarvelix::readv_hook(fd, iov, iovcnt);
}
[[gnu::hot]] QX_EXPORT ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  return quarvelix::recvmsg_hook(fd, message, flags);
}
QX_EXPORT int recvmmsg(int fd, struct mmsghdr* messages, unsigned int vlen, int flags,
                       struct timespec* timeout) {
  return quarvelix::recvmmsg_hook(fd, messages, vlen, flags, timeout);
}
QX_EXPORT ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  return quarvelix::read_chk_hook(fd, buf, count, buflen);
}
QX_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags) {
  return quarvelix::recv_chk_hook(fd, buf, len, buflen, flags);
}
QX_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags,
                                 struct sockaddr* src, socklen_t* srclen) {
  return quarvelix::recvfrom_chk_hook(fd, buf, len, buflen, flags, src, srclen);
}

}  // extern "C"
