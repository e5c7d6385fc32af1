#include "loss_model.h"

#include <gtest/gtest.h>

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(LossModel, StallsDoubleUpToTheLongest) {
  struct Case {
    uint64_t first_ns;
    uint32_t nth;
    uint64_t stall_ns;
  };
  const Case cases[] = {
      {200 * kMs, 1, 200 * kMs},
      {200 * kMs, 2, 400 * kMs},
      {200 * kMs, 10, 200 * kMs << 9},
      {200 * kMs, 15, kLongestRetransmissionNs},  // 200 ms doubled 14 times is beyond 120 s
      {200 * kMs, UINT32_MAX, kLongestRetransmissionNs},
      {300'000 * kMs, 3, 300'000 * kMs},  // a first stall beyond the longest stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retransmission_stall_ns(c.first_ns, c.nth), c.stall_ns) << c.first_ns << " " << c.nth;
  }
  EXPECT_EQ(connection_request_wait_ns(6), 32'000 * kMs);
}

// Zero fields keep the error model; the network model's figures default to the kernel's.
TEST(LossModel, CallModelOfTheRecord) {
  Config config;
  config.reorder_max_delay_ns = 0;
  const CallModel today = CallModel::of(config, DescriptorKind::Stream);
  EXPECT_FALSE(today.network_loss);
  EXPECT_FALSE(today.in_order);
  EXPECT_FALSE(today.timeout_waits);
  EXPECT_FALSE(today.may_wait(Drop{}));
  EXPECT_TRUE(today.may_wait(DelayNs{1}));

  config.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  const CallModel stream = CallModel::of(config, DescriptorKind::NotSocket);
  EXPECT_TRUE(stream.in_order);
  EXPECT_EQ(stream.first_stall_ns, 200 * kMs);
  EXPECT_EQ(stream.give_up, 15u);
  EXPECT_EQ(stream.reorder_hold_ns, 200 * kMs);
  EXPECT_TRUE(stream.may_wait(Drop{}));

  config.loss_rto_ns = 50 * kMs;
  config.loss_give_up = 4;
  config.reorder_max_delay_ns = 7 * kMs;
  const CallModel datagram = CallModel::of(config, DescriptorKind::Datagram);
  EXPECT_TRUE(datagram.datagram);
  EXPECT_FALSE(datagram.in_order);
  EXPECT_FALSE(datagram.may_wait(Drop{}));
  EXPECT_EQ(datagram.first_stall_ns, 50 * kMs);
  EXPECT_EQ(datagram.give_up, 4u);
}

// Runs count per descriptor, large numbers included, and end with a passed call.
TEST(LossModel, RunsOfLossesPerDescriptor) {
  LossRuns runs;
  for (const int32_t fd : {3, 200'000}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(runs.lost(fd), 1u);
    EXPECT_EQ(runs.lost(fd), 2u);
    EXPECT_EQ(runs.lost(fd + 1), 1u);
    runs.passed(fd);
    EXPECT_EQ(runs.lost(fd), 1u);
    EXPECT_EQ(runs.lost(fd + 1), 2u);
  }
}

}  // namespace
}  // namespace quarvelix
