// Re-entrancy guard and start-up of the preloaded library.
#include "frame.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "real_functions.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

// Per-thread value: null outside the library, 1 inside a hook's work. No destructor:
// a thread that ends inside a hook has nothing to release.
pthread_key_t RECURSION_GUARD_KEY;
pthread_once_t RECURSION_GUARD_ONCE = PTHREAD_ONCE_INIT;
bool RECURSION_GUARD_READY = false;  // written once, under RECURSION_GUARD_ONCE

std::atomic<bool> INITIALIZED{false};

void create_guard_key() {
  RECURSION_GUARD_READY = pthread_key_create(&RECURSION_GUARD_KEY, nullptr) == 0;
}

void* const kInside = reinterpret_cast<void*>(1);

}  // namespace

bool enter_hook() {
  pthread_once(&RECURSION_GUARD_ONCE, create_guard_key);
  if (!RECURSION_GUARD_READY) return false;
  if (pthread_getspecific(RECURSION_GUARD_KEY) != nullptr) return false;
  return pthread_setspecific(RECURSION_GUARD_KEY, kInside) == 0;
}

void leave_hook() { pthread_setspecific(RECURSION_GUARD_KEY, nullptr); }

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
