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
  int64_t tokens_after;
};

LayerContext context(uint64_t bytes, uint64_t now, const Config& config,
                     FlowCharge* charge = nullptr) {
  return LayerContext{bytes, now, 3, config, OperationKind::StreamUplink, Direction::Uplink, charge};
}

TEST(R3FlowControl, TokenBucketArithmetic) {
  const Case cases[] = {
      {"no rate: every call passes, the bucket is not touched",
       0,
       {{kStart + 10 * kSecond, 1'000'000'000, Continue{}}},
       0},
      {"empty bucket: each call waits for its own bits and for those owed before it",
       8'000,
       {{kStart, 1'000, DelayNs{kSecond}}, {kStart, 1'000, DelayNs{2 * kSecond}}},
       -16'000},
      {"the debt is repaid before a later call passes",
       8'000,
       {{kStart, 1'000, DelayNs{kSecond}}, {kStart + kSecond, 1'000, DelayNs{kSecond}}},
       -8'000},
      {"10 s idle fills to two seconds' worth only",
       8'000,
       {{kStart + 10 * kSecond, 1'000, Continue{}},
        {kStart + 10 * kSecond, 1'000, Continue{}},
        {kStart + 10 * kSecond, 1'000, DelayNs{kSecond}}},
       -8'000},
      {"half a second's bits: the delay covers the rest",
       8'000,
       {{kStart + kSecond / 2, 1'000, DelayNs{kSecond / 2}}},
       -4'000},
      {"a zero-length call passes and takes nothing",
       8'000,
       {{kStart + kSecond, 0, Continue{}},
        {kStart + kSecond, 1'000, Continue{}},
        {kStart + kSecond, 1, DelayNs{1'000'000}}},
       -8},
      {"uplink and downlink on different descriptors share one bucket",
       8'000,
       {{kStart + kSecond, 600, Continue{}},
        {kStart + kSecond, 400, Continue{}, OperationKind::StreamDownlink, 4},
        {kStart + kSecond, 1, DelayNs{1'000'000}, OperationKind::StreamDownlink, 9}},
       -8},
      {"a clock reading before the last refill adds nothing",
       8'000,
       {{kStart + kSecond, 0, Continue{}}, {kStart, 1'000, Continue{}}, {0, 1, DelayNs{1'000'000}}},
       -8},
      {"huge requests saturate the bit count, the debt and the delay",
       1,
       {{kStart, UINT64_MAX, DelayNs{UINT64_MAX}}},
       INT64_MIN},
      {"sub-nanosecond deficit rounds down to Continue",
       100'000'000'000,
       {{kStart, 1, Continue{}}},
       -8},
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

// 80,000 bit/s with 22,000-byte sends, more than the bucket's two seconds: each waits for
// its own bits after the debt of the one before.
TEST(R3FlowControl, SendsLargerThanTheBucketEachWaitTheirOwnTime) {
  Config config;
  config.bandwidth_bps = 80'000;
  struct Start {
    const char* what;
    uint64_t first_at;
    uint64_t first_delay;
  };
  for (const Start start : {Start{"full bucket", 10 * kSecond, kSecond / 5},
                            Start{"empty bucket", 0, 2'200'000'000}}) {
    SCOPED_TRACE(start.what);
    R3FlowControl layer(0);
    uint64_t now = start.first_at;
    EXPECT_EQ(layer.process(context(22'000, now, config)), LayerDecision(DelayNs{start.first_delay}));
    now += start.first_delay;
    EXPECT_EQ(layer.process(context(22'000, now, config)), LayerDecision(DelayNs{2'200'000'000}));
    now += 2'200'000'000;
    EXPECT_EQ(layer.process(context(19'000, now, config)), LayerDecision(DelayNs{1'900'000'000}));
  }
}

// A sender that sleeps each delay it is given (and a little more, as real sleeps do)
// moves bytes at the configured rate.
TEST(R3FlowControl, ALoneSenderGetsTheConfiguredRate) {
  for (const uint64_t rate : {8'000'000ull, 80'000'000ull}) {
    SCOPED_TRACE(rate);
    R3FlowControl layer(0);
    Config config;
    config.bandwidth_bps = rate;
    const uint64_t start = 10 * kSecond;  // a full bucket to begin with
    uint64_t now = start;
    uint64_t bits = 0;
    while (now - start < 5 * kSecond) {
      const LayerDecision d = layer.process(context(64 * 1024, now, config));
      if (const auto* delay = std::get_if<DelayNs>(&d)) now += delay->ns + 80'000;
      now += 20'000;  // the call itself
      bits += 64 * 1024 * 8;
    }
    // Two seconds of bits were there at the start.
    const double achieved = static_cast<double>(bits - 2 * rate) / ((now - start) / 1e9);
    EXPECT_NEAR(achieved / static_cast<double>(rate), 1.0, 0.01);
  }
}

// A caller that polls faster than one bit's time (a non-blocking sender spinning on
// EAGAIN) must still be credited every bit: each refill earns less than one.
TEST(R3FlowControl, RefillsOfPartsOfABitAddUp) {
  for (const uint64_t step_ns : {1'000ull, 7'919ull, 15'625ull}) {
    SCOPED_TRACE(step_ns);
    R3FlowControl layer(0);
    Config config;
    config.bandwidth_bps = 64'000;  // a bit every 15.6 µs
    for (uint64_t now = step_ns; now <= kSecond; now += step_ns) {
      layer.process(context(0, now, config));
    }
    EXPECT_NEAR(static_cast<double>(layer.tokens()), 64'000.0 * (kSecond / step_ns * step_ns) / kSecond, 1.0);
  }
}

TEST(R3FlowControl, SettlingRefundsUnmovedBitsAndChargesExtraOnes) {
  R3FlowControl layer(0);
  Config config;
  config.bandwidth_bps = 8'000;
  FlowCharge charge{1'000};
  EXPECT_EQ(layer.process(context(65'536, 2 * kSecond, config, &charge)), LayerDecision(Continue{}))
      << "the expected bytes are charged, not the buffer";
  EXPECT_EQ(charge.charged_bits, 8'000u);
  EXPECT_EQ(charge.rate, 8'000u);
  EXPECT_EQ(layer.tokens(), 8'000);

  layer.settle(charge, 100);  // fewer moved: the rest comes back
  EXPECT_EQ(layer.tokens(), 15'200);
  layer.settle(charge, 0);  // a refund never fills beyond the capacity
  EXPECT_EQ(layer.tokens(), 16'000);
  layer.settle(charge, 3'000);  // more moved: the difference is owed
  EXPECT_EQ(layer.tokens(), 0);
  layer.settle(FlowCharge{1'000}, 0);  // nothing was charged: nothing to settle
  EXPECT_EQ(layer.tokens(), 0);

  FlowCharge none{1'000};
  Config unlimited;
  EXPECT_EQ(layer.process(context(1'000, 3 * kSecond, unlimited, &none)), LayerDecision(Continue{}));
  EXPECT_EQ(none.charged_bits, 0u);
}

// A direction with a rate of its own has its own bucket (a relay gets the rate each way
// at once); the shared rate is one bucket for both directions. The engine has put the
// direction's rate in bandwidth_bps, as here. A settle goes back to the bucket charged.
TEST(R3FlowControl, EachDirectionsOwnRateHasItsOwnBucket) {
  const auto in = [](OperationKind operation, const Config& config, FlowCharge* charge) {
    const Direction direction =
        operation == OperationKind::StreamUplink ? Direction::Uplink : Direction::Downlink;
    return LayerContext{1'000, kStart, 3, config, operation, direction, charge};
  };
  Config own;
  own.bandwidth_bps = own.uplink_bandwidth_bps = own.downlink_bandwidth_bps = 8'000;
  R3FlowControl layer(kStart);
  FlowCharge up{1'000};
  FlowCharge down{1'000};
  EXPECT_EQ(layer.process(in(OperationKind::StreamUplink, own, &up)), LayerDecision(DelayNs{kSecond}));
  EXPECT_EQ(layer.process(in(OperationKind::StreamDownlink, own, &down)), LayerDecision(DelayNs{kSecond}))
      << "the downlink does not wait for the uplink's bits";
  EXPECT_EQ(up.bucket, RateBucket::Uplink);
  EXPECT_EQ(down.bucket, RateBucket::Downlink);
  EXPECT_EQ(layer.tokens(RateBucket::Uplink), -8'000);
  EXPECT_EQ(layer.tokens(RateBucket::Downlink), -8'000);
  EXPECT_EQ(layer.tokens(RateBucket::Shared), 0);
  layer.settle(down, 0);
  EXPECT_EQ(layer.tokens(RateBucket::Downlink), 0);
  EXPECT_EQ(layer.tokens(RateBucket::Uplink), -8'000);

  Config shared;
  shared.bandwidth_bps = 8'000;
  R3FlowControl both(kStart);
  EXPECT_EQ(both.process(in(OperationKind::StreamUplink, shared, nullptr)), LayerDecision(DelayNs{kSecond}));
  EXPECT_EQ(both.process(in(OperationKind::StreamDownlink, shared, nullptr)),
            LayerDecision(DelayNs{2 * kSecond}))
      << "one shared bucket: the downlink waits behind the uplink's bits";
  EXPECT_EQ(both.tokens(RateBucket::Shared), -16'000);
}

TEST(R3FlowControl, CapacityFollowsTheCallingRate) {
  R3FlowControl layer(0);
  Config fast;
  fast.bandwidth_bps = 1'000'000;
  layer.process(context(0, 10 * kSecond, fast));
  EXPECT_EQ(layer.tokens(), 2'000'000);
  // A slower rate later caps the bucket at its own two seconds on the next refill.
  Config slow;
  slow.bandwidth_bps = 1'000;
  layer.process(context(0, 10 * kSecond + 1, slow));
  EXPECT_EQ(layer.tokens(), 2'000);
}

// The burst is the bucket's capacity in time at the rate: 0 keeps two seconds, anything
// below a millisecond is a millisecond. A 250 kB answer at 1 Mbit/s after a long idle
// then takes its two seconds, less only the burst.
TEST(R3FlowControl, BurstIsTheCapacityInTime) {
  struct Case {
    uint64_t burst_ns;
    int64_t capacity_bits;
  };
  const Case cases[] = {{0, 2'000'000},
                        {20'000'000, 20'000},
                        {2 * kSecond, 2'000'000},
                        {1, 1'000},
                        {60 * kSecond, 60'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst_ns);
    R3FlowControl layer(0);
    Config config;
    config.bandwidth_bps = 1'000'000;
    config.bandwidth_burst_ns = c.burst_ns;
    EXPECT_EQ(layer.process(context(0, 100 * kSecond, config)), LayerDecision{Continue{}});
    EXPECT_EQ(layer.tokens(), c.capacity_bits);
    const int64_t answer_bits = 2'000'000;
    const LayerDecision waited = layer.process(context(250'000, 100 * kSecond, config));
    const uint64_t expected =
        answer_bits > c.capacity_bits ? static_cast<uint64_t>(answer_bits - c.capacity_bits) * 1'000 : 0;
    if (expected == 0) {
      EXPECT_EQ(waited, LayerDecision{Continue{}});
    } else {
      EXPECT_EQ(waited, LayerDecision{DelayNs{expected}});
    }
  }
}

// Bits handed back after a call fill the bucket up to the charge's own burst.
TEST(R3FlowControl, RefundsStopAtTheChargesBurst) {
  R3FlowControl layer(0);
  Config config;
  config.bandwidth_bps = 1'000'000;
  config.bandwidth_burst_ns = 20'000'000;
  FlowCharge charge{10'000};
  layer.process(context(10'000, 100 * kSecond, config, &charge));
  EXPECT_EQ(charge.burst_ns, 20'000'000u);
  layer.settle(charge, 0);
  EXPECT_EQ(layer.tokens(), 20'000);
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
