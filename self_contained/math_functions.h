// The math functions the core calls that need no math library: exact, so that results are
// the same bits the C library's math library gives.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

namespace quarvelix::math {

// The correctly rounded square root, as the processor computes it (no errno on a negative
// value, where the math library would set EDOM: the core takes roots of non-negative values).
inline double square_root(double x) {
  const __m128d v = _mm_set_sd(x);
  return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
}

// The smaller of two values; a NaN gives way to the other value, and of two equal ones
// (zeros of either sign) the second is given, as the C library's fmin does on x86_64 for
// every value but a signalling NaN. (Which zero is allowed either way; its i386 build gives
// the first.)
inline double smaller(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return x < y ? x : y;
}

// Rounded to the nearest whole number, halves away from zero, the sign of zero kept.
inline double round_half_away(double x) {
  constexpr double kTwoTo52 = 4503599627370496.0;  // every double from here on is whole
  if (!(std::fabs(x) < kTwoTo52)) return x;        // NaN and infinities too
  double whole = static_cast<double>(static_cast<int64_t>(x));
  if (std::fabs(x - whole) >= 0.5) whole += std::copysign(1.0, x);
  return std::copysign(whole, x);
}

}  // namespace quarvelix::math
