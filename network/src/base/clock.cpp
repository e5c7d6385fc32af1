// The monotonic clock.
#include "base/clock.h"

#include <time.h>

namespace quarvelix {

// Reads the monotonic clock as one 64-bit nanosecond count, testing for overflow before
// multiplying so that a huge reading saturates instead of wrapping.
uint64_t monotonic_now_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  if (ts.tv_sec < 0) return UINT64_MAX;
  const auto seconds = static_cast<uint64_t>(ts.tv_sec);
  const auto nanos = static_cast<uint64_t>(ts.tv_nsec);
  if (seconds > (UINT64_MAX - nanos) / 1'000'000'000ull) return UINT64_MAX;
  return seconds * 1'000'000'000ull + nanos;
}

}  // namespace quarvelix
