// Hooks of incoming stream and datagram data: read, recv, recvfrom.
#include <sys/socket.h>
#include <unistd.h>

#include "exports.h"
#include "frame.h"
#include "real_functions.h"

namespace quarvelix {
namespace {

ssize_t recv_hook(int fd, void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_RECV()(fd, buf, len, flags);
  initialize();
  return ORIG_RECV()(fd, buf, len, flags);
}

ssize_t recvfrom_hook(int fd, void* buf, size_t len, int flags, struct sockaddr* src,
                      socklen_t* srclen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_RECVFROM()(fd, buf, len, flags, src, srclen);
  initialize();
  return ORIG_RECVFROM()(fd, buf, len, flags, src, srclen);
}

ssize_t read_hook(int fd, void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_READ()(fd, buf, count);
  initialize();
  return ORIG_READ()(fd, buf, count);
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
