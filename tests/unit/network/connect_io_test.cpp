#include "connect_io.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr int kFd = 9;

// The decisions a connect asks for and the kind of its descriptor.
struct Outside {
  int decisions = 0;
  DescriptorKind kind = DescriptorKind::Stream;
};
Outside* OUTSIDE = nullptr;

class ConnectBody : public testing::Test {
 protected:
  ~ConnectBody() override { OUTSIDE = nullptr; }

  DirectiveResult connect(const Config& config) {
    const ConnectWorld world{
        engine_,
        [](std::string_view, DecisionEvaluation evaluation) {
          ++OUTSIDE->decisions;
          return evaluation();
        },
        time_,
        [](int) { return OUTSIDE->kind; },
    };
    return connect_faults(world, kFd, config);
  }

  Outside outside_;
  const bool outside_known_ = (OUTSIDE = &outside_, true);
  // The sleeps a connect takes move this clock, the engine's too.
  FakeTime time_{5 * kSecond};
  ChaosEngine engine_{time_};
};

// The kernel's connection-request timer: each lost try is sent again after 1 s, doubling,
// each with its own decision, and the sixth loss in a row gives up after its wait: 63 s
// in all, on the test's clock.
TEST_F(ConnectBody, LostConnectionRequestsAreRetriedThenTimeOut) {
  Config config;
  config.loss_ppm = 1'000'000;
  config.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  errno = 4321;
  const DirectiveResult result = connect(config);
  EXPECT_TRUE(result.handled);
  EXPECT_EQ(result.value, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(time_.sleeps,
            (std::vector<uint64_t>{1 * kSecond, 2 * kSecond, 4 * kSecond, 8 * kSecond,
                                   16 * kSecond, 32 * kSecond}));
  EXPECT_EQ(outside_.decisions, 6);
}

// A try that passes ends the retries and the real connect is made: at half a chance the
// seeded run passes within a few tries, every wait before it a retry's.
TEST_F(ConnectBody, ARetryThatPassesConnects) {
  Config config;
  config.loss_ppm = 500'000;
  config.seed = 3;
  config.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  errno = 4321;
  const DirectiveResult result = connect(config);
  EXPECT_FALSE(result.handled);
  EXPECT_EQ(errno, 4321);
  ASSERT_EQ(static_cast<size_t>(outside_.decisions), time_.sleeps.size() + 1);
  for (size_t i = 0; i < time_.sleeps.size(); ++i) EXPECT_EQ(time_.sleeps[i], kSecond << i);
}

// What else a connect meets: today's answers with zero fields, a datagram socket's connect
// (nothing sent) passing under the network model, time-outs that wait.
TEST_F(ConnectBody, OtherAnswers) {
  struct Case {
    const char* what;
    uint64_t loss_model;
    uint64_t timeout_mode;
    uint64_t connect_timeout_ms;
    DescriptorKind kind;
    bool handled;
    int error;
    std::vector<uint64_t> sleeps;
  };
  const Case cases[] = {
      {"error model", QUARVELIX_LOSS_MODEL_ERROR, 0, 0, DescriptorKind::Stream, true, ECONNREFUSED, {}},
      {"datagram", QUARVELIX_LOSS_MODEL_NETWORK, 0, 0, DescriptorKind::Datagram, false, 0, {}},
      {"time-out at once", 0, QUARVELIX_TIMEOUT_AT_ONCE, 2'000, DescriptorKind::Stream, true, ETIMEDOUT, {}},
      {"time-out that waits", 0, QUARVELIX_TIMEOUT_WAIT, 2'000, DescriptorKind::Stream, true, ETIMEDOUT,
       {2 * kSecond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    time_.sleeps.clear();
    outside_.kind = c.kind;
    Config config;
    config.loss_ppm = c.connect_timeout_ms == 0 ? 1'000'000 : 0;
    config.loss_model = c.loss_model;
    config.timeout_mode = c.timeout_mode;
    config.connect_timeout_ms = c.connect_timeout_ms;
    errno = 4321;
    const DirectiveResult result = connect(config);
    EXPECT_EQ(result.handled, c.handled);
    EXPECT_EQ(errno, c.handled ? c.error : 4321);
    EXPECT_EQ(time_.sleeps, c.sleeps);
  }
}

// A non-blocking connect sleeps nothing: its tries are decided at once, and the connect is
// in progress for their time (EALREADY when repeated), then SO_ERROR tells the outcome
// once. The real connect is made at once but for an answer without a wait, and a failure
// told abandons it.
TEST_F(ConnectBody, ANonBlockingConnectIsInProgressForItsTries) {
  struct Case {
    const char* what;
    Config config;
    int answer_errno;  // of the call itself
    uint64_t wait_ns;  // in progress this long (0: not in progress)
    int outcome;       // SO_ERROR after the wait
    int real_calls;
  };
  Config lost;
  lost.loss_ppm = 1'000'000;
  lost.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  Config delayed;
  delayed.latency_ns = kSecond / 2;
  Config refused;
  refused.loss_ppm = 1'000'000;  // the error model: refused at once
  Config timed_out;
  timed_out.connect_timeout_ms = 2'000;
  timed_out.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
  const Case cases[] = {
      {"lost requests time out after the kernel's timer", lost, EINPROGRESS, 63 * kSecond,
       ETIMEDOUT, 1},
      {"a delay connects at once and withholds for its time", delayed, EINPROGRESS, kSecond / 2,
       0, 1},
      {"a time-out that waits", timed_out, EINPROGRESS, 2 * kSecond, ETIMEDOUT, 1},
      {"a refusal without a wait answers at once", refused, ECONNREFUSED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WaitTable waits;
    time_.sleeps.clear();
    int real_calls = 0;
    const ConnectWorld world{
        engine_,
        [](std::string_view, DecisionEvaluation evaluation) { return evaluation(); },
        time_,
        [](int) { return DescriptorKind::Stream; },
        &waits,
        [](int) { return true; },
    };
    const auto real = [&] {
      ++real_calls;
      errno = EINPROGRESS;
      return -1;
    };
    errno = 0;
    EXPECT_EQ(connect_with_faults(world, kFd, c.config, real), -1);
    EXPECT_EQ(errno, c.answer_errno);
    EXPECT_TRUE(time_.sleeps.empty());
    EXPECT_EQ(real_calls, c.real_calls);
    if (c.wait_ns == 0) {
      EXPECT_TRUE(waits.empty());
      continue;
    }
    int abandoned = 0;
    const auto abandon = [&] { ++abandoned; };
    EXPECT_EQ(connect_again(waits, time_, kFd, abandon), std::optional<int>(EALREADY));
    EXPECT_EQ(connect_outcome(waits, time_, kFd, 0, abandon), 0) << "in progress";
    time_.now += c.wait_ns - 1;
    EXPECT_EQ(connect_outcome(waits, time_, kFd, 0, abandon), 0) << "in progress";
    time_.now += 1;
    EXPECT_EQ(connect_outcome(waits, time_, kFd, 0, abandon), c.outcome);
    EXPECT_EQ(connect_outcome(waits, time_, kFd, 0, abandon), 0) << "told once";
    EXPECT_EQ(connect_again(waits, time_, kFd, abandon), std::nullopt) << "the kernel answers";
    EXPECT_EQ(abandoned, c.outcome != 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace quarvelix
