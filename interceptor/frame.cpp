// Re-entrancy guard and start-up of the preloaded library.
#include "frame.h"

#include <atomic>
#include <cerrno>

#include "real_functions.h"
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

}  // namespace

bool enter_hook() {
  if (RECURSION_GUARD) return false;
  RECURSION_GUARD = true;
  return true;
}

void leave_hook() { RECURSION_GUARD = false; }

void initialize() {
  if (INITIALIZED.load(std::memory_order_acquire)) return;
  if (INITIALIZED.exchange(true, std::memory_order_acq_rel)) return;
  const int saved_errno = errno;
  resolve_real_functions();
  init_runtime_shm();
  errno = saved_errno;
}

bool is_initialized() { return INITIALIZED.load(std::memory_order_acquire); }

HookScope::~HookScope() {
  if (!entered_) return;
  const int saved_errno = errno;
  leave_hook();
  errno = saved_errno;
}

}  // namespace quarvelix
