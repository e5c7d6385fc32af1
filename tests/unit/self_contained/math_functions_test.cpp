#include "math_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quarvelix::math {
namespace {

uint64_t bits(double value) {
  uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

// The same bits as the math library, the sign of zero and NaNs included, for the values the
// core passes and the edges around them.
TEST(MathFunctions, TheSameBitsAsTheMathLibrary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,   -0.0,   0.3,  -0.3,  0.5,    -0.5,  1.5,    -2.5,
                           2.4999999999999996, 0.49999999999999994, -0.49999999999999994,
                           4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                           9007199254740993.0, 1e300, -1e300, 123456.789, inf, -inf, nan,
                           std::numeric_limits<double>::denorm_min(), 18446744073709551615.0};
  for (double x : values) {
    SCOPED_TRACE(x);
    EXPECT_EQ(bits(round_half_away(x)), bits(std::round(x)));
    if (!(x < 0)) {
      EXPECT_EQ(bits(square_root(x)), bits(std::sqrt(x)));
    }
    for (double y : values) {
      SCOPED_TRACE(y);
      // Of two zeros either may be given; the math library's builds differ.
      if (x == 0 && y == 0) {
        EXPECT_EQ(smaller(x, y), 0.0);
      } else {
        EXPECT_EQ(bits(smaller(x, y)), bits(std::fmin(x, y)));
      }
    }
  }
}

}  // namespace
}  // namespace quarvelix::math
