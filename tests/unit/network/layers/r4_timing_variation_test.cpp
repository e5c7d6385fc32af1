#include "layers/r4_timing_variation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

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

// ---- Distributions ----------------------------------------------------------------------

constexpr uint64_t kLatency = 50'000'000;
constexpr uint64_t kSpread = 10'000'000;

// `count` delays of one descriptor under a distribution, seeded.
std::vector<double> delays(uint64_t distribution, uint64_t correlation_ppm, uint64_t seed, int count) {
  R4TimingVariation layer(std::nullopt);
  Config config;
  config.latency_ns = kLatency;
  config.jitter_ns = kSpread;
  config.jitter_distribution = distribution;
  config.jitter_correlation_ppm = correlation_ppm;
  config.seed = seed;
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const LayerDecision d =
        layer.process(LayerContext{0, 0, 3, config, OperationKind::StreamUplink, Direction::Uplink});
    out.push_back(static_cast<double>(std::get<DelayNs>(d).ns));
  }
  return out;
}

// The standard normal quantile by bisection on the distribution function.
double normal_quantile_by_bisection(double p) {
  double low = -10, high = 10;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? low : high) = mid;
  }
  return (low + high) / 2;
}

// The offset from the latency in spreads at probability p (z its normal quantile), as the
// README defines each distribution: normal, Pareto of shape 3 as queueing disciplines
// scale it, and their quarter-to-three-quarters mix, each within four spreads.
double offset_at(uint64_t distribution, double p, double z) {
  z = std::clamp(z, -4.0, 4.0);
  const double pareto = std::min((std::pow(1.0 - p, -1.0 / 3.0) - 1.5) * 4.0 / 3.0, 4.0);
  switch (distribution) {
    case QUARVELIX_JITTER_NORMAL:
      return z;
    case QUARVELIX_JITTER_PARETO:
      return pareto;
    default:
      return 0.25 * z + 0.75 * pareto;
  }
}

struct Moments {
  double mean = 0;
  double sd = 0;
};

Moments moments_of(const std::vector<double>& values) {
  Moments m;
  for (const double v : values) m.mean += v;
  m.mean /= static_cast<double>(values.size());
  for (const double v : values) m.sd += (v - m.mean) * (v - m.mean);
  m.sd = std::sqrt(m.sd / static_cast<double>(values.size()));
  return m;
}

// Each distribution's own mean and spread, integrated over the probabilities.
std::map<uint64_t, Moments> expected_moments() {
  constexpr int kSteps = 4'000;
  const uint64_t distributions[] = {QUARVELIX_JITTER_NORMAL, QUARVELIX_JITTER_PARETO,
                                    QUARVELIX_JITTER_PARETO_NORMAL};
  std::map<uint64_t, std::vector<double>> values;
  for (int i = 0; i < kSteps; ++i) {
    const double p = (i + 0.5) / kSteps;
    const double z = normal_quantile_by_bisection(p);
    for (const uint64_t d : distributions) {
      values[d].push_back(static_cast<double>(kLatency) +
                          static_cast<double>(kSpread) * offset_at(d, p, z));
    }
  }
  std::map<uint64_t, Moments> moments;
  for (const auto& [d, v] : values) moments[d] = moments_of(v);
  return moments;
}

// 10,000 seeded delays have the mean and the spread of their distribution (to 5 % of the
// spread for the mean, 5 % for the spread), and stay within four spreads of the latency.
TEST(R4TimingVariation, DelaysFollowTheirDistribution) {
  for (const auto& [distribution, expected] : expected_moments()) {
    SCOPED_TRACE(distribution);
    const std::vector<double> drawn = delays(distribution, 0, 7, 10'000);
    const Moments got = moments_of(drawn);
    EXPECT_NEAR(got.mean, expected.mean, 0.05 * kSpread);
    EXPECT_NEAR(got.sd, expected.sd, 0.05 * expected.sd);
    const auto [low, high] = std::minmax_element(drawn.begin(), drawn.end());
    EXPECT_GE(*low, static_cast<double>(kLatency - 4 * kSpread));
    EXPECT_LE(*high, static_cast<double>(kLatency + 4 * kSpread));
  }
  // Uniform, as without a distribution: 0..jitter on top of the latency layer's delay.
  const Moments uniform = moments_of(delays(QUARVELIX_JITTER_UNIFORM, 0, 7, 10'000));
  EXPECT_NEAR(uniform.mean, kSpread / 2.0, 0.05 * kSpread);
  EXPECT_NEAR(uniform.sd, kSpread / std::sqrt(12.0), 0.05 * kSpread / std::sqrt(12.0));
}

// Correlation 75 %: successive delays of a descriptor have a lag-1 autocorrelation near
// 0.75 and keep their distribution; a delay below zero is never given (latency 0 answers 0).
TEST(R4TimingVariation, CorrelatedDelays) {
  for (const uint64_t distribution : {QUARVELIX_JITTER_UNIFORM, QUARVELIX_JITTER_NORMAL}) {
    SCOPED_TRACE(distribution);
    const std::vector<double> drawn = delays(distribution, 750'000, 11, 10'000);
    const Moments m = moments_of(drawn);
    double lag1 = 0;
    for (size_t i = 1; i < drawn.size(); ++i) lag1 += (drawn[i] - m.mean) * (drawn[i - 1] - m.mean);
    lag1 /= static_cast<double>(drawn.size() - 1) * m.sd * m.sd;
    EXPECT_NEAR(lag1, 0.75, 0.1);
  }
  R4TimingVariation layer(std::nullopt);
  Config config;
  config.jitter_ns = kSpread;
  config.jitter_distribution = QUARVELIX_JITTER_NORMAL;
  int zeros = 0;
  for (int i = 0; i < 1'000; ++i) {
    const LayerDecision d =
        layer.process(LayerContext{0, 0, 3, config, OperationKind::StreamUplink, Direction::Uplink});
    const uint64_t ns = std::get<DelayNs>(d).ns;
    EXPECT_LE(ns, 4 * kSpread);
    zeros += ns == 0 ? 1 : 0;
  }
  EXPECT_NEAR(zeros, 500, 80) << "the lower half clips to no delay";
}

// A seeded run repeats bit for bit, correlation included; a descriptor closed and opened
// again starts without its predecessor's last delay.
TEST(R4TimingVariation, SeededRunsRepeatAndClosedDescriptorsForget) {
  for (const uint64_t distribution : {QUARVELIX_JITTER_UNIFORM, QUARVELIX_JITTER_NORMAL,
                                      QUARVELIX_JITTER_PARETO, QUARVELIX_JITTER_PARETO_NORMAL}) {
    EXPECT_EQ(delays(distribution, 500'000, 5, 200), delays(distribution, 500'000, 5, 200));
  }
  Config config;
  config.jitter_ns = kSpread;
  config.jitter_correlation_ppm = 1'000'000;  // each delay is the one before it
  config.seed = 9;
  R4TimingVariation layer(std::nullopt);
  const auto next = [&] {
    return std::get<DelayNs>(
               layer.process(LayerContext{0, 0, 3, config, OperationKind::StreamUplink, Direction::Uplink}))
        .ns;
  };
  const uint64_t first = next();
  EXPECT_EQ(next(), first);
  layer.clear_fd_state(3);
  EXPECT_NE(next(), first);
}

}  // namespace
}  // namespace quarvelix
