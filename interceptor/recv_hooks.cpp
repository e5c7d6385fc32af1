// Hooks of incoming data: read, recv, recvfrom, readv, recvmsg, recvmmsg, and the fortified
// __read_chk, __recv_chk and __recvfrom_chk. Each adapts its arguments to one RecvCall (or
// hands a message over) for the core's receive body.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/function_ref.h"
#include "exports.h"
#include "frame.h"
#include "real_functions.h"
#include "record_replay.h"
#include "stream_io.h"
#include "worlds.h"

namespace quarvelix {
namespace {

// The core's receive body, with the process's world.
[[gnu::hot]]
ssize_t receive_through(const RecvCall& call) { return receive_stream(hook_stream_world(), call); }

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

ssize_t recvmsg_hook(int fd, msghdr* message, int flags) noexcept {
  HookScope scope;
  const std::optional<IoView> buffer =
      message != nullptr ? IoView::message(*message) : std::nullopt;
  if (!scope.entered() || !buffer) return ORIG_RECVMSG()(fd, message, flags);
  initialize();
  return receive_message(hook_stream_world(), fd, message, *buffer, flags, ORIG_RECVMSG());
}

int recvmmsg_hook(int fd, mmsghdr* messages, unsigned vlen, int flags, timespec* timeout) noexcept {
  HookScope scope;
  if (!scope.entered() || messages == nullptr) {
    return ORIG_RECVMMSG()(fd, messages, vlen, flags, timeout);
  }
  initialize();
  return receive_messages(hook_stream_world(), fd, messages, vlen, flags, timeout, ORIG_RECVMSG(),
                          ORIG_RECVMMSG());
}

#if defined(__i386__)
// The 64-bit-time variants: the same bodies, the real calls to the variants (whose
// receives keep 64-bit timestamps in their control data).
ssize_t recvmsg64_hook(int fd, msghdr* message, int flags) noexcept {
  const __recvmsg64_fn real = ORIG_RECVMSG64();
  if (real == nullptr) return answer_missing();  // a C library before 2.34
  HookScope scope;
  const std::optional<IoView> buffer =
      message != nullptr ? IoView::message(*message) : std::nullopt;
  if (!scope.entered() || !buffer) return real(fd, message, flags);
  initialize();
  return receive_message(hook_stream_world(), fd, message, *buffer, flags, real);
}

// recvmmsg's body counts its timeout in a 32-bit timespec; the real variant is handed
// the 64-bit one and its remaining time comes back.
Timespec64 widen(const timespec& ts) {
  return Timespec64{.tv_sec = ts.tv_sec, .tv_nsec = static_cast<int32_t>(ts.tv_nsec), .padding = 0};
}

int real_recvmmsg64(int fd, mmsghdr* messages, unsigned vlen, int flags, timespec* timeout) {
  if (timeout == nullptr) return ORIG_RECVMMSG64()(fd, messages, vlen, flags, nullptr);
  Timespec64 wide = widen(*timeout);
  const int received = ORIG_RECVMMSG64()(fd, messages, vlen, flags, &wide);
  timeout->tv_sec = static_cast<time_t>(wide.tv_sec);
  timeout->tv_nsec = wide.tv_nsec;
  return received;
}

int recvmmsg64_hook(int fd, mmsghdr* messages, unsigned vlen, int flags,
                    Timespec64* timeout) noexcept {
  const __recvmmsg64_fn real = ORIG_RECVMMSG64();
  if (real == nullptr) return answer_missing();  // a C library before 2.34
  HookScope scope;
  // A timeout beyond a 32-bit second count (68 years) goes to the kernel as it is.
  const bool narrow =
      timeout == nullptr || (timeout->tv_sec >= INT32_MIN && timeout->tv_sec <= INT32_MAX);
  if (!scope.entered() || messages == nullptr || !narrow) {
    return real(fd, messages, vlen, flags, timeout);
  }
  initialize();
  timespec narrowed{};
  if (timeout != nullptr) {
    narrowed.tv_sec = static_cast<time_t>(timeout->tv_sec);
    narrowed.tv_nsec = timeout->tv_nsec;
  }
  const int received =
      receive_messages(hook_stream_world(), fd, messages, vlen, flags,
                       timeout != nullptr ? &narrowed : nullptr, ORIG_RECVMSG64(), real_recvmmsg64);
  if (timeout != nullptr) *timeout = widen(narrowed);
  return received;
}
#endif  // __i386__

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

#if defined(__i386__)
QX_EXPORT ssize_t __recvmsg64(int fd, struct msghdr* message, int flags) {
  return quarvelix::recvmsg64_hook(fd, message, flags);
}
QX_EXPORT int __recvmmsg64(int fd, struct mmsghdr* messages, unsigned int vlen, int flags,
                           quarvelix::Timespec64* timeout) {
  return quarvelix::recvmmsg64_hook(fd, messages, vlen, flags, timeout);
}
#endif

}  // extern "C"
