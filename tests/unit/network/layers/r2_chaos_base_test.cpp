/*
 * Drives the layer that drops or delays calls, either with a fixed loss probability and bursts or
 * with a two-state channel whose good and bad states lose calls at different rates. Both the drops
 * still owed in a burst and the channel state are kept per descriptor inside the layer, so each
 * expected answer depends on the calls made before it. Tests that need exact outcomes use certain
 * probabilities, which take no draw, or a non-zero seed, whose draws can be recomputed with
 * stateless_draw.
 */
#include "layers/r2_chaos_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarvelix {
namespace {

// Time, size and direction are fixed, so answers differ only through the configuration, the
// descriptor, the operation and what the layer remembers.
LayerDecision call(const R2ChaosBase& layer, const Config& config, int32_t fd,
                   OperationKind operation = OperationKind::StreamUplink) {
  const LayerContext ctx{100, 0, fd, config, operation, Direction::Uplink};
  return layer.process(ctx);
}

struct Step {
  int32_t fd;
  OperationKind operation;
  LayerDecision expected;
};

// The steps run in order on one new layer, so a step may rely on the state left by earlier ones.
struct Case {
  std::string name;
  std::function<void(Config&)> configure;
  std::vector<Step> steps;
};

constexpr auto kUp = OperationKind::StreamUplink;
constexpr auto kDown = OperationKind::StreamDownlink;
constexpr auto kConnect = OperationKind::Connect;

TEST(R2ChaosBase, LossBurstsAndTwoStateChannel) {
  const Case cases[] = {
      {"certain loss with bursts of 3: a fourth call starts a new burst",
       [](Config& c) {
         c.loss_ppm = 1'000'000;
         // The length includes the lost call itself: the first drop leaves two owed.
         c.burst_len = 3;
       },
       {{3, kUp, Drop{}}, {3, kUp, Drop{}}, {3, kUp, Drop{}}, {3, kUp, Drop{}}}},
      {"a burst spans directions and operations of its descriptor only",
       [](Config& c) {
         c.loss_ppm = 1'000'000;
         c.burst_len = 3;
       },
       {{3, kUp, Drop{}}, {3, kDown, Drop{}}, {3, kConnect, Drop{}}}},
      {"no loss: base latency",
       [](Config& c) { c.latency_ns = 2'000'000; },
       {{3, kUp, DelayNs{2'000'000}}, {4, kConnect, DelayNs{2'000'000}}}},
      {"nothing configured", [](Config&) {}, {{3, kUp, Continue{}}}},
      {"two-state: good to bad at once, then stuck in bad",
       [](Config& c) {
         c.ge_enabled = 1;
         // A descriptor starts in the good state, where no loss is set, so the first drop shows
         // that it moved to bad before the loss was decided. With no chance of going back, it
         // stays there.
         c.ge_p_good_to_bad_ppm = 1'000'000;
         c.ge_loss_bad_ppm = 1'000'000;
       },
       {{3, kUp, Drop{}}, {3, kUp, Drop{}}, {3, kDown, Drop{}}}},
      {"two-state: all probabilities 0 overrides loss_ppm, latency still applies",
       [](Config& c) {
         c.ge_enabled = 1;
         // Would drop both calls if it were still consulted in two-state mode.
         c.loss_ppm = 1'000'000;
         c.latency_ns = 7;
       },
       {{3, kUp, DelayNs{7}}, {3, kUp, DelayNs{7}}}},
      {"two-state: state moves before the loss draw, alternating good and bad",
       [](Config& c) {
         // Descriptor 3 goes bad, good, bad and so drops, passes, drops. Descriptor 4 starts from
         // good with a state of its own and drops at once; sharing the state would have moved it
         // from bad to good and let it pass.
         c.ge_enabled = 1;
         c.ge_p_good_to_bad_ppm = 1'000'000;
         c.ge_p_bad_to_good_ppm = 1'000'000;
         c.ge_loss_bad_ppm = 1'000'000;
       },
       {{3, kUp, Drop{}}, {3, kUp, Continue{}}, {3, kUp, Drop{}}, {4, kUp, Drop{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R2ChaosBase layer(std::nullopt);
    Config config;
    c.configure(config);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(call(layer, config, step.fd, step.operation), step.expected) << "call " << i + 1;
    }
  }
}

TEST(R2ChaosBase, BurstOutlivesItsConfiguration) {
  R2ChaosBase layer(std::nullopt);
  Config lossy;
  lossy.loss_ppm = 1'000'000;
  lossy.burst_len = 3;
  EXPECT_EQ(call(layer, lossy, 5), LayerDecision{Drop{}});
  // Loss switched off: the two drops still owed are taken, then calls pass.
  const Config calm;
  EXPECT_EQ(call(layer, calm, 5), LayerDecision{Drop{}});
  EXPECT_EQ(call(layer, calm, 5), LayerDecision{Drop{}});
  EXPECT_EQ(call(layer, calm, 5), LayerDecision{Continue{}});
  // The debt belonged to descriptor 5, so 6 passes.
  EXPECT_EQ(call(layer, calm, 6), LayerDecision{Continue{}});
}

TEST(R2ChaosBase, BurstLengthOneDropsOnlyTheLostCall) {
  R2ChaosBase layer(std::nullopt);
  Config lossy;
  lossy.loss_ppm = 1'000'000;
  lossy.burst_len = 1;
  EXPECT_EQ(call(layer, lossy, 5), LayerDecision{Drop{}});
  // The entry with count 0 that stays behind does not drop anything.
  const Config calm;
  EXPECT_EQ(call(layer, calm, 5), LayerDecision{Continue{}});
  EXPECT_EQ(call(layer, calm, 5), LayerDecision{Continue{}});
}

TEST(R2ChaosBase, DrawsPerCall) {
  R2ChaosBase layer(std::nullopt);
  Config config;
  // A non-zero seed is needed for counting: unseeded draws do not move draws_taken.
  config.seed = 77;
  config.loss_ppm = 500'000;
  // One loss draw per call.
  call(layer, config, 3);
  EXPECT_EQ(layer.random().draws_taken(), 1u);
  // Two-state: a state draw and then a loss draw.
  config.ge_enabled = 1;
  // None of these probabilities is 0 or certain, because such an event would be decided without a
  // draw. Descriptor 4 begins in good, so its state draw uses this value and not the unset way
  // back.
  config.ge_p_good_to_bad_ppm = 500'000;
  config.ge_loss_good_ppm = 500'000;
  config.ge_loss_bad_ppm = 500'000;
  call(layer, config, 4);
  EXPECT_EQ(layer.random().draws_taken(), 3u);
  // A burst continuation takes none.
  Config burst;
  burst.seed = 77;
  burst.loss_ppm = 1'000'000;
  burst.burst_len = 2;
  // Certain loss takes no draw either, so neither the call that starts the burst nor the one that
  // continues it moves the count.
  call(layer, burst, 5);
  call(layer, burst, 5);
  EXPECT_EQ(layer.random().draws_taken(), 3u);
}

TEST(R2ChaosBase, SeededLossFollowsTheStatelessDraws) {
  R2ChaosBase layer(std::nullopt);
  Config config;
  config.seed = 2024;
  config.loss_ppm = 300'000;
  // With one draw per call, the loop counter is also the layer's draw position. A call that took
  // none or two would shift every later comparison.
  for (uint64_t counter = 0; counter < 50; ++counter) {
    const bool lost = stateless_draw(2024, counter, kChaosBaseStream) % 1'000'000 < 300'000;
    EXPECT_EQ(call(layer, config, 3), lost ? LayerDecision{Drop{}} : LayerDecision{Continue{}})
        << counter;
  }
}

TEST(R2ChaosBase, EventHappensUsesTheChaosBaseStream) {
  R2ChaosBase layer(std::nullopt);
  const uint64_t point = stateless_draw(31, 0, kChaosBaseStream) % 1'000'000;
  // An event happens when the draw modulo a million is below the probability, so point + 1 is the
  // smallest value that makes it happen.
  EXPECT_TRUE(layer.event_happens(point + 1, 31));
  EXPECT_EQ(layer.random().draws_taken(), 1u);
}

TEST(R2ChaosBase, AppliesToEverythingButLookups) {
  R2ChaosBase layer(std::nullopt);
  const Config config;
  for (const auto op : {kConnect, kUp, kDown}) {
    EXPECT_TRUE(layer.applies_to(LayerContext{0, 0, 3, config, op, Direction::Uplink}));
  }
  EXPECT_FALSE(layer.applies_to(
      LayerContext{0, 0, -1, config, OperationKind::DnsLookup, Direction::Unspecified}));
  EXPECT_EQ(layer.name(), "R2_ChaosBase");
  EXPECT_EQ(layer.stage(), LayerStage::ChaosBase);
}

}  // namespace
}  // namespace quarvelix
