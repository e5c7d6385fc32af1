// The frame every hook follows: the per-thread re-entrancy guard and the lazy,
// once-per-process start-up.
#pragma once

#include "lib.h"

namespace quarvelix {

// Marks the calling thread as inside the library. False when it already was (the
// library's own calls reach the hooks that way): the hook must then pass the call
// straight to the real function.
bool enter_hook();

// Marks the calling thread as outside the library again.
void leave_hook();

// Resolves the real functions and attaches the shared region, once per process.
// Cheap after the first call. Leaves errno as it found it.
void initialize();

// Gives the child of a fork fresh library state; the one fork handler, which start-up
// registers.
void renew_after_fork();

// True once some hook has run the start-up.
bool is_initialized();

// True in a child made by vfork or posix_spawn before it execs: it runs in its parent's
// memory, so library state there is the parent's, and a hook must pass its call straight
// on. Such a child runs on the thread that made it, with its thread-local memory: the
// vfork and posix_spawn hooks mark that thread first, and only a marked thread pays a
// system call (getpid) to tell the child from its parent; the parent's thread drops the
// mark at its first hook after the child has gone. Unmarked, it is one thread-local load.
bool in_vfork_child();

// Marks the calling thread: a child that shares its memory may run next.
void mark_spawning_thread();

// Marks the calling thread for a call that returns once its child has gone (posix_spawn).
class SpawningScope {
 public:
  SpawningScope() { mark_spawning_thread(); }
  ~SpawningScope();
  SpawningScope(const SpawningScope&) = delete;
  SpawningScope& operator=(const SpawningScope&) = delete;
};

// Guard for one hook invocation: enters on construction, leaves on destruction when
// it entered, keeping errno across the leave so a hook's result errno survives.
class HookScope {
 public:
  HookScope() : entered_(enter_hook()) {}
  ~HookScope();
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace quarvelix
