/*
 * Checks the answers of R6ResolverFaults to name lookups: a timeout comes before a no-such-name
 * answer, which comes before a delay. The tests also count draws, since a draw taken needlessly
 * would shift the outcome of later lookups under the same seed.
 */
#include "layers/r6_resolver_faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quarvelix {
namespace {

// A lookup belongs to no descriptor and has no direction, hence the -1 and Unspecified.
LayerDecision lookup(const R6ResolverFaults& layer, const Config& config) {
  return layer.process(
      LayerContext{0, 0, -1, config, OperationKind::DnsLookup, Direction::Unspecified});
}

TEST(R6ResolverFaults, TimeoutThenNoSuchNameThenDelay) {
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
    LayerDecision expected;
    uint64_t draws;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}, Continue{}, 0},
      {"timeout wins and takes no draw",
       [](Config& c) {
         c.dns_timeout_ms = 5'000;
         c.dns_nxdomain_ppm = 500'000;
       },
       TimeoutMs{5'000}, 0},
      {"certain no-such-name beats the delay",
       [](Config& c) {
         // At 1,000,000 ppm the outcome is certain, so the row expects 0 draws.
         c.dns_nxdomain_ppm = 1'000'000;
         c.dns_delay_ns = 100'000'000;
       },
       Nxdomain{}, 0},
      {"delay only", [](Config& c) { c.dns_delay_ns = 100'000'000; }, DelayNs{100'000'000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R6ResolverFaults layer(std::nullopt);
    Config config;
    config.seed = 3;
    c.configure(config);
    EXPECT_EQ(lookup(layer, config), c.expected);
    EXPECT_EQ(layer.random().draws_taken(), c.draws);
  }
}

TEST(R6ResolverFaults, UncertainNoSuchNameDrawsOncePerLookup) {
  R6ResolverFaults layer(std::nullopt);
  Config config;
  config.seed = 3;
  config.dns_nxdomain_ppm = 600'000;
  // The delay gives lookups that escape the no-such-name answer a result of their own,
  // DelayNs{10}, which shows that the check falls through to the delay.
  config.dns_delay_ns = 10;
  for (uint64_t counter = 0; counter < 30; ++counter) {
    const bool fires = stateless_draw(3, counter, kResolverFaultsStream) % 1'000'000 < 600'000;
    EXPECT_EQ(lookup(layer, config),
              fires ? LayerDecision{Nxdomain{}} : LayerDecision{DelayNs{10}});
  }
  // Lookups that did not fire have used up a draw as well.
  EXPECT_EQ(layer.random().draws_taken(), 30u);
}

TEST(R6ResolverFaults, AppliesToLookupsOnly) {
  // The configuration is left at its defaults, so the answer of applies_to comes from the
  // operation and not from a configured fault.
  const R6ResolverFaults layer(std::nullopt);
  const Config config;
  for (const auto op :
       {OperationKind::Connect, OperationKind::StreamUplink, OperationKind::StreamDownlink}) {
    EXPECT_FALSE(layer.applies_to(LayerContext{0, 0, 3, config, op, Direction::Uplink}));
  }
  EXPECT_TRUE(layer.applies_to(
      LayerContext{0, 0, -1, config, OperationKind::DnsLookup, Direction::Unspecified}));
}

}  // namespace
}  // namespace quarvelix
