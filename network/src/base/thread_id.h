// The calling thread's kernel id, asked of the kernel once per thread (and again in the
// child of a fork).
#pragma once

#include <cstdint>

namespace quarvelix {

// Kernel thread id of the calling thread.
uint32_t current_tid();

}  // namespace quarvelix
