#include "network_model.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

#include "fake_time.h"

namespace quarvelix {

// Readable failures; found by argument-dependent lookup.
template <typename Family>
void PrintTo(const Directive<Family>& d, std::ostream* out) {
  static const char* const kKinds[] = {"Proceed", "Delay", "Fail", "Discard"};
  *out << kKinds[static_cast<int>(d.kind)] << "(delay_ns=" << d.delay_ns << ", errno=" << d.error
       << ", value=" << d.value << ")";
}
void PrintTo(const DirectiveResult& r, std::ostream* out) {
  *out << "(handled=" << r.handled << ", value=" << r.value << ")";
}

namespace {

constexpr uint64_t kMs = 1'000'000;

std::string label(const LayerDecision& decision) {
  return "decision tag " + std::to_string(decision_tag(decision));
}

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

// ---- Decision to directive ---------------------------------------------------------

struct MappingCase {
  LayerDecision decision;
  ConnectDirective on_connect;
  StreamDirective on_stream;
};

const MappingCase kMappings[] = {
    {Continue{}, ConnectDirective::proceed(), StreamDirective::proceed()},
    {DelayNs{7}, ConnectDirective::delay(7), StreamDirective::delay(7)},
    {DelayNs{0}, ConnectDirective::delay(0), StreamDirective::delay(0)},
    {Drop{}, ConnectDirective::fail(ECONNREFUSED), StreamDirective::fail(EIO)},
    {TimeoutMs{5000}, ConnectDirective::fail(ETIMEDOUT), StreamDirective::fail(ETIMEDOUT)},
    {Error{"engine"}, ConnectDirective::fail(EIO), StreamDirective::fail(EIO)},
    {ConnectionErrorKind{QUARVELIX_CONN_ERROR_NONE}, ConnectDirective::fail(EIO),
     StreamDirective::fail(EIO)},
    {ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET}, ConnectDirective::fail(ECONNRESET),
     StreamDirective::fail(ECONNRESET)},
    {ConnectionErrorKind{QUARVELIX_CONN_ERROR_REFUSED}, ConnectDirective::fail(ECONNREFUSED),
     StreamDirective::fail(ECONNREFUSED)},
    {ConnectionErrorKind{QUARVELIX_CONN_ERROR_UNREACHABLE}, ConnectDirective::fail(ENETUNREACH),
     StreamDirective::fail(ENETUNREACH)},
    {ConnectionErrorKind{QUARVELIX_CONN_ERROR_UNREACHABLE + 1}, ConnectDirective::fail(EIO),
     StreamDirective::fail(EIO)},
    {ConnectionErrorKind{UINT64_MAX}, ConnectDirective::fail(EIO), StreamDirective::fail(EIO)},
    {StageReorder{}, ConnectDirective::fail(EIO), StreamDirective::proceed()},
    {Duplicate{2}, ConnectDirective::fail(EIO), StreamDirective::proceed()},
    {Nxdomain{}, ConnectDirective::fail(EIO), StreamDirective::fail(EIO)},
    {Mutate{{MutationRecord{}}}, ConnectDirective::fail(EIO), StreamDirective::proceed()},
};

TEST(DecisionMapping, Connect) {
  for (const MappingCase& c : kMappings) {
    EXPECT_EQ(map_connect_decision(c.decision), c.on_connect) << label(c.decision);
  }
  EXPECT_EQ(ConnectDirective::fail(EIO).value, -1);
}

// Every stream decision maps the same on blocking and non-blocking descriptors, apart
// from a delay on a non-blocking one (tested below), and none but that starts a wait.
TEST(DecisionMapping, Stream) {
  FakeTime time;
  WaitTable waits;
  NetworkModel model{waits, time};
  for (const MappingCase& c : kMappings) {
    for (const Direction direction : {Direction::Uplink, Direction::Downlink}) {
      EXPECT_EQ(model.map_stream_decision(3, direction, c.decision, false), c.on_stream)
          << label(c.decision);
      if (std::holds_alternative<DelayNs>(c.decision)) continue;
      EXPECT_EQ(model.map_stream_decision(3, direction, c.decision, true), c.on_stream)
          << label(c.decision);
    }
  }
  EXPECT_TRUE(waits.empty());
}

// ---- Non-blocking delays -----------------------------------------------------------

// The model of a wait table and a clock the test moves by hand.
class NonblockingDelay : public testing::Test {
 protected:
  FakeTime time_{1'000 * kMs};
  WaitTable waits_;
  NetworkModel model_{waits_, time_};
};

// The EAGAIN time is the delay: the call that finds the wait over goes on at once, without
// sleeping the delay a second time.
TEST_F(NonblockingDelay, TheWaitIsTheDelay) {
  const uint64_t start = time_.now;
  struct Step {
    uint64_t at_ms;  // after start
    StreamDirective expected;
  };
  const Step steps[] = {
      {0, StreamDirective::fail(EAGAIN)},   // starts the wait
      {1, StreamDirective::fail(EAGAIN)},   //
      {19, StreamDirective::fail(EAGAIN)},  //
      {20, StreamDirective::proceed()},     // ends it: no sleep
      {20, StreamDirective::fail(EAGAIN)},  // a new wait from 20 ms
      {39, StreamDirective::fail(EAGAIN)},  //
      {45, StreamDirective::proceed()},
  };
  for (const Step& s : steps) {
    time_.now = start + s.at_ms * kMs;
    EXPECT_EQ(model_.map_stream_decision(7, Direction::Uplink, DelayNs{20 * kMs}, true),
              s.expected)
        << s.at_ms;
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(NonblockingDelay, ZeroDelayNeverWaits) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(waits_.delay_pending(7, Direction::Uplink, 0, time_.now));
    EXPECT_EQ(model_.map_stream_decision(7, Direction::Uplink, DelayNs{0}, true),
              StreamDirective::proceed());
  }
  EXPECT_TRUE(waits_.empty());
}

// A call that goes on, whatever its decision, ends a wait that is over: a later delay
// starts a wait of its own rather than finding the old one elapsed. A wait still running
// stays.
TEST_F(NonblockingDelay, ACallThatGoesOnEndsAnElapsedWait) {
    EXPECT_TRUE(waits_.delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  waits_.went_on(7, Direction::Uplink, time_.now + 10 * kMs);
  EXPECT_TRUE(waits_.wait_of(7, Direction::Uplink).has_value());
  time_.now += 50 * kMs;
  EXPECT_EQ(model_.map_stream_decision(7, Direction::Uplink, Continue{}, true),
            StreamDirective::proceed());
  waits_.went_on(7, Direction::Uplink, time_.now);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(model_.map_stream_decision(7, Direction::Uplink, DelayNs{20 * kMs}, true),
            StreamDirective::fail(EAGAIN));
}

}  // namespace
}  // namespace quarvelix
