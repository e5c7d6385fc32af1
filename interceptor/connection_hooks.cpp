// Hooks of the descriptor lifecycle: socket, connect, accept, accept4, close, dup,
// dup2, dup3.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "exports.h"
#include "frame.h"
#include "interceptor_bridge.h"
#include "real_functions.h"

namespace quarvelix {
namespace {

// Runs descriptor bookkeeping without changing the errno the caller will see.
template <class Work>
void keeping_errno(Work&& work) {
  const int saved_errno = errno;
  work();
  errno = saved_errno;
}

int socket_hook(int domain, int type, int protocol) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SOCKET()(domain, type, protocol);
  initialize();
  const int fd = ORIG_SOCKET()(domain, type, protocol);
  if (fd >= 0) keeping_errno([fd] { bind_fd_to_current_thread(fd); });
  return fd;
}

int connect_hook(int fd, const struct sockaddr* addr, socklen_t addrlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_CONNECT()(fd, addr, addrlen);
  initialize();
  // The thread that connects a descriptor owns it from now on.
  keeping_errno([fd] { bind_fd_to_current_thread(fd); });
  return ORIG_CONNECT()(fd, addr, addrlen);
}

int accept_hook(int fd, struct sockaddr* addr, socklen_t* addrlen) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_ACCEPT()(fd, addr, addrlen);
  initialize();
  const int accepted = ORIG_ACCEPT()(fd, addr, addrlen);
  // An accepted connection belongs to whoever owns the listening descriptor.
  if (accepted >= 0) keeping_errno([fd, accepted] { clone_fd_binding(fd, accepted); });
  return accepted;
}

int accept4_hook(int fd, struct sockaddr* addr, socklen_t* addrlen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_ACCEPT4()(fd, addr, addrlen, flags);
  initialize();
  const int accepted = ORIG_ACCEPT4()(fd, addr, addrlen, flags);
  if (accepted >= 0) keeping_errno([fd, accepted] { clone_fd_binding(fd, accepted); });
  return accepted;
}

int close_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_CLOSE()(fd);
  initialize();
  // Dropped first and for good, even if the real close then fails.
  keeping_errno([fd] { clear_fd_binding(fd); });
  return ORIG_CLOSE()(fd);
}

int dup_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_DUP()(fd);
  initialize();
  const int copy = ORIG_DUP()(fd);
  if (copy >= 0) keeping_errno([fd, copy] { clone_fd_binding(fd, copy); });
  return copy;
}

int dup2_hook(int oldfd, int newfd) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_DUP2()(oldfd, newfd);
  initialize();
  const int result = ORIG_DUP2()(oldfd, newfd);
  if (result >= 0) keeping_errno([oldfd, result] { clone_fd_binding(oldfd, result); });
  return result;
}

int dup3_hook(int oldfd, int newfd, int flags) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_DUP3()(oldfd, newfd, flags);
  initialize();
  const int result = ORIG_DUP3()(oldfd, newfd, flags);
  if (result >= 0) keeping_errno([oldfd, result] { clone_fd_binding(oldfd, result); });
  return result;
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
