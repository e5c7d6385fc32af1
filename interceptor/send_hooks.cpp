// Hooks of outgoing stream and datagram data: send, sendto, write.
#include <sys/socket.h>
#include <unistd.h>

#include "exports.h"
#include "frame.h"
#include "lib.h"
#include "real_functions.h"
#include "tls_observation.h"

namespace quarvelix {
namespace {

// A ClientHello names its server whatever then happens to the send.
void observe_outgoing(int fd, const void* buf, size_t len) {
  ErrnoKeeper keep_errno;
  observe_tls_sni_from_send_buffer(fd, buf, len);
}

ssize_t send_hook(int fd, const void* buf, size_t len, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SEND()(fd, buf, len, flags);
  initialize();
  observe_outgoing(fd, buf, len);
  return ORIG_SEND()(fd, buf, len, flags);
}

ssize_t sendto_hook(int fd, const void* buf, size_t len, int flags, const struct sockaddr* dest,
                    socklen_t destlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SENDTO()(fd, buf, len, flags, dest, destlen);
  initialize();
  observe_outgoing(fd, buf, len);
  return ORIG_SENDTO()(fd, buf, len, flags, dest, destlen);
}

ssize_t write_hook(int fd, const void* buf, size_t count) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_WRITE()(fd, buf, count);
  initialize();
  observe_outgoing(fd, buf, count);
  return ORIG_WRITE()(fd, buf, count);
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
