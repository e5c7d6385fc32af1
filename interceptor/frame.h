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
// on. It costs a system call (getpid), so the hooks that change descriptor state ask it
// always, the data hooks only once a configuration applies, the readiness hooks only
// while something waits.
bool in_vfork_child();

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
