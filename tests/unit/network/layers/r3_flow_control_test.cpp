#include "layers/r3_flow_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvelix {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kStart = 5 * kSecond;  // the bucket's construction instant

struct Call {
  uint64_t at_ns;  // ctx.now_ns of the call
  uint64_t bytes;
  LayerDecision expected;
  OperationKind operation = OperationKind::StreamUplink;
  int32_t fd = 3;
};

struct Case {
  std::string name;
  uint64_t rate;
  std::vector<Call> calls;
  uint64_t tokens_after;
};

TEST(R3FlowControl, TokenBucketArithmetic) {
  const Case cases[] = {
      {"no rate: every call passes, the bucket is not touched",
       0,
       {{kStart + 10 * kSecond, 1'000'000'000, Continue{}}},
       0},
      {"empty bucket right after construction: the missing bits' time, nothing taken",
       8'000,
       {{kStart, 1'000, DelayNs{kSecond}}, {kStart, 1'000, DelayNs{kSecond}}},
       0},
      {"10 s idle fills to two seconds' worth only",
       8'000,
       {{kStart + 10 * kSecond, 1'000, Continue{}},
        {kStart + 10 * kSecond, 1'000, Continue{}},
        {kStart + 10 * kSecond, 1'000, DelayNs{kSecond}}},
       0},
      {"half a second's bits: the delay covers the rest",
       8'000,
       {{kStart + kSecond / 2, 1'000, DelayNs{kSecond / 2}}},
       4'000},
      {"a zero-length call passes and takes nothing",
       8'000,
       {{kStart + kSecond, 0, Continue{}},
        {kStart + kSecond, 1'000, Continue{}},
        {kStart + kSecond, 1, DelayNs{1'000'000}}},
       0},
      {"uplink and downlink on different descriptors share one bucket",
       8'000,
       {{kStart + kSecond, 600, Continue{}},
        {kStart + kSecond, 400, Continue{}, OperationKind::StreamDownlink, 4},
        {kStart + kSecond, 1, DelayNs{1'000'000}, OperationKind::StreamDownlink, 9}},
       0},
      {"a clock reading before the last refill adds nothing",
       8'000,
       {{kStart + kSecond, 0, Continue{}}, {kStart, 1'000, Continue{}}, {0, 1, DelayNs{1'000'000}}},
       0},
      {"huge requests saturate the bit count and the delay",
       1,
       {{kStart, UINT64_MAX, DelayNs{UINT64_MAX}}},
       0},
      {"sub-nanosecond deficit rounds down to Continue",
       100'000'000'000,
       {{kStart, 1, Continue{}}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R3FlowControl layer(kStart);
    Config config;
    config.bandwidth_bps = c.rate;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      const LayerContext ctx{call.bytes, call.at_ns,     call.fd,
                             config,     call.operation, Direction::Uplink};
      EXPECT_EQ(layer.process(ctx), call.expected) << "call " << i + 1;
    }
    EXPECT_EQ(layer.tokens(), c.tokens_after);
  }
}

TEST(R3FlowControl, CapacityFollowsTheCallingRate) {
  R3FlowControl layer(0);
  Config fast;
  fast.bandwidth_bps = 1'000'000;
  const LayerContext fill{0, 10 * kSecond, 3, fast, OperationKind::StreamUplink, Direction::Uplink};
  layer.process(fill);
  EXPECT_EQ(layer.tokens(), 2'000'000u);
  // A slower rate later caps the bucket at its own two seconds on the next refill.
  Config slow;
  slow.bandwidth_bps = 1'000;
  const LayerContext later{
      0, 10 * kSecond + 1, 3, slow, OperationKind::StreamUplink, Direction::Uplink};
  layer.process(later);
  EXPECT_EQ(layer.tokens(), 2'000u);
}

TEST(R3FlowControl, AppliesToStreamCallsOnly) {
  const R3FlowControl layer(0);
  const Config config;
  auto applies = [&](OperationKind op) {
    return layer.applies_to(LayerContext{0, 0, 3, config, op, Direction::Uplink});
  };
  EXPECT_TRUE(applies(OperationKind::StreamUplink));
  EXPECT_TRUE(applies(OperationKind::StreamDownlink));
  EXPECT_FALSE(applies(OperationKind::Connect));
  EXPECT_FALSE(applies(OperationKind::DnsLookup));
}

}  // namespace
}  // namespace quarvelix
