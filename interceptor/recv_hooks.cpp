// Hooks of incoming data: read, recv, recvfrom, readv, recvmsg, recvmmsg, and the fortified
// __read_chk, __recv_chk and __recvfrom_chk. Each adapts its arguments to one RecvCall (or
// hands a message over) for the core's receive body.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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
