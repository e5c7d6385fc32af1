// A policy's schedule: when its faults apply, and how a ramp grows them in.
#pragma once

#include <cstdint>

#include "lib.h"

namespace quarvelix {

// The configuration as it applies at monotonic time now_ns under its schedule: unchanged
// without a schedule, without faults before its start and in an off phase, and during a
// ramp with every fault grown from none to full strength.
Config runtime_filtered(const Config& config, uint64_t now_ns);

}  // namespace quarvelix
