#include "waits.h"

#include <gtest/gtest.h>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;

// A wait table and a clock the test moves by hand.
class NonblockingDelay : public testing::Test {
 protected:
  FakeTime time_{1'000 * kMs};
  WaitTable waits_;
};

// The first delay sets the deadline; later decisions of the same wait (jitter) do not
// move it, so what readiness calls were told holds.
TEST_F(NonblockingDelay, TheFirstDelaySetsTheDeadline) {
  WaitTable& waits = waits_;
  EXPECT_TRUE(waits.delay_pending(7, Direction::Downlink, 20 * kMs, time_.now));
  EXPECT_EQ(waits.next_deadline(7, Direction::Downlink, time_.now), time_.now + 20 * kMs);
  EXPECT_TRUE(waits.delay_pending(7, Direction::Downlink, 5 * kMs, time_.now + 10 * kMs));
  EXPECT_FALSE(waits.delay_pending(7, Direction::Downlink, 50 * kMs, time_.now + 20 * kMs));
}

// Each direction of a descriptor waits on its own; other descriptors are untouched.
TEST_F(NonblockingDelay, DirectionsAndDescriptorsWaitApart) {
  WaitTable& waits = waits_;
  EXPECT_TRUE(waits.delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  EXPECT_TRUE(waits.delay_pending(9, Direction::Uplink, 20 * kMs, time_.now));
  time_.now += 5 * kMs;
  EXPECT_TRUE(waits.delay_pending(7, Direction::Downlink, 5 * kMs, time_.now))
      << "a wait of its own";
  time_.now += 5 * kMs;
  EXPECT_FALSE(waits.delay_pending(7, Direction::Downlink, 5 * kMs, time_.now));
  EXPECT_TRUE(waits.delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  EXPECT_TRUE(waits.wait_of(9, Direction::Uplink).has_value());
  EXPECT_FALSE(waits.wait_of(9, Direction::Downlink).has_value());
}

// What readiness calls read: which waits withhold a direction until when, held data,
// and errors that end waits early.
TEST_F(NonblockingDelay, WaitTableAsReadinessSeesIt) {
  WaitTable& waits = waits_;
  EXPECT_TRUE(waits.delay_pending(4, Direction::Downlink, 20 * kMs, time_.now));
  waits.set_held(5, true, time_.now);
  waits.set_held(5, true, time_.now + kMs);  // still the same held wait
  const auto held = waits.wait_of(5, Direction::Downlink);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->reason, WaitReason::Held);
  EXPECT_FALSE(held->withholds(time_.now)) << "held data is ready, not withheld";
  EXPECT_EQ(waits.next_deadline(4, Direction::Downlink, time_.now), time_.now + 20 * kMs);
  EXPECT_EQ(waits.next_deadline(4, Direction::Downlink, time_.now + 20 * kMs), std::nullopt);
  EXPECT_EQ(waits.next_deadline(4, Direction::Uplink, time_.now), std::nullopt);

  const auto all = waits.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].second[1]->generation, all[1].second[1]->generation);

  waits.cut_short(4, time_.now + 3 * kMs);
  EXPECT_EQ(waits.next_deadline(4, Direction::Downlink, time_.now + 3 * kMs), std::nullopt);
  EXPECT_FALSE(waits.delay_pending(4, Direction::Downlink, 20 * kMs, time_.now + 3 * kMs));

  waits.set_held(5, false, time_.now);
  EXPECT_TRUE(waits.empty());
  waits.set_held(5, false, time_.now);  // nothing held: nothing changes
  EXPECT_TRUE(waits.empty());

  // Any other kind of wait comes in through start(), and reads back the same way.
  waits.start(6, Direction::Uplink, WaitReason::Delay, time_.now + 5 * kMs);
  EXPECT_EQ(waits.next_deadline(6, Direction::Uplink, time_.now), time_.now + 5 * kMs);
  waits.end(6, Direction::Uplink);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace quarvelix
