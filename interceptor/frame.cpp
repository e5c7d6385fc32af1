// Re-entrancy guard and start-up of the preloaded library.
#include "frame.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib.h"
#include "process.h"
#include "real_functions.h"
#include "record_replay.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

// Per thread: false outside the library, true inside a hook's work. Every intercepted
// call reads and writes it twice, so it is a static thread-local (one instruction with
// the initial-exec model: the library is loaded at start-up) rather than a
// thread-specific-data key, whose get and set cost more than the rest of a
// pass-through call. Nothing to release when a thread ends.
thread_local bool RECURSION_GUARD __attribute__((tls_model("initial-exec"))) = false;

std::atomic<bool> INITIALIZED{false};

// The process the library's state belongs to: recorded by the first look, renewed in the
// child of a fork. A vfork child shares this memory and sees its parent's id here.
std::atomic<pid_t> LIBRARY_PID{0};

}  // namespace

[[gnu::hot]]
bool enter_hook() {
  if (RECURSION_GUARD) return false;
  RECURSION_GUARD = true;
  return true;
}

void leave_hook() { RECURSION_GUARD = false; }

// The one fork child handler: the process object's parts first, then the frame's own (the
// order is documented with Process::renew_after_fork).
void renew_after_fork() {
  process().renew_after_fork();
  LIBRARY_PID.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_relaxed);
}

[[gnu::hot]]
void initialize() {
  if (INITIALIZED.load(std::memory_order_acquire)) return;
  if (INITIALIZED.exchange(true, std::memory_order_acq_rel)) return;
  const int saved_errno = errno;
  resolve_real_functions();
  // The process's only fork handler. Registered here, at the first call, and not at load:
  // the library runs no code of its own when it is loaded. Before the attachment below,
  // so that nothing the attempt remembers can reach a child unrenewed.
  pthread_atfork(nullptr, nullptr, renew_after_fork);
  init_runtime_shm();
  errno = saved_errno;
}

bool is_initialized() { return INITIALIZED.load(std::memory_order_acquire); }

namespace {

// Set on a thread that called vfork or posix_spawn: a child in its memory may be running
// with this very thread-local memory. Cleared by the thread itself once it runs again in
// the parent (the child has exec'd or ended by then: the thread waits for it).
thread_local bool SPAWNING __attribute__((tls_model("initial-exec"))) = false;

}  // namespace

void mark_spawning_thread() {
  // The child is told apart by this process's id: recorded now, in the parent, unless a
  // fork renewal recorded it already.
  if (LIBRARY_PID.load(std::memory_order_relaxed) == 0) {
    const int saved_errno = errno;
    LIBRARY_PID.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_relaxed);
    errno = saved_errno;
  }
  SPAWNING = true;
}

SpawningScope::~SpawningScope() { SPAWNING = false; }

// A process whose id is not the recorded one is a vfork child when the recorded one is its
// parent. Otherwise the id was recorded by a vfork child that looked first (its parent
// had not yet), and this process takes the library state back. Only a marked thread asks.
[[gnu::hot]]
bool in_vfork_child() {
  if (!SPAWNING) return false;
  const int saved_errno = errno;
  const auto pid = static_cast<pid_t>(syscall(SYS_getpid));
  pid_t owner = LIBRARY_PID.load(std::memory_order_relaxed);
  bool child = false;
  if (pid != owner) {
    child = owner != 0 && getppid() == owner;
    if (!child) LIBRARY_PID.store(pid, std::memory_order_relaxed);
  }
  // In the parent, the child this thread made has gone: the thread is its own again.
  if (!child) SPAWNING = false;
  errno = saved_errno;
  return child;
}

[[gnu::hot]]
HookScope::~HookScope() {
  if (!entered_) return;
  const int saved_errno = errno;
  leave_hook();
  errno = saved_errno;
}

}  // namespace quarvelix
