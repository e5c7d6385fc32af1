// Hooks of the descriptor lifecycle: socket, connect, accept, accept4, close, dup,
// dup2, dup3, and the other ways to close descriptors (fclose, close_range, closefrom).
// They keep every per-descriptor state in step with the kernel's descriptor table; only
// connect makes a fault decision.
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <optional>
#include <utility>

#include "base/errno_keeper.h"
#include "chaos_engine.h"
#include "connect_io.h"
#include "exports.h"
#include "frame.h"
#include "interceptor_bridge.h"
#include "lib.h"
#include "process.h"
#include "readiness.h"
#include "real_functions.h"
#include "record_replay.h"
#include "runtime.h"
#include "tls_objects.h"

namespace quarvelix {
namespace {

// Whatever a descriptor number meant to the engine and the runtime is forgotten; held
// data goes unsent. What the peer cache knew of the number goes too.
void forget_engine_and_runtime_state(int fd) {
  process().engine().clear_fd_state(fd);
  process().runtime().clear_fd_state(fd);
  process().epoll_watches().forget(fd);
  process().peer_cache().forget(fd);
}

// A descriptor that is about to be closed: all its state goes first, and for good.
void forget_descriptor(int fd) {
  forget_engine_and_runtime_state(fd);
  process().tls_objects().forget_descriptor(fd);
  clear_fd_binding(fd);
}

// The configuration of a connect on fd, or nothing when none applies. The thread that
// connects a descriptor owns it from now on, whatever the decision, and the descriptor
// keeps the host name its peer's address was resolved for. Only a stream socket's connect
// goes anywhere: a datagram socket's only sets its peer (the kernel never times it out or
// refuses it), so it gets no connect fault.
std::optional<Config> connect_config(int fd, const sockaddr* addr, socklen_t addrlen) {
  ErrnoKeeper keep_errno;
  bind_fd_to_current_thread(fd);
  attach_hostname_for_fd(fd, addr, addrlen);
  if (peer_cache().kind_of(fd) != DescriptorKind::Stream) return std::nullopt;
  return runtime_config_for_addr_or_fd(fd, addr, addrlen);
}

// A descriptor made anew (socket, accept, dup): whatever its number meant before is
// forgotten, in case it was closed where the library did not see it (a vfork child,
// close_range in a raw system call, a library's own syscall).
void forget_previous_life(int fd) {
  forget_engine_and_runtime_state(fd);
  clear_observed_semantic_for_fd(fd);
}

int socket_hook(int domain, int type, int protocol) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_SOCKET()(domain, type, protocol);
  initialize();
  const int fd = ORIG_SOCKET()(domain, type, protocol);
  if (fd >= 0) {
    ErrnoKeeper keep_errno;
    forget_previous_life(fd);
    bind_fd_to_current_thread(fd);
  }
  return fd;
}

int connect_hook(int fd, const struct sockaddr* addr, socklen_t addrlen) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_CONNECT()(fd, addr, addrlen);
  initialize();
  if (const std::optional<Config> config = connect_config(fd, addr, addrlen)) {
    // A failure sets errno and skips the real call; a delay has been slept on return.
    const DirectiveResult outcome = connect_faults(process_connect_world(), fd, *config);
    if (outcome.handled) return outcome.value;
  }
  const int result = ORIG_CONNECT()(fd, addr, addrlen);
  ErrnoKeeper keep_errno;
  peer_cache().forget_peer(fd);  // learnt again once the connection is up
  return result;
}

// accept, accept4 and dup: a new descriptor that belongs where its source belongs.
int inherit_from(int source, int result) {
  if (result >= 0) {
    ErrnoKeeper keep_errno;
    forget_previous_life(result);
    clone_fd_binding(source, result);
  }
  return result;
}

int accept_hook(int fd, struct sockaddr* addr, socklen_t* addrlen) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_ACCEPT()(fd, addr, addrlen);
  initialize();
  // An accepted connection belongs to whoever owns the listening descriptor.
  return inherit_from(fd, ORIG_ACCEPT()(fd, addr, addrlen));
}

int accept4_hook(int fd, struct sockaddr* addr, socklen_t* addrlen, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_ACCEPT4()(fd, addr, addrlen, flags);
  initialize();
  return inherit_from(fd, ORIG_ACCEPT4()(fd, addr, addrlen, flags));
}

int dup_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_DUP()(fd);
  initialize();
  return inherit_from(fd, ORIG_DUP()(fd));
}

// dup2 and dup3: the target number first forgets what it meant, unless it is the source
// itself; then it takes the source's binding and observed names. The TLS objects tied to
// the target number are left as they are.
int replace_descriptor(int oldfd, int result) {
  if (result >= 0) {
    ErrnoKeeper keep_errno;
    if (result != oldfd) forget_engine_and_runtime_state(result);
    clone_fd_binding(oldfd, result);
  }
  return result;
}

int dup2_hook(int oldfd, int newfd) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_DUP2()(oldfd, newfd);
  initialize();
  return replace_descriptor(oldfd, ORIG_DUP2()(oldfd, newfd));
}

int dup3_hook(int oldfd, int newfd, int flags) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_DUP3()(oldfd, newfd, flags);
  initialize();
  return replace_descriptor(oldfd, ORIG_DUP3()(oldfd, newfd, flags));
}

int close_hook(int fd) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_CLOSE()(fd);
  initialize();
  {
    // Dropped first and for good, even if the real close then fails.
    ErrnoKeeper keep_errno;
    forget_descriptor(fd);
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
    const int fd = fileno(stream);
    if (fd >= 0) forget_descriptor(fd);
  }
  return ORIG_FCLOSE()(stream);
}

// Every number of first..last that can be open (up to the process's descriptor limit,
// however wide the range). The region's records are written only for bound numbers, so
// that closing every descriptor does not touch every page of the region.
void forget_range(unsigned first, unsigned last) {
  const long open_max = sysconf(_SC_OPEN_MAX);
  const unsigned limit = open_max > 0 && open_max <= INT32_MAX ? static_cast<unsigned>(open_max) - 1
                                                               : static_cast<unsigned>(INT32_MAX);
  last = std::min(last, limit);
  for (unsigned n = first; n <= last; ++n) {
    const int fd = static_cast<int>(n);
    forget_engine_and_runtime_state(fd);
    process().tls_objects().forget_descriptor(fd);
    if (fd_bound(fd)) {
      clear_fd_binding(fd);
    } else {
      clear_observed_semantic_for_fd(fd);
    }
    if (n == last) break;
  }
}

int close_range_hook(unsigned first, unsigned last, int flags) noexcept {
  close_range_fn real = ORIG_CLOSE_RANGE();
  HookScope scope;
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (!scope.entered() || in_vfork_child()) return real(first, last, flags);
  initialize();
  // As close: state goes first. Descriptors only marked close-on-exec stay open here.
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
    ErrnoKeeper keep_errno;
    forget_range(first, last);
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
    forget_range(static_cast<unsigned>(std::max(lowfd, 0)), ~0u);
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
