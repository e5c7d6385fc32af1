#include "layers/r4_timing_variation.h"

#include <gtest/gtest.h>

#include <set>

namespace quarvelix {
namespace {

LayerDecision jitter(const R4TimingVariation& layer, uint64_t jitter_ns, uint64_t seed) {
  Config config;
  config.jitter_ns = jitter_ns;
  config.seed = seed;
  return layer.process(LayerContext{0, 0, 3, config, OperationKind::Connect, Direction::Uplink});
}

TEST(R4TimingVariation, JitterIsTheDrawModuloJitterPlusOne) {
  struct Case {
    uint64_t jitter_ns;
    uint64_t modulus;  // 0: the draw itself
  };
  const Case cases[] = {{1, 2}, {2'000'000, 2'000'001}, {1'000'000'000'000, 0}, {UINT64_MAX, 0}};
  for (const Case& c : cases) {
    R4TimingVariation layer(std::nullopt);
    for (uint64_t counter = 0; counter < 20; ++counter) {
      const uint64_t r = stateless_draw(555, counter, kTimingVariationStream);
      const uint64_t expected = c.modulus == 0 ? r : r % c.modulus;
      EXPECT_EQ(jitter(layer, c.jitter_ns, 555), LayerDecision{DelayNs{expected}}) << c.jitter_ns;
    }
    EXPECT_EQ(layer.random().draws_taken(), 20u);
  }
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
