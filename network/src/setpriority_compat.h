// The in-band command channel: reserved setpriority values that change the calling
// thread's own record.
#pragma once

#include <cstdint>
#include <optional>

#include "shm_runtime.h"

namespace quarvelix {

// One command value: the arguments it accepts and the record fields it sets.
struct SetpriorityCommand {
  int which;
  // A value beyond its field's bound would make the whole record invalid, and with it
  // every fault of the thread: such a command is refused and the record left as it is.
  bool (*accepted)(int32_t who, int32_t prio);
  // The fields an accepted command sets.
  RecordWrites (*writes)(int32_t who, int32_t prio);
};

// The command of `which`, or null for any other value.
const SetpriorityCommand* find_setpriority_command(int which);

// Handles setpriority(which, who, prio) when `which` is a command value: returns the
// call's result (0, or -1 with errno EINVAL for a rejected argument or a value beyond its
// field's bound, EIO when no region is attached and ENOSPC when a sparse region cannot back
// the thread's slot). Returns nothing for any other `which`; the caller then hands the call
// to the C library.
std::optional<int> handle_setpriority_compat(int which, int32_t who, int32_t prio);

}  // namespace quarvelix
