/*
 * Checks prefix_match on pairs of 16-byte addresses: it tells whether two agree in their first
 * bits, for lengths that end on a byte, inside one, at zero or beyond the array.
 */
#include "lib.h"

#include <gtest/gtest.h>

#include <array>

namespace quarvelix {
namespace {

using Address = std::array<uint8_t, 16>;

// The twelve bytes not given are zero, so a length up to 32 compares only these four.
Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

TEST(PrefixMatch, ComparesWholeBytesThenTheTopBitsOfTheNext) {
  struct Case {
    Address a, b;
    uint32_t bits;
    bool match;
  };
  Address v6a{};
  Address v6b{};
  // The last bit of the last byte is the only difference: 127 bits match, 128 do not.
  v6a[15] = 0x01;
  v6b[15] = 0x00;
  const Case cases[] = {
      {ipv4(10, 1, 2, 77), ipv4(10, 1, 2, 0), 24, true},
      {ipv4(10, 1, 3, 1), ipv4(10, 1, 2, 0), 24, false},
      {ipv4(10, 1, 3, 1), ipv4(10, 1, 2, 0), 23, true},  // 2 and 3 differ in the last bit only
      {ipv4(10, 1, 3, 1), ipv4(10, 1, 2, 0), 0, true},
      {ipv4(192, 168, 0, 1), ipv4(10, 0, 0, 0), 0, true},
      {ipv4(0x80, 0, 0, 0), ipv4(0x00, 0, 0, 0), 1, false},
      {ipv4(0x7F, 0, 0, 0), ipv4(0x00, 0, 0, 0), 1, true},
      {ipv4(0xFE, 0, 0, 0), ipv4(0xFF, 0, 0, 0), 7, true},
      {ipv4(0xFE, 0, 0, 0), ipv4(0xFF, 0, 0, 0), 8, false},
      {ipv4(1, 2, 3, 4), ipv4(1, 2, 3, 4), 32, true},
      {v6a, v6b, 127, true},
      {v6a, v6b, 128, false},
      {v6a, v6b, 4000, false},  // more than 128 bits compares 128, never past the end
      {v6a, v6a, 4000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bits);
    EXPECT_EQ(prefix_match(k.a, k.b, k.bits), k.match);
  }
}

}  // namespace
}  // namespace quarvelix
