// Hooks of the descriptor lifecycle: socket, connect, accept, accept4, close, dup,
// dup2, dup3.
#include <sys/socket.h>
#include <unistd.h>

#include "exports.h"
#include "frame.h"
#include "real_functions.h"

namespace quarvelix {
namespace {

int socket_hook(int domain, int type, int protocol) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SOCKET()(domain, type, protocol);
  initialize();
  return ORIG_SOCKET()(domain, type, protocol);
}

int connect_hook(int fd, const struct sockaddr* addr, socklen_t addrlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_CONNECT()(fd, addr, addrlen);
  initialize();
  return ORIG_CONNECT()(fd, addr, addrlen);
}

int accept_hook(int fd, struct sockaddr* addr, socklen_t* addrlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_ACCEPT()(fd, addr, addrlen);
  initialize();
  return ORIG_ACCEPT()(fd, addr, addrlen);
}

int accept4_hook(int fd, struct sockaddr* addr, socklen_t* addrlen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_ACCEPT4()(fd, addr, addrlen, flags);
  initialize();
  return ORIG_ACCEPT4()(fd, addr, addrlen, flags);
}

int close_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_CLOSE()(fd);
  initialize();
  return ORIG_CLOSE()(fd);
}

int dup_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_DUP()(fd);
  initialize();
  return ORIG_DUP()(fd);
}

int dup2_hook(int oldfd, int newfd) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_DUP2()(oldfd, newfd);
  initialize();
  return ORIG_DUP2()(oldfd, newfd);
}

int dup3_hook(int oldfd, int newfd, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_DUP3()(oldfd, newfd, flags);
  initialize();
  return ORIG_DUP3()(oldfd, newfd, flags);
}

}  // namespace
}  // namespace quarvelix

extern "C" {

QX_EXPORT int socket(int domain, int type, int protocol) __THROW {
  return quarvelix::socket_hook(domain, type, protocol);
}
QX_EXPORT int connect(int fd, const struct sockaddr* addr, socklen_t addrlen) {
  return quarvelix::connect_hook(fd, addr, addrlen);
}
QX_EXPORT int accept(int fd, struct sockaddr* addr, socklen_t* addrlen) {
  return quarvelix::accept_hook(fd, addr, addrlen);
}
QX_EXPORT int accept4(int fd, struct sockaddr* addr, socklen_t* addrlen, int flags) {
  return quarvelix::accept4_hook(fd, addr, addrlen, flags);
}
QX_EXPORT int close(int fd) { return quarvelix::close_hook(fd); }
QX_EXPORT int dup(int fd) __THROW { return quarvelix::dup_hook(fd); }
QX_EXPORT int dup2(int oldfd, int newfd) __THROW { return quarvelix::dup2_hook(oldfd, newfd); }
QX_EXPORT int dup3(int oldfd, int newfd, int flags) __THROW {
  return quarvelix::dup3_hook(oldfd, newfd, flags);
}

}  // extern "C"
