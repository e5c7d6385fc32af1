// The in-band command channel: reserved setpriority values that change the calling
// thread's own record.
#pragma once

#include <cstdint>
#include <optional>

namespace quarvelix {

// Handles setpriority(which, who, prio) when `which` is a command value: returns the
// call's result (0, or -1 with errno EINVAL for a rejected argument or a value beyond its
// field's bound, EIO when no region is attached and ENOSPC when a sparse region cannot back
// the thread's slot). Returns nothing for any other `which`; the caller then hands the call
// to the C library.
std::optional<int> handle_setpriority_compat(int which, int32_t who, int32_t prio);

}  // namespace quarvelix
