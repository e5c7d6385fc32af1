#include "directive.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ostream>

#include "directive_print.h"
#include "fake_time.h"

namespace quarvelix {


namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(ApplyDirective, FailSetsErrnoOthersLeaveItAlone) {
  struct Case {
    StreamDirective directive;
    DirectiveResult result;
    int errno_after;
  };
  const Case cases[] = {
      {StreamDirective::proceed(), {false, 0}, 4242},
      {StreamDirective::delay(0), {false, 0}, 4242},
      {StreamDirective::delay(1000), {false, 0}, 4242},
      {StreamDirective::fail(EAGAIN), {true, -1}, EAGAIN},
      {StreamDirective::fail(ETIMEDOUT), {true, -1}, ETIMEDOUT},
  };
  const FakeTime time;
  for (const Case& c : cases) {
    errno = 4242;
    EXPECT_EQ(apply_stream_directive(c.directive, time), c.result);
    EXPECT_EQ(errno, c.errno_after);

    const ConnectDirective connect{static_cast<ConnectDirective::Kind>(c.directive.kind),
                                   c.directive.delay_ns, c.directive.error, c.directive.value};
    errno = 4242;
    EXPECT_EQ(apply_connect_directive(connect, time), c.result);
    EXPECT_EQ(errno, c.errno_after);
  }
}

TEST(ApplyDirective, SetErrnoValue) {
  set_errno_value(ECONNRESET);
  EXPECT_EQ(errno, ECONNRESET);
}

// ---- Blocking delays ---------------------------------------------------------------

std::atomic<int> g_alarms{0};
void count_alarm(int) { g_alarms.fetch_add(1); }

// SIGALRM every 30 ms interrupts nanosleep. A handler that asks for SA_RESTART would not
// have ended a blocking call: the delay lasts its full time. One without it would have:
// the delay ends with EINTR at the first signal, as the kernel's own blocking call would.
// A process timer rather than another thread's pthread_kill: under qemu-i386 joining a
// thread that signalled the main thread fails.
TEST(BlockingDelay, OnlySignalsThatInterruptCallsShortenIt) {
  struct Case {
    int flags;
    DirectiveResult result;
    bool whole;
    int errno_after;
  };
  const Case cases[] = {
      {SA_RESTART, {false, 0}, true, 4242},
      {0, {true, -1}, false, EINTR},
  };
  constexpr uint64_t kDelay = 300 * kMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = c.flags;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    g_alarms = 0;
    const itimerval every_30ms{{0, 30'000}, {0, 30'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_30ms, nullptr), 0);

    errno = 4242;
    const auto start = std::chrono::steady_clock::now();
    const DirectiveResult result =
        apply_stream_directive(StreamDirective::delay(kDelay), RealTimeSource());
    const auto slept = std::chrono::steady_clock::now() - start;
    const int errno_after = errno;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(result, c.result);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slept).count();
    if (c.whole) {
      EXPECT_GE(ns, static_cast<int64_t>(kDelay));
    } else {
      EXPECT_LT(ns, static_cast<int64_t>(kDelay));
    }
    EXPECT_GT(g_alarms.load(), 0) << "the sleep was never interrupted";
    EXPECT_EQ(errno_after, c.errno_after);
  }
}

}  // namespace
}  // namespace quarvelix
