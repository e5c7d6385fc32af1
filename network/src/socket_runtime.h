// What the core learns about a call's peer and the clock it measures time with.
#pragma once

#include <cstdint>

namespace quarvelix {

// CLOCK_MONOTONIC as nanoseconds (seconds x 10^9 + nanoseconds, saturating); 0 when the
// clock cannot be read.
uint64_t monotonic_now_ns();

}  // namespace quarvelix
