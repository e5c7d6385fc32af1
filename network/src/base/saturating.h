// Arithmetic on unsigned 64-bit counts and durations that stops at the largest value
// instead of wrapping.
#pragma once

#include <cstdint>

namespace quarvelix {

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace quarvelix
