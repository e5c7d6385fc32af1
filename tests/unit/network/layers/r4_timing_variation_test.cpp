#include "layers/r4_timing_variation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quarvelix {
namespace {

LayerDecision jitter(const R4TimingVariation& layer, uint64_t jitter_ns, uint64_t seed) {
  Config config;
  config.jitter_ns = jitter_ns;
  config.seed = seed;
  return layer.process(LayerContext{0, 0, 3, config, OperationKind::Connect, Direction::Uplink});
}

// Up to a 32-bit draw's reach one draw serves; beyond it (jitters above 4.29 s) two make a
// 64-bit one, so that the whole range is reached.
TEST(R4TimingVariation, JitterIsTheDrawModuloJitterPlusOne) {
  struct Case {
    uint64_t jitter_ns;
    bool wide;  // two draws, high word first
  };
  const Case cases[] = {{1, false},
                        {2'000'000, false},
                        {UINT32_MAX, false},
                        {60'000'000'000, true},
                        {UINT64_MAX, true}};
  for (const Case& c : cases) {
    R4TimingVariation layer(std::nullopt);
    uint64_t counter = 0;
    for (int call = 0; call < 20; ++call) {
      uint64_t r = stateless_draw(555, counter++, kTimingVariationStream);
      if (c.wide) r = r << 32 | stateless_draw(555, counter++, kTimingVariationStream);
      const uint64_t expected = c.jitter_ns == UINT64_MAX ? r : r % (c.jitter_ns + 1);
      EXPECT_EQ(jitter(layer, c.jitter_ns, 555), LayerDecision{DelayNs{expected}}) << c.jitter_ns;
    }
    EXPECT_EQ(layer.random().draws_taken(), counter);
  }
}

// A jitter of a minute reaches beyond the 4.29 s a single 32-bit draw could give.
TEST(R4TimingVariation, LongJitterReachesItsWholeRange) {
  R4TimingVariation layer(std::nullopt);
  uint64_t longest = 0;
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    longest = std::max(longest, std::get<DelayNs>(jitter(layer, 60'000'000'000, seed)).ns);
  }
  EXPECT_GT(longest, 30'000'000'000u);
  EXPECT_LE(longest, 60'000'000'000u);
}

TEST(R4TimingVariation, NoJitterTakesNoDraw) {
  R4TimingVariation layer(std::nullopt);
  EXPECT_EQ(jitter(layer, 0, 555), LayerDecision{Continue{}});
  EXPECT_EQ(layer.random().draws_taken(), 0u);
}

TEST(R4TimingVariation, JitterOfOneAnswersZeroOrOneAndBothOccur) {
  R4TimingVariation layer(std::nullopt);
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(std::get<DelayNs>(jitter(layer, 1, 0)).ns);
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 1}));
}

TEST(R4TimingVariation, SeededGeneratorWhenTheCallHasNoSeed) {
  R4TimingVariation layer(42);
  ChaCha12Rng reference(42);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(jitter(layer, 999, 0), LayerDecision{DelayNs{reference.next_u32() % 1000}});
  }
}

}  // namespace
}  // namespace quarvelix
