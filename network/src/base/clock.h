// The machine's monotonic clock, read the one way the library reads it.
#pragma once

#include <cstdint>

namespace quarvelix {

// CLOCK_MONOTONIC as nanoseconds (seconds x 10^9 + nanoseconds, saturating); 0 when the
// clock cannot be read.
uint64_t monotonic_now_ns();

}  // namespace quarvelix
