// Hooks of the descriptor lifecycle: socket, connect, accept, accept4, close, dup,
// dup2, dup3, and the other ways to close descriptors (fclose, close_range, closefrom).
// Each keeps the library's descriptor table in step with the kernel's with one call;
// only connect makes a fault decision. shutdown sends held data first; getsockopt reports a non-blocking connect's
// outcome where the library carries it out.
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/errno_keeper.h"
#include "bindings.h"
#include "call_runtime.h"
#include "config_resolution.h"
#include "connect_io.h"
#include "descriptor_table.h"
#include "exports.h"
#include "frame.h"
#include "observed_names.h"
#include "process.h"
#include "real_functions.h"
#include "socket_runtime.h"

namespace quarvelix {
namespace {

// The configuration of a connect on fd, or nothing when none applies. The thread that
// connects a descriptor owns it from now on, whatever the decision, and the descriptor
// keeps the host name its peer's address was resolved for. Only a stream socket's connect
// goes anywhere: a datagram socket's only sets its peer (the kernel never times it out or
// refuses it), so it gets no connect fault.
CallPolicy connect_config(int fd, const sockaddr* addr, socklen_t addrlen) {
  ErrnoKeeper keep_errno;
  bind_fd_to_current_thread(fd);
  attach_hostname_for_fd(fd, addr, addrlen);
  if (process().peer_cache().kind_of(fd) != DescriptorKind::Stream) return {};
  return runtime_config_for_addr_or_fd(fd, addr, addrlen);
}

// A new socket: whatever its number meant before is forgotten, in case it was closed
// where the library did not see it (a vfork child, close_range in a raw system call, a
// library's own syscall), and the calling thread owns it.
int socket_hook(int domain, int type, int protocol) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_SOCKET()(domain, type, protocol);
  initialize();
  const int fd = ORIG_SOCKET()(domain, type, protocol);
  if (fd >= 0) {
    ErrnoKeeper keep_errno;
    process().descriptors().forget(fd, LifeEnd::NewSocket);
  }
  return fd;
}

bool connected(int fd) {
  ErrnoKeeper keep_errno;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// The real connection of a connect the faults failed is made meanwhile: it is shut, so
// that the program's calls on it fail as on a socket that never connected.
void abandon(int fd) {
  ErrnoKeeper keep_errno;
  ORIG_SHUTDOWN()(fd, SHUT_RDWR);
}

int connect_hook(int fd, const struct sockaddr* addr, socklen_t addrlen) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_CONNECT()(fd, addr, addrlen);
  initialize();
  const auto real = [&] {
    const int result = ORIG_CONNECT()(fd, addr, addrlen);
    ErrnoKeeper keep_errno;
    process().peer_cache().forget_peer(fd);  // learnt again once the connection is up
    return result;
  };
  if (const std::optional<int> error =
          connect_again(global_call_runtime().waits(), process_time(), fd, [fd] { abandon(fd); })) {
    errno = *error;
    return -1;
  }
  if (const CallPolicy policy = connect_config(fd, addr, addrlen)) {
    const ConnectWorld world = process_connect_world();
    // A non-blocking socket's connect repeated once it is connected only asks the kernel
    // (0 once, EISCONN after), as a program that calls connect again to learn its end
    // expects: nothing goes out, so nothing is faulted. A blocking socket's is decided as
    // any connect.
    if (world.nonblocking != nullptr && world.nonblocking(fd) && connected(fd)) return real();
    return connect_with_faults(world, fd, *policy.config, real);
  }
  return real();
}

// A shutdown for writing sends what is held back from the descriptor's sends first: the
// peer gets every byte before the end of the stream.
int shutdown_hook(int fd, int how) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child() || how == SHUT_RD) return ORIG_SHUTDOWN()(fd, how);
  initialize();
  global_call_runtime().release_all_sends(fd);
  return ORIG_SHUTDOWN()(fd, how);
}

// SO_ERROR of a descriptor whose non-blocking connect the library carries out reports
// that connect's outcome; everything else is the kernel's.
int getsockopt_hook(int fd, int level, int name, void* value, socklen_t* length) noexcept {
  HookScope scope;
  const int result = ORIG_GETSOCKOPT()(fd, level, name, value, length);
  if (!scope.entered() || in_vfork_child() || result != 0 || level != SOL_SOCKET ||
      name != SO_ERROR || value == nullptr || length == nullptr || *length < sizeof(int)) {
    return result;
  }
  initialize();
  int error = 0;
  std::memcpy(&error, value, sizeof error);
  error = connect_outcome(global_call_runtime().waits(), process_time(), fd, error,
                          [fd] { abandon(fd); });
  std::memcpy(value, &error, sizeof error);
  return result;
}

// accept, accept4, dup, dup2 and dup3: the new number names what the source names, and
// belongs where the source belongs (an accepted connection to whoever owns the listening
// descriptor). A number cloned onto itself, or a failed call, changes nothing.
int clone_of(int source, int result) {
  if (result >= 0) {
    ErrnoKeeper keep_errno;
    process().descriptors().clone(source, result);
  }
  return result;
}

int accept_hook(int fd, struct sockaddr* addr, socklen_t* addrlen) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_ACCEPT()(fd, addr, addrlen);
  initialize();
  return clone_of(fd, ORIG_ACCEPT()(fd, addr, addrlen));
}

int accept4_hook(int fd, struct sockaddr* addr, socklen_t* addrlen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_ACCEPT4()(fd, addr, addrlen, flags);
  initialize();
  return clone_of(fd, ORIG_ACCEPT4()(fd, addr, addrlen, flags));
}

int dup_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_DUP()(fd);
  initialize();
  return clone_of(fd, ORIG_DUP()(fd));
}

// dup2 and dup3 close newfd first: what is held back from its sends must go out while the
// number still names its socket (the table learns of the clone only after the call).
void closing_over(int oldfd, int newfd) {
  if (oldfd != newfd) global_call_runtime().release_all_sends(newfd);
}

int dup2_hook(int oldfd, int newfd) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_DUP2()(oldfd, newfd);
  initialize();
  closing_over(oldfd, newfd);
  return clone_of(oldfd, ORIG_DUP2()(oldfd, newfd));
}

int dup3_hook(int oldfd, int newfd, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_DUP3()(oldfd, newfd, flags);
  initialize();
  closing_over(oldfd, newfd);
  return clone_of(oldfd, ORIG_DUP3()(oldfd, newfd, flags));
}

int close_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_CLOSE()(fd);
  initialize();
  {
    // Dropped first and for good, even if the real close then fails.
    ErrnoKeeper keep_errno;
    process().descriptors().forget(fd);
  }
  return ORIG_CLOSE()(fd);
}

// A stream's descriptor is closed by the C library without passing through close.
int fclose_hook(FILE* stream) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_FCLOSE()(stream);
  initialize();
  if (stream != nullptr) {
    ErrnoKeeper keep_errno;
    process().descriptors().forget(fileno(stream));
  }
  return ORIG_FCLOSE()(stream);
}

int close_range_hook(unsigned first, unsigned last, int flags) noexcept {
  close_range_fn real = ORIG_CLOSE_RANGE();
  HookScope scope;
  if (real == nullptr) return answer_missing();
  if (!scope.entered() || in_vfork_child()) return real(first, last, flags);
  initialize();
  // As close: state goes first. Descriptors only marked close-on-exec stay open here.
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
    ErrnoKeeper keep_errno;
    process().descriptors().forget_range(first, last);
  }
  return real(first, last, flags);
}

void closefrom_hook(int lowfd) noexcept {
  closefrom_fn real = ORIG_CLOSEFROM();
  HookScope scope;
  if (real == nullptr) return;
  if (!scope.entered() || in_vfork_child()) return real(lowfd);
  initialize();
  {
    ErrnoKeeper keep_errno;
    process().descriptors().forget_range(static_cast<unsigned>(std::max(lowfd, 0)), ~0u);
  }
  real(lowfd);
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
QX_EXPORT int shutdown(int fd, int how) __THROW { return quarvelix::shutdown_hook(fd, how); }
QX_EXPORT int getsockopt(int fd, int level, int name, void* value, socklen_t* length) __THROW {
  return quarvelix::getsockopt_hook(fd, level, name, value, length);
}
QX_EXPORT int accept(int fd, struct sockaddr* addr, socklen_t* addrlen) {
  return quarvelix::accept_hook(fd, addr, addrlen);
}
QX_EXPORT int accept4(int fd, struct sockaddr* addr, socklen_t* addrlen, int flags) {
  return quarvelix::accept4_hook(fd, addr, addrlen, flags);
}
QX_EXPORT int close(int fd) { return quarvelix::close_hook(fd); }
QX_EXPORT int fclose(FILE* stream) { return quarvelix::fclose_hook(stream); }
QX_EXPORT int close_range(unsigned first, unsigned last, int flags) __THROW {
  return quarvelix::close_range_hook(first, last, flags);
}
QX_EXPORT void closefrom(int lowfd) __THROW { quarvelix::closefrom_hook(lowfd); }
QX_EXPORT int dup(int fd) __THROW { return quarvelix::dup_hook(fd); }
QX_EXPORT int dup2(int oldfd, int newfd) __THROW { return quarvelix::dup2_hook(oldfd, newfd); }
QX_EXPORT int dup3(int oldfd, int newfd, int flags) __THROW {
  return quarvelix::dup3_hook(oldfd, newfd, flags);
}

}  // extern "C"
