#include "network_model.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <ostream>
#include <string>
#include <variant>

#include "directive_print.h"
#include "fake_time.h"

namespace quarvelix {


void PrintTo(const StreamPlan& p, std::ostream* out) {
  PrintTo(p.directive, out);
  *out << " hold=" << p.hold << " waits=" << p.waits << " sleep_after_ns=" << p.sleep_after_ns
       << " draws_reorder=" << p.draws_reorder;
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

// ---- Plans of sends and receives -----------------------------------------------------

// The kernel's answer to the model's question whether a descriptor blocks.
bool g_nonblocking = false;
bool kernel_nonblocking(int) { return g_nonblocking; }

class StreamPlans : public testing::Test {
 protected:
  ~StreamPlans() override { g_nonblocking = false; }

  StreamCall call(Direction direction, bool may_hold = true, bool peek = false) const {
    return StreamCall{kFd, direction, may_hold, peek, false, false, kernel_nonblocking};
  }

  static constexpr int kFd = 7;
  FakeTime time_{1'000 * kMs};
  WaitTable waits_;
  NetworkModel model_{waits_, time_};
};

CallModel model_of(uint64_t loss_model, DescriptorKind kind, uint64_t reorder_ppm = 0) {
  Config config;
  config.loss_model = loss_model;
  config.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
  config.reorder_ppm = reorder_ppm;
  config.reorder_max_delay_ns = 30 * kMs;
  return CallModel::of(config, kind);
}

// What a send or receive carries out for each decision, by the descriptor's mode and the
// model: a receive's delay counts from when its data is there, holds are byte-level
// reordering only, a peek's loss passes, and a delayed call that may still be reordered
// says so.
TEST_F(StreamPlans, ForEachDecisionCallAndModel) {
  const CallModel errors = model_of(QUARVELIX_LOSS_MODEL_ERROR, DescriptorKind::Stream, 1);
  const CallModel stream = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Stream, 1);
  const CallModel datagram = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Datagram);
  struct Case {
    const char* what;
    Direction direction;
    bool nonblocking;
    bool readable;
    bool peek;
    const CallModel& model;
    LayerDecision decision;
    StreamPlan expected;
  };
  const Direction kSend = Direction::Uplink;
  const Direction kReceive = Direction::Downlink;
  const auto delay = [](uint64_t ns) { return StreamDirective::delay(ns); };
  const Case cases[] = {
      {"a blocking send sleeps its delay, then may be reordered", kSend, false, true, false,
       errors, DelayNs{5 * kMs}, {delay(5 * kMs), false, false, 0, true}},
      {"a blocking receive sleeps its delay once its data is there", kReceive, false, true,
       false, errors, DelayNs{5 * kMs}, {{}, false, false, 5 * kMs, true}},
      {"a non-blocking receive with data waits its delay", kReceive, true, true, false, errors,
       DelayNs{5 * kMs}, {StreamDirective::fail(EAGAIN), false, true, 0, true}},
      {"a non-blocking receive without data meets the kernel's answer", kReceive, true, false,
       false, errors, DelayNs{5 * kMs}, {{}, false, true, 0, true}},
      {"a reorder on a stream of the error model holds the bytes", kSend, false, true, false,
       errors, StageReorder{}, {{}, true, false, 0, false}},
      {"a non-blocking receive that holds answers EAGAIN", kReceive, true, true, false, errors,
       StageReorder{}, {{}, true, true, 0, false}},
      {"bytes kept in order stall for the hold", kSend, false, true, false, stream,
       StageReorder{}, {delay(30 * kMs), false, false, 0, false}},
      {"a lost stream call stalls for its retransmission", kReceive, false, true, false, stream,
       Drop{}, {delay(200 * kMs), false, false, 0, false}},
      {"a lost datagram vanishes", kSend, false, true, false, datagram, Drop{},
       {StreamDirective::discard(), false, false, 0, false}},
      {"a peek's lost datagram passes", kReceive, false, true, true, datagram, Drop{},
       {{}, false, false, 0, false}},
      {"a time-out that waits, non-blocking", kSend, true, true, false, stream, TimeoutMs{3},
       {StreamDirective::fail(EAGAIN), false, true, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    waits_.forget(kFd);
    g_nonblocking = c.nonblocking;
    time_.readable = c.readable;
    EXPECT_EQ(model_.map_stream(call(c.direction, true, c.peek), c.decision, c.model, nullptr),
              c.expected);
  }
  // A call that cannot hold neither holds nor draws a reorder after its delay.
  EXPECT_EQ(model_.map_stream(call(kSend, false), StageReorder{}, errors, nullptr),
            StreamPlan{});
  EXPECT_FALSE(model_.map_stream(call(kSend, false), DelayNs{1}, errors, nullptr).draws_reorder);
}

// A stall or a time-out that waits is met by the next call in its direction: EAGAIN inside
// it, then the stalled call goes on without a new decision, or the time-out fails.
// On a blocking descriptor, MSG_DONTWAIT makes every wait a non-blocking one; a call
// bounded by the socket's time-out waits so for a fault's delay only, and a receive that
// holds what it got still blocks for more.
TEST_F(StreamPlans, DontwaitAndBoundedCallsOfABlockingDescriptor) {
  const CallModel errors = model_of(QUARVELIX_LOSS_MODEL_ERROR, DescriptorKind::Stream, 1);
  struct Case {
    const char* what;
    Direction direction;
    bool dontwait;
    bool bounded;
    LayerDecision decision;
    StreamPlan expected;
  };
  const StreamDirective eagain = StreamDirective::fail(EAGAIN);
  const Case cases[] = {
      {"a send with MSG_DONTWAIT waits its delay", Direction::Uplink, true, false,
       DelayNs{5 * kMs}, {eagain, false, true, 0, true}},
      {"a receive with MSG_DONTWAIT waits its delay", Direction::Downlink, true, false,
       DelayNs{5 * kMs}, {eagain, false, true, 0, true}},
      {"a receive with MSG_DONTWAIT that holds answers EAGAIN", Direction::Downlink, true,
       false, StageReorder{}, {{}, true, true, 0, false}},
      {"a bounded send waits its delay", Direction::Uplink, false, true, DelayNs{5 * kMs},
       {eagain, false, true, 0, true}},
      {"a bounded receive waits its delay", Direction::Downlink, false, true, DelayNs{5 * kMs},
       {eagain, false, true, 0, true}},
      {"a bounded receive that holds blocks for more", Direction::Downlink, false, true,
       StageReorder{}, {{}, true, false, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    waits_.forget(kFd);
    time_.readable = true;
    StreamCall planned = call(c.direction);
    planned.dontwait = c.dontwait;
    planned.bounded = c.bounded;
    EXPECT_EQ(model_.map_stream(planned, c.decision, errors, nullptr), c.expected);
  }
}

TEST_F(StreamPlans, ResumingAWait) {
  EXPECT_EQ(model_.resume(kFd, Direction::Uplink), std::nullopt);
  waits_.start(kFd, Direction::Uplink, WaitReason::Stall, time_.now + 10 * kMs);
  waits_.start(kFd, Direction::Downlink, WaitReason::Timeout, time_.now + 10 * kMs);
  EXPECT_EQ(model_.resume(kFd, Direction::Uplink), StreamPlan{StreamDirective::fail(EAGAIN)});
  time_.now += 10 * kMs;
  EXPECT_EQ(model_.resume(kFd, Direction::Uplink), StreamPlan{});
  EXPECT_EQ(model_.resume(kFd, Direction::Downlink), StreamPlan{StreamDirective::fail(ETIMEDOUT)});
  EXPECT_TRUE(waits_.empty());
  waits_.start(kFd, Direction::Uplink, WaitReason::Delay, time_.now + 10 * kMs);
  EXPECT_EQ(model_.resume(kFd, Direction::Uplink), std::nullopt) << "a delay is decided anew";
}

// A delayed call drawn for a reorder once its delay is over.
TEST_F(StreamPlans, AReorderAfterADelay) {
  const CallModel errors = model_of(QUARVELIX_LOSS_MODEL_ERROR, DescriptorKind::Stream, 1);
  const CallModel stream = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Stream, 1);
  StreamPlan plan;
  plan.sleep_after_ns = 5 * kMs;
  EXPECT_EQ(model_.reorder_after_delay(call(Direction::Uplink), errors, plan),
            StreamDirective::proceed());
  EXPECT_TRUE(plan.hold) << "byte-level reordering holds the bytes";

  plan = StreamPlan{};
  plan.sleep_after_ns = 5 * kMs;
  EXPECT_EQ(model_.reorder_after_delay(call(Direction::Downlink), stream, plan),
            StreamDirective::proceed());
  EXPECT_EQ(plan.sleep_after_ns, 35 * kMs) << "a blocking receive sleeps the hold too";

  plan = {};
  EXPECT_EQ(model_.reorder_after_delay(call(Direction::Uplink), stream, plan),
            StreamDirective::delay(30 * kMs));
  plan = StreamPlan{};
  plan.waits = true;
  EXPECT_EQ(model_.reorder_after_delay(call(Direction::Downlink), stream, plan),
            StreamDirective::fail(EAGAIN));
  EXPECT_EQ(waits_.wait_of(kFd, Direction::Downlink)->reason, WaitReason::Stall);
}

// Duplicates go out but for bytes kept in order.
TEST(CopiesSent, DuplicatesButNotOfBytesKeptInOrder) {
  const CallModel errors = model_of(QUARVELIX_LOSS_MODEL_ERROR, DescriptorKind::Stream);
  const CallModel stream = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Stream);
  const CallModel datagram = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Datagram);
  EXPECT_EQ(copies_sent(Duplicate{3}, errors), 3u);
  EXPECT_EQ(copies_sent(Duplicate{3}, datagram), 3u);
  EXPECT_EQ(copies_sent(Duplicate{3}, stream), 0u);
  EXPECT_EQ(copies_sent(Continue{}, errors), 0u);
}

// ---- Connects and lookups -----------------------------------------------------------

// A lost connection request is sent again after 1 s, 2 s, 4 s ...; the sixth loss in a row
// gives up after its wait. Other decisions, a datagram socket's loss and the error model's
// map once.
TEST(ConnectTries, LostRequestsAreTriedAgainThenGiveUp) {
  const CallModel stream = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Stream);
  uint32_t lost = 0;
  for (uint64_t wait_s : {1, 2, 4, 8, 16}) {
    const ConnectStep step = map_connect_try(Drop{}, stream, lost);
    EXPECT_EQ(step.directive, ConnectDirective::delay(wait_s * 1'000'000'000)) << wait_s;
    EXPECT_TRUE(step.try_again);
  }
  const ConnectStep last = map_connect_try(Drop{}, stream, lost);
  EXPECT_EQ(last.directive, ConnectDirective::fail_after(32'000'000'000, ETIMEDOUT));
  EXPECT_FALSE(last.try_again);

  const CallModel datagram = model_of(QUARVELIX_LOSS_MODEL_NETWORK, DescriptorKind::Datagram);
  const CallModel errors = model_of(QUARVELIX_LOSS_MODEL_ERROR, DescriptorKind::Stream);
  lost = 0;
  EXPECT_EQ(map_connect_try(Drop{}, datagram, lost).directive, ConnectDirective::proceed());
  EXPECT_EQ(map_connect_try(Drop{}, errors, lost).directive, ConnectDirective::fail(ECONNREFUSED));
  EXPECT_EQ(map_connect_try(DelayNs{5}, stream, lost).directive, ConnectDirective::delay(5));
  EXPECT_EQ(lost, 0u);
}

TEST(LookupMapping, EachDecision) {
  struct Case {
    LayerDecision decision;
    LookupAction action;
  };
  const Case cases[] = {
      {Continue{}, {}},
      {DelayNs{7}, {7, true, 0}},
      {TimeoutMs{2}, {2 * kMs, false, EAI_AGAIN}},
      {Nxdomain{}, {0, false, EAI_NONAME}},
      {Drop{}, {0, false, EAI_FAIL}},
      {Error{"replay"}, {0, false, EAI_FAIL}},
      {StageReorder{}, {0, false, EAI_FAIL}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_lookup_decision(c.decision), c.action) << label(c.decision);
  }
}

}  // namespace
}  // namespace quarvelix
