/*
 * Tests the steps between a decision about a socket call and its effect on the caller: mapping
 * decisions to directives, applying them, and keeping the waits and held datagrams that outlast a
 * call. Mapping a delay on a non-blocking descriptor starts a wait in the runtime's WaitTable, and
 * later calls on that descriptor and direction read it until it is over. Held datagrams live in
 * one queue per descriptor and direction, reached through with_reorder_pending and its receive
 * twin, which lock the queue while the callback runs. forget drops both kinds of state for a
 * descriptor. Most tests move a FakeTime by hand, but the signal test sleeps for real and the last
 * queue tests use real threads.
 */
#include "runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "fake_time.h"

namespace quarvelix {

// Readable failures; found by argument-dependent lookup.
template <typename Family>
void PrintTo(const Directive<Family>& d, std::ostream* out) {
  // Indexed by the numeric value of the directive's kind, so the names must stay in the order of
  // that enum. A new kind without a name here would read past the end of the array when a failure
  // is printed.
  static const char* const kKinds[] = {"Proceed", "Delay", "Fail"};
  *out << kKinds[static_cast<int>(d.kind)] << "(delay_ns=" << d.delay_ns << ", errno=" << d.error
       << ", value=" << d.value << ")";
}
void PrintTo(const DirectiveResult& r, std::ostream* out) {
  *out << "(handled=" << r.handled << ", value=" << r.value << ")";
}

namespace {

constexpr uint64_t kMs = 1'000'000;

// Names the failing row by the tag of its decision. Rows that hold the same type, such as the
// delays of 7 and 0, print the same label.
std::string label(const LayerDecision& decision) {
  return "decision tag " + std::to_string(decision_tag(decision));
}

// ---- Decision to directive ---------------------------------------------------------

struct MappingCase {
  // One decision with the directive it must give on a connect and on a stream call. The two differ
  // where a decision makes sense for one kind of call only: reordering, duplicating and mutating
  // let a stream call proceed but fail a connect with EIO.
  LayerDecision decision;
  ConnectDirective on_connect;
  StreamDirective on_stream;
};

// Drop also differs by call: a connect sees ECONNREFUSED, a stream call EIO. Connection error
// kinds outside the known ones, here one past UNREACHABLE and UINT64_MAX, fall back to EIO rather
// than to success, and so does the kind NONE. A time-out maps to ETIMEDOUT whatever its length.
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
  FakeTime time;
  InterceptorRuntime runtime{time};
  for (const MappingCase& c : kMappings) {
    EXPECT_EQ(map_connect_decision(c.decision), c.on_connect) << label(c.decision);
  }
  // A failing directive carries the -1 that the intercepted call returns, so that callers find the
  // usual pair of -1 and errno.
  EXPECT_EQ(ConnectDirective::fail(EIO).value, -1);
}

// Every stream decision maps the same on blocking and non-blocking descriptors, apart
// from a delay on a non-blocking one (tested below), and none but that starts a wait.
TEST(DecisionMapping, Stream) {
  FakeTime time;
  InterceptorRuntime runtime{time};
  for (const MappingCase& c : kMappings) {
    for (const Direction direction : {Direction::Uplink, Direction::Downlink}) {
      EXPECT_EQ(map_stream_decision(runtime, 3, direction, c.decision, false), c.on_stream)
          << label(c.decision);
      // On a non-blocking descriptor a delay becomes EAGAIN and starts a wait, which would differ
      // from the table and leave the runtime's waits non-empty at the end of this test.
      if (std::holds_alternative<DelayNs>(c.decision)) continue;
      EXPECT_EQ(map_stream_decision(runtime, 3, direction, c.decision, true), c.on_stream)
          << label(c.decision);
    }
  }
  EXPECT_TRUE(runtime.waits().empty());
}

// handled tells the caller whether the call has already been answered. Proceed and delay give
// false, so the real call still has to be made, while fail gives true together with the value to
// return.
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
  // With the fake clock, the row that delays by 1000 ns does not depend on real sleeping or on
  // signals reaching the test process.
  const FakeTime time;
  for (const Case& c : cases) {
    errno = 4242;
    EXPECT_EQ(apply_stream_directive(c.directive, time), c.result);
    EXPECT_EQ(errno, c.errno_after);

    // The connect directive has a Kind of its own, so the stream kind is converted by number. This
    // holds as long as both enums list their kinds in the same order.
    const ConnectDirective connect{static_cast<ConnectDirective::Kind>(c.directive.kind),
                                   c.directive.delay_ns, c.directive.error, c.directive.value};
    // Set again because the stream half of a failing row has just changed errno. Without this the
    // connect half could pass on a leftover value.
    errno = 4242;
    EXPECT_EQ(apply_connect_directive(connect, time), c.result);
    EXPECT_EQ(errno, c.errno_after);
  }
}

TEST(ApplyDirective, SetErrnoValue) {
  set_errno_value(ECONNRESET);
  EXPECT_EQ(errno, ECONNRESET);
}

// ---- The bytes of a call -------------------------------------------------------------

TEST(CallBytes, OneBufferOrAVector) {
  char a[] = "abc", b[] = "", c[] = "defgh";
  // The empty middle part checks that a zero-length buffer neither ends the walk over the vector
  // nor adds to the size: 3 + 0 + 5 gives 8.
  iovec parts[] = {{a, 3}, {b, 0}, {c, 5}};
  const IoView vector = *IoView::vector(parts, 3);
  EXPECT_EQ(vector.size(), 8u);
  std::vector<uint8_t> scratch;
  const auto all = vector.contiguous(scratch);
  EXPECT_EQ(std::string(all.begin(), all.end()), "abcdefgh");
  // The limit cuts inside a part: four bytes are the three of the first buffer and one of the
  // last.
  const auto head = vector.contiguous(scratch, 4);
  EXPECT_EQ(std::string(head.begin(), head.end()), "abcd");

  std::vector<iovec> storage;
  // Shortening a vector needs changed lengths, and these are written to storage, not to the
  // caller's array. For five bytes the entries become 3, 0 and 2, so the count stays 3. The view
  // relies on storage, which is why it is checked before the next prefix call reuses that vector.
  const IoView first_five = vector.prefix(5, storage);
  EXPECT_EQ(first_five.size(), 5u);
  EXPECT_EQ(first_five.count(), 3);
  EXPECT_EQ(first_five.iov()[2].iov_len, 2u);
  EXPECT_EQ(vector.prefix(100, storage).size(), 8u);

  const IoView single = IoView::buffer(a, 3);
  EXPECT_EQ(single.contiguous(scratch).data(), reinterpret_cast<const uint8_t*>(a))
      << "one buffer is used in place";
  // A copied view must lead to the same buffer as the one it was copied from. This guards the
  // single-buffer form, which has no caller's iovec array to point to.
  const IoView copied = single;
  EXPECT_EQ(copied.iov()->iov_base, a);
  EXPECT_EQ(single.prefix(2, storage).iov()->iov_len, 2u);

  // A view can know how many bytes a call moves without having access to them. Code that wants the
  // contents must ask has_bytes first, since contiguous returns an empty range here although size
  // says 4096.
  const IoView sendfile_bytes = IoView::length_only(4096);
  EXPECT_FALSE(sendfile_bytes.has_bytes());
  EXPECT_EQ(sendfile_bytes.size(), 4096u);
  EXPECT_TRUE(sendfile_bytes.contiguous(scratch).empty());

  // What the kernel refuses before reading: such calls are passed on as they are.
  iovec huge[] = {{a, SIZE_MAX / 2}, {c, SIZE_MAX / 2}};
  EXPECT_FALSE(IoView::vector(parts, -1));
  EXPECT_FALSE(IoView::vector(parts, IOV_MAX + 1));
  EXPECT_FALSE(IoView::vector(nullptr, 1));
  // The two lengths add up to SIZE_MAX - 1, which does not overflow size_t but is more than an
  // ssize_t can report, so the vector is refused.
  EXPECT_FALSE(IoView::vector(huge, 2));
  // A null array is refused when it claims an entry but accepted with a count of 0, where there is
  // nothing to read.
  EXPECT_EQ(IoView::vector(nullptr, 0)->size(), 0u);
}

// ---- Non-blocking delays -----------------------------------------------------------

// A runtime whose clock the test moves by hand.
class FakeClockTest : public testing::Test {
 protected:
  // Declared before the runtime because members are initialised in this order and the runtime is
  // built from the clock.
  FakeTime time_{1'000 * kMs};
  InterceptorRuntime runtime_{time_};
};

using NonblockingDelay = FakeClockTest;

// The EAGAIN time is the delay: the call that finds the wait over goes on at once, without
// sleeping the delay a second time.
TEST_F(NonblockingDelay, TheWaitIsTheDelay) {
  const uint64_t start = time_.now;
  struct Step {
    uint64_t at_ms;  // after start
    StreamDirective expected;
  };
  // The second wait starts at 20 ms and so runs to 40 ms. The call at 39 ms is still refused and
  // the one at 45 ms goes on. A wait counted from the first call, or from the latest refusal,
  // would give other results.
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
    EXPECT_EQ(map_stream_decision(runtime_, 7, Direction::Uplink, DelayNs{20 * kMs}, true),
              s.expected)
        << s.at_ms;
  }
  EXPECT_TRUE(runtime_.waits().empty());
}

// The first delay sets the deadline; later decisions of the same wait (jitter) do not
// move it, so what readiness calls were told holds.
TEST_F(NonblockingDelay, TheFirstDelaySetsTheDeadline) {
  // The first call fixes the deadline at 20 ms. At 10 ms a delay of 5 ms would end at 15 ms, but
  // the wait stays as it was. At 20 ms a delay of 50 ms is asked for, yet the wait is found to be
  // over and the answer is false.
  WaitTable& waits = runtime_.waits();
  EXPECT_TRUE(waits.delay_pending(7, Direction::Downlink, 20 * kMs, time_.now));
  EXPECT_EQ(waits.next_deadline(7, Direction::Downlink, time_.now), time_.now + 20 * kMs);
  EXPECT_TRUE(waits.delay_pending(7, Direction::Downlink, 5 * kMs, time_.now + 10 * kMs));
  EXPECT_FALSE(waits.delay_pending(7, Direction::Downlink, 50 * kMs, time_.now + 20 * kMs));
}

// A delay of zero must not answer EAGAIN even once. The loop repeats it so that an entry left
// behind by one round would show in the next.
TEST_F(NonblockingDelay, ZeroDelayNeverWaits) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(runtime_.waits().delay_pending(7, Direction::Uplink, 0, time_.now));
    EXPECT_EQ(map_stream_decision(runtime_, 7, Direction::Uplink, DelayNs{0}, true),
              StreamDirective::proceed());
  }
  EXPECT_TRUE(runtime_.waits().empty());
}

// Each direction of a descriptor waits on its own; other descriptors are untouched.
TEST_F(NonblockingDelay, DirectionsAndDescriptorsWaitApart) {
  // Descriptors 7 and 9 start uplink waits of 20 ms at time 0. The downlink wait on 7 starts at 5
  // ms and ends at 10 ms, when the uplink of 7 is still waiting. Ending one direction must not end
  // or shorten the other.
  WaitTable& waits = runtime_.waits();
  EXPECT_TRUE(waits.delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  EXPECT_TRUE(waits.delay_pending(9, Direction::Uplink, 20 * kMs, time_.now));
  time_.now += 5 * kMs;
  EXPECT_TRUE(waits.delay_pending(7, Direction::Downlink, 5 * kMs, time_.now)) << "a wait of its own";
  time_.now += 5 * kMs;
  EXPECT_FALSE(waits.delay_pending(7, Direction::Downlink, 5 * kMs, time_.now));
  EXPECT_TRUE(waits.delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  EXPECT_TRUE(waits.wait_of(9, Direction::Uplink).has_value());
  EXPECT_FALSE(waits.wait_of(9, Direction::Downlink).has_value());
}

TEST_F(NonblockingDelay, ClearFdStateForgetsTheWaits) {
  EXPECT_TRUE(runtime_.waits().delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  EXPECT_TRUE(runtime_.waits().delay_pending(7, Direction::Downlink, 20 * kMs, time_.now));
  runtime_.forget(7, LifeEnd::Closed);
  EXPECT_TRUE(runtime_.waits().empty());
  // Moves past the old 20 ms deadline. Had forget left the wait in place, the next call would find
  // it over and return false, and a reused descriptor number would skip its first delay.
  time_.now += 30 * kMs;
  EXPECT_TRUE(runtime_.waits().delay_pending(7, Direction::Uplink, 20 * kMs, time_.now))
      << "a new wait, not an ended one";
}

// A call that goes on, whatever its decision, ends a wait that is over: a later delay
// starts a wait of its own rather than finding the old one elapsed. A wait still running
// stays.
TEST_F(NonblockingDelay, ACallThatGoesOnEndsAnElapsedWait) {
  WaitTable& waits = runtime_.waits();
  EXPECT_TRUE(waits.delay_pending(7, Direction::Uplink, 20 * kMs, time_.now));
  // Ten milliseconds into a wait of 20 the deadline has not been reached, so going on leaves the
  // wait in the table. At 50 ms the same call removes it.
  waits.went_on(7, Direction::Uplink, time_.now + 10 * kMs);
  EXPECT_TRUE(waits.wait_of(7, Direction::Uplink).has_value());
  time_.now += 50 * kMs;
  EXPECT_EQ(map_stream_decision(runtime_, 7, Direction::Uplink, Continue{}, true),
            StreamDirective::proceed());
  waits.went_on(7, Direction::Uplink, time_.now);
  EXPECT_TRUE(waits.empty());
  // The clock has not moved since the old wait was cleared. If that wait were still there it would
  // count as over and this delay would be skipped, so EAGAIN shows that a new one began.
  EXPECT_EQ(map_stream_decision(runtime_, 7, Direction::Uplink, DelayNs{20 * kMs}, true),
            StreamDirective::fail(EAGAIN));
}

// What readiness calls read: which waits withhold a direction until when, held data,
// and errors that end waits early.
TEST_F(NonblockingDelay, WaitTableAsReadinessSeesIt) {
  WaitTable& waits = runtime_.waits();
  EXPECT_TRUE(waits.delay_pending(4, Direction::Downlink, 20 * kMs, time_.now));
  waits.set_held(5, true, time_.now);
  // Marking data as held twice must not replace the wait or add a second one. The snapshot further
  // down finds two entries, one for descriptor 4 and one for 5.
  waits.set_held(5, true, time_.now + kMs);  // still the same held wait
  const auto held = waits.wait_of(5, Direction::Downlink);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->reason, WaitReason::Held);
  EXPECT_FALSE(held->withholds(time_.now)) << "held data is ready, not withheld";
  EXPECT_EQ(waits.next_deadline(4, Direction::Downlink, time_.now), time_.now + 20 * kMs);
  // A deadline that has just been reached no longer counts as pending, in line with delay_pending,
  // which is false at exactly that time.
  EXPECT_EQ(waits.next_deadline(4, Direction::Downlink, time_.now + 20 * kMs), std::nullopt);
  EXPECT_EQ(waits.next_deadline(4, Direction::Uplink, time_.now), std::nullopt);

  const auto all = waits.snapshot();
  ASSERT_EQ(all.size(), 2u);
  // Index 1 is the downlink slot of a descriptor's pair of waits, the direction both waits here
  // were made in. The generation tells one wait from another, so waits on different descriptors
  // must not share it.
  EXPECT_NE(all[0].second[1]->generation, all[1].second[1]->generation);

  // Ends the wait at 3 ms instead of 20. The next delay_pending returns false, so the call goes on
  // at once instead of starting the delay again. That answer also uses up the entry, which is why
  // the table is empty once descriptor 5 holds nothing.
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

// ---- Blocking delays ---------------------------------------------------------------

std::atomic<int> g_alarms{0};
// Runs inside a signal handler, where few operations are allowed, so it does no more than an
// atomic add.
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
  // Ten timer periods long, so several alarms fall within the sleep even on a slow machine.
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
    // Both the first expiry and the interval are 30,000 microseconds. The repetition matters for
    // the SA_RESTART row, where the delay has to survive one interruption after another.
    const itimerval every_30ms{{0, 30'000}, {0, 30'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_30ms, nullptr), 0);

    errno = 4242;
    const auto start = std::chrono::steady_clock::now();
    const DirectiveResult result =
        apply_stream_directive(StreamDirective::delay(kDelay), RealTimeSource());
    const auto slept = std::chrono::steady_clock::now() - start;
    // Saved at once, because the calls that stop the timer and restore the handler may change
    // errno before it is checked.
    const int errno_after = errno;
    // A zero timer value disarms the timer. This comes before the old handler is put back, since a
    // late SIGALRM under the default action would end the test process.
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
    // Without this check the full-length row would also pass if no signal had arrived, and so
    // would prove nothing about interruption.
    EXPECT_GT(g_alarms.load(), 0) << "the sleep was never interrupted";
    EXPECT_EQ(errno_after, c.errno_after);
  }
}

// ---- Held datagrams ----------------------------------------------------------------

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string text_of(const SharedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Joins the payloads from front to back, so one string comparison checks both which datagrams are
// there and their order.
std::string texts_of(const std::vector<PendingDatagram>& datagrams) {
  std::string out;
  for (const PendingDatagram& d : datagrams) out += text_of(d.payload);
  return out;
}

std::string texts_of(const DatagramQueue& queue) {
  std::string out;
  for (const PendingDatagram& d : queue) out += text_of(d.payload);
  return out;
}

using ReorderQueue = FakeClockTest;

// Expects the full length back, so the text must not be empty: staging zero bytes returns nullopt
// and would fail here.
void stage_text(InterceptorRuntime& runtime, DatagramQueue& queue, const std::string& text) {
  ASSERT_EQ(stage_reorder_send(runtime, queue, text.data(), text.size(), 0), text.size());
}

// The window is the number of datagrams that may stay held. With 3, the fourth pushes out the
// oldest, so ABCD releases A and keeps BCD. A window of 0 counts as 1, which keeps a single
// datagram back until the next one arrives.
TEST_F(ReorderQueue, WindowReleasesOldestBeyondIt) {
  struct Case {
    uint64_t window;
    std::string staged;  // one letter per datagram, staged in order
    std::string released;
    std::string held;
  };
  const Case cases[] = {
      {0, "A", "", "A"},
      {0, "AB", "A", "B"},
      {1, "AB", "A", "B"},
      {3, "ABC", "", "ABC"},
      {3, "ABCD", "A", "BCD"},
      {(uint64_t{1} << 32) | 2, "ABC", "A", "BC"},  // only the low 32 bits count
      {uint64_t{1} << 32, "AB", "A", "B"},          // low bits 0: as 1
  };
  for (const Case& c : cases) {
    DatagramQueue queue;
    std::string released;
    for (char letter : c.staged) {
      stage_text(runtime_, queue, std::string(1, letter));
      // Applied after each staged datagram, as one letter at a time is added. The joined result
      // therefore also shows the order in which datagrams leave over several calls.
      released += texts_of(enforce_reorder_window(queue, c.window));
    }
    EXPECT_EQ(released, c.released) << "window " << c.window << " staged " << c.staged;
    EXPECT_EQ(texts_of(queue), c.held) << "window " << c.window << " staged " << c.staged;
  }
}

TEST_F(ReorderQueue, ExpiryReleasesDueFrontDatagrams) {
  struct Case {
    std::vector<uint64_t> staged_at_ms;  // A, B, C... at these clock readings
    uint64_t max_delay_ms;
    uint64_t flush_at_ms;
    std::string released;
  };
  // At 15 ms A is 15 ms old and B exactly 10, so both are due. C carries the time 20 ms, which is
  // ahead of the clock: an unsigned subtraction would wrap to a huge age and release it too, and
  // the expected AB rules that out.
  const Case cases[] = {
      {{0, 5, 20}, 10, 12, "A"},   {{0, 5, 20}, 10, 15, "AB"},  // exactly the maximum delay is due
      {{0, 5, 20}, 10, 30, "ABC"}, {{0, 5, 20}, 10, 9, ""},
      {{10, 0}, 10, 15, ""},        // B is due but A, in front, is not: the scan stops at A
      {{0}, 0, 1'000'000'000, ""},  // a maximum of 0 never expires
  };
  for (const Case& c : cases) {
    DatagramQueue queue;
    std::string all;
    for (size_t i = 0; i < c.staged_at_ms.size(); ++i) {
      time_.now = c.staged_at_ms[i] * kMs;
      all += static_cast<char>('A' + i);
      stage_text(runtime_, queue, all.substr(i, 1));
    }
    time_.now = c.flush_at_ms * kMs;
    const auto released = flush_expired_reorder(runtime_, queue, c.max_delay_ms * kMs);
    EXPECT_EQ(texts_of(released), c.released) << "flush at " << c.flush_at_ms;
    // Whatever the flush does, released and still held datagrams together must be the staged ones
    // in their order, so none is lost, doubled or moved.
    EXPECT_EQ(texts_of(released) + texts_of(queue), all) << "flush at " << c.flush_at_ms;
  }
}

TEST_F(ReorderQueue, StagingCopiesDataFlagsAndDestination) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DatagramQueue queue;
  char data[] = "payload";
  EXPECT_EQ(stage_reorder_sendto(runtime_, queue, data, 7, MSG_DONTWAIT, &to, sizeof to), 7u);
  std::memset(data, 'x', sizeof data);  // the caller's buffer is theirs again
  // Both the payload and the address are wiped after staging. A queue that had kept pointers
  // instead of copies would show x bytes and a zero address below.
  std::memset(&to, 0, sizeof to);
  EXPECT_EQ(stage_reorder_send(runtime_, queue, "plain", 5, MSG_MORE), 5u);

  ASSERT_EQ(queue.size(), 2u);
  const PendingDatagram& first = queue[0];
  EXPECT_EQ(text_of(first.payload), "payload");
  EXPECT_EQ(first.flags, MSG_DONTWAIT);
  EXPECT_EQ(first.address_len, sizeof(sockaddr_in));
  ASSERT_EQ(first.address.size(), sizeof(sockaddr_in));
  sockaddr_in kept;
  std::memcpy(&kept, first.address.data(), sizeof kept);
  EXPECT_EQ(kept.sin_family, AF_INET);
  EXPECT_EQ(kept.sin_port, htons(9));
  EXPECT_EQ(kept.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(first.queued_at, time_.now);

  const PendingDatagram& second = queue[1];
  EXPECT_EQ(text_of(second.payload), "plain");
  EXPECT_EQ(second.flags, MSG_MORE);
  EXPECT_TRUE(second.address.empty());
  EXPECT_EQ(second.address.data(), nullptr);
  EXPECT_EQ(second.address_len, 0u);
}

// The stored address bytes and address_len are separate values and may disagree. A later send
// passes on the caller's length, while the copy is bounded so that staging does not read further
// than a socket address can reach.
TEST_F(ReorderQueue, StagingAddressEdgeCases) {
  std::vector<uint8_t> big(4096, 0xAB);
  struct Case {
    const void* address;
    socklen_t address_len;
    size_t stored_bytes;
  };
  const Case cases[] = {
      {nullptr, 16, 0},  // no address: the length is kept, as the caller passed it
      {big.data(), 0, 0},
      // The kernel refuses such a length without reading it; copy no more than an
      // address can be, keep the caller's length so the release fails alike.
      {big.data(), 4096, sizeof(sockaddr_storage)},
  };
  for (const Case& c : cases) {
    DatagramQueue queue;
    ASSERT_EQ(stage_reorder_sendto(runtime_, queue, "x", 1, 0, c.address, c.address_len), 1u);
    EXPECT_EQ(queue.front().address.size(), c.stored_bytes);
    EXPECT_EQ(queue.front().address_len, c.address_len);
  }
}

// Returns nullopt rather than 0, so a caller can tell that nothing was staged from a count of
// bytes taken. The check covers a null buffer with a length as well as a valid buffer without one.
TEST_F(ReorderQueue, NothingToStageHoldsNothing) {
  DatagramQueue queue;
  EXPECT_EQ(stage_reorder_send(runtime_, queue, "abc", 0, 0), std::nullopt);
  EXPECT_EQ(stage_reorder_send(runtime_, queue, nullptr, 3, 0), std::nullopt);
  EXPECT_EQ(stage_reorder_sendto(runtime_, queue, "abc", 0, 0, "addr", 4), std::nullopt);
  EXPECT_EQ(stage_reorder_sendto(runtime_, queue, nullptr, 3, 0, "addr", 4), std::nullopt);
  EXPECT_TRUE(queue.empty());
}

// The flag says whether the call's own datagram was staged. If so, nothing comes out, else a call
// could release what it has just held back. Otherwise one datagram leaves from the front, A before
// B, and an empty queue gives nullopt.
TEST_F(ReorderQueue, ReleaseAfterSuccessOnlyWhenNotStaged) {
  DatagramQueue queue;
  EXPECT_EQ(pop_reorder_after_success(queue, false), std::nullopt);
  stage_text(runtime_, queue, "A");
  stage_text(runtime_, queue, "B");
  EXPECT_EQ(pop_reorder_after_success(queue, true), std::nullopt);
  const auto released = pop_reorder_after_success(queue, false);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(text_of(released->payload), "A");
  EXPECT_EQ(texts_of(queue), "B");
}

// ---- Receive snapshots and delivery ------------------------------------------------

TEST(RecvSnapshot, CopiesNoMoreThanTheCallerHad) {
  FakeTime time{77};
  InterceptorRuntime runtime{time};
  std::vector<uint8_t> buffer(512);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
  struct Case {
    const void* buffer;
    ssize_t count;
    size_t capacity;
    std::optional<size_t> held;
  };
  // The held size is the smaller of the reported count and the buffer's capacity. A count of 1500
  // for a buffer of 512 keeps 512 bytes, as reading further would leave the buffer. Zero, a failed
  // receive and a null buffer hold nothing.
  const Case cases[] = {
      {buffer.data(), 100, 512, 100},
      {buffer.data(), 1500, 512, 512},  // MSG_TRUNC reports the datagram's full length
      {buffer.data(), 0, 512, std::nullopt},
      {buffer.data(), -1, 512, std::nullopt},
      {nullptr, 100, 512, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto held = snapshot_recv_datagram(runtime, IoView::buffer(c.buffer, c.capacity),
                                             c.count, MSG_PEEK);
    ASSERT_EQ(held.has_value(), c.held.has_value()) << c.count;
    if (!held) continue;
    EXPECT_EQ(held->payload.size(), *c.held);
    EXPECT_EQ(held->queued_at, 77u) << "stamped by the runtime's clock";
    EXPECT_EQ(std::memcmp(held->payload.data(), buffer.data(), *c.held), 0);
    EXPECT_EQ(held->flags, MSG_PEEK);
    EXPECT_TRUE(held->address.empty());
    EXPECT_EQ(held->address_len, 0u);
  }
}

TEST(RecvSnapshot, KeepsTheSourceAddressWithinItsBuffer) {
  FakeTime time;
  InterceptorRuntime runtime{time};
  std::vector<uint8_t> source(8, 0x5A);
  const char data[] = "data";
  struct Case {
    const void* address;
    socklen_t reported_len;  // what the real recvfrom wrote back
    socklen_t capacity;      // the caller's value before the call
    size_t stored_bytes;
    uint32_t stored_len;
  };
  // Stored bytes are limited by the caller's capacity, while the length reported by the call is
  // kept. With 16 reported and room for 8, there are 8 bytes and a length of 16. A null address
  // gives a length of 0, unlike staging for a send, which keeps the caller's length.
  const Case cases[] = {
      {source.data(), 8, 8, 8, 8},
      {source.data(), 16, 8, 8, 16},  // truncated address: the true length is kept
      {source.data(), 0, 8, 0, 0},
      {nullptr, 16, 8, 0, 0},
  };
  for (const Case& c : cases) {
    const socklen_t len = c.reported_len;
    const auto held = snapshot_recvfrom_datagram(runtime, IoView::buffer(data, 4), 4, 0, c.address,
                                                 &len, c.capacity);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->address.size(), c.stored_bytes) << c.reported_len;
    EXPECT_EQ(held->address_len, c.stored_len) << c.reported_len;
  }
  // Without a length pointer there is no telling how much of the address buffer was filled, so the
  // datagram is kept without an address even though the buffer is valid.
  const auto no_len =
      snapshot_recvfrom_datagram(runtime, IoView::buffer(data, 4), 4, 0, source.data(), nullptr, 8);
  ASSERT_TRUE(no_len.has_value());
  EXPECT_TRUE(no_len->address.empty());
  EXPECT_EQ(no_len->address_len, 0u);
}

TEST(RecvDelivery, TruncatesToTheCallersBuffer) {
  std::vector<uint8_t> payload(1500);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const PendingDatagram held = PendingDatagram::create(payload, 0, {}, 0, 0);

  // The 1500 bytes do not fit, so the first 512 are written and 512 is returned. With the larger
  // buffer the return value is 1500, and the byte after the payload keeps its 0xEE filler.
  std::vector<uint8_t> small(512, 0);
  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(small.data(), small.size())), 512);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), payload.begin()));

  std::vector<uint8_t> large(4096, 0xEE);
  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(large.data(), large.size())), 1500);
  EXPECT_EQ(large[1500], 0xEE);

  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(nullptr, 512)), 0);
  EXPECT_EQ(write_pending_recv_result(held, IoView::buffer(small.data(), 0)), 0);

  // Into an I/O vector: buffer by buffer, as far as they reach.
  std::vector<uint8_t> first(1000, 0), second(300, 0xEE), third(600, 0xEE);
  // The second buffer has 300 bytes of storage but is passed with length 0, so a write to it would
  // be seen. The first takes bytes 0 to 999 and the third the remaining 500, leaving its byte 500
  // untouched.
  iovec parts[] = {{first.data(), first.size()}, {second.data(), 0}, {third.data(), third.size()}};
  EXPECT_EQ(write_pending_recv_result(held, *IoView::vector(parts, 3)), 1500);
  EXPECT_EQ(second[0], 0xEE) << "an empty buffer takes nothing";
  EXPECT_TRUE(std::equal(third.begin(), third.begin() + 500, payload.begin() + 1000));
  EXPECT_EQ(third[500], 0xEE);
}

TEST(RecvDelivery, RestoresTheSourceAddress) {
  std::vector<uint8_t> stored(16);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(0x10 + i);
  const PendingDatagram held = PendingDatagram::create(bytes_of("hello"), 0, stored, 16, 0);

  // Four bytes larger than the length of 8 passed in, so that a copy of the full 16-byte address
  // would overwrite filler that is checked below.
  uint8_t address[12];
  std::memset(address, 0xEE, sizeof address);
  socklen_t len = 8;
  char buffer[16];
  EXPECT_EQ(write_pending_recvfrom_result(held, IoView::buffer(buffer, sizeof buffer), address, &len), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(len, 16u) << "the full length, as recvfrom reports a truncated address";
  EXPECT_EQ(std::memcmp(address, stored.data(), 8), 0);
  EXPECT_EQ(address[8], 0xEE) << "wrote past the caller's address buffer";

  // Stored bytes fewer than the stored length (a truncated snapshot): only those go.
  const PendingDatagram short_address = PendingDatagram::create(
      bytes_of("x"), 0, std::vector<uint8_t>(stored.begin(), stored.begin() + 4), 16, 0);
  std::memset(address, 0xEE, sizeof address);
  // The caller offers 12 bytes, but only 4 were stored of an address 16 long. Four are written and
  // the length becomes 16. Copying by length or by the caller's room would read past the stored
  // bytes.
  len = sizeof address;
  EXPECT_EQ(write_pending_recvfrom_result(short_address, IoView::buffer(buffer, sizeof buffer),
                                          address, &len),
            1);
  EXPECT_EQ(address[4], 0xEE);
  EXPECT_EQ(len, 16u);

  // Nothing delivered: the address is untouched too.
  std::memset(address, 0xEE, sizeof address);
  // When no payload is written the length must stay at 8. Changing it would tell the caller of an
  // address that was not delivered.
  len = 8;
  EXPECT_EQ(write_pending_recvfrom_result(held, IoView::buffer(buffer, 0), address, &len), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(address[0], 0xEE);
  // No address wanted.
  EXPECT_EQ(write_pending_recvfrom_result(held, IoView::buffer(buffer, sizeof buffer), nullptr, nullptr), 5);
}

// A held datagram handed to receives of different kinds and sizes: what is delivered and
// what stays at the front of the queue.
TEST_F(ReorderQueue, DeliveringHeldDataKeepsTheRestOfAByteStream) {
  // In how, the first flag is peek and the second says that the socket is a byte stream. Peek
  // leaves the queue as it is. Without peek, a stream puts back the part that did not fit and a
  // datagram loses it, as on a real socket.
  struct Case {
    const char* what;
    size_t length;
    HeldDelivery how;
    std::string delivered;
    std::string left;
  };
  const Case cases[] = {
      {"fits", 16, {}, "0123456789", "B"},
      {"datagram: the rest is lost", 4, {}, "0123", "B"},
      {"stream: the rest stays at the front", 4, {false, true}, "0123", "456789B"},
      {"peek: everything stays", 4, {true, true}, "0123", "0123456789B"},
      {"peek on a datagram socket too", 4, {true, false}, "0123", "0123456789B"},
      {"zero length takes nothing", 0, {false, true}, "", "0123456789B"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DatagramQueue queue;
    queue.push_back(PendingDatagram::create(bytes_of("0123456789"), 0, {}, 0, 0));
    queue.push_back(PendingDatagram::create(bytes_of("B"), 0, {}, 0, 0));
    // The storage has 16 bytes in all rows, and the length given to the view is what limits the
    // delivery.
    std::string buffer(16, '\0');
    const ssize_t count =
        deliver_held(queue, IoView::buffer(buffer.data(), k.length), k.how, nullptr, nullptr);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(count)), k.delivered);
    EXPECT_EQ(texts_of(queue), k.left);
  }
  DatagramQueue queue;
  queue.push_back(PendingDatagram::create(bytes_of("x"), 0, {}, 0, 0));
  EXPECT_EQ(deliver_held(queue, IoView::buffer(nullptr, 16), {}, nullptr, nullptr), 0);
  EXPECT_EQ(queue.size(), 1u) << "a null buffer takes nothing";

  // The source address comes with it, and stays with the rest.
  const std::vector<uint8_t> source = {1, 2, 3, 4};
  queue.front() = PendingDatagram::create(bytes_of("abc"), 0, source, 4, 0);
  uint8_t address[4] = {};
  socklen_t len = sizeof address;
  char two[2];
  // Two of the three bytes are delivered and c stays at the front. The rest keeps the address with
  // it, so the receive that picks it up can still report the source.
  EXPECT_EQ(deliver_held(queue, IoView::buffer(two, 2), {false, true}, address, &len), 2);
  EXPECT_EQ(address[3], 4);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(texts_of(queue), "c");
  EXPECT_EQ(queue.front().address_len, 4u);

  // hold_rest puts bytes in front of what is already held, because they come earlier in the
  // stream. A call with nothing left over adds no empty datagram, which would otherwise look like
  // held data.
  hold_rest(runtime_, queue, reinterpret_cast<const uint8_t*>("zz"), 2);
  hold_rest(runtime_, queue, nullptr, 0);
  EXPECT_EQ(texts_of(queue), "zzc");
}

TEST_F(ReorderQueue, UnsentReleasesGoBackToTheFrontInOrder) {
  DatagramQueue queue;
  stage_text(runtime_, queue, "later");
  std::vector<PendingDatagram> released;
  released.push_back(PendingDatagram::create(bytes_of("ABCD"), 0, {}, 0, 1));
  released.push_back(PendingDatagram::create(bytes_of("EF"), 0, {}, 0, 2));
  // The last argument is the number of unsent bytes of the first datagram: 1 of ABCD leaves D. The
  // datagrams after it return whole and in order, ahead of the one queued later.
  return_unsent(queue, std::move(released), 1);  // three bytes of ABCD went out
  EXPECT_EQ(texts_of(queue), "DEFlater");
  EXPECT_EQ(queue.front().queued_at, 1u) << "a partly sent datagram keeps its time";
  return_unsent(queue, {}, 0);
  EXPECT_EQ(queue.size(), 3u);

  DatagramQueue written;
  // Data staged by a plain write is marked, so that its release can use the same kind of call.
  // Data staged by a send on the same queue has the mark unset.
  ASSERT_EQ(stage_reorder_write(runtime_, written, "w", 1), 1u);
  EXPECT_TRUE(written.front().release_with_write);
  stage_text(runtime_, written, "s");
  EXPECT_FALSE(written.back().release_with_write);
}

// ---- Queue tables ------------------------------------------------------------------

using QueueTables = FakeClockTest;

TEST_F(QueueTables, EntryLivesUntilTheDescriptorEnds) {
  const auto stage = [&](DatagramQueue& q) { stage_text(runtime_, q, "A"); };
  const auto take = [&](DatagramQueue& q) { return pop_reorder_after_success(q, false); };
  const auto nothing = [](DatagramQueue& q) { return q.size(); };

  EXPECT_FALSE(runtime_.uplink().contains(5));
  EXPECT_EQ(with_reorder_pending(runtime_, 5, nothing), 0u);
  EXPECT_TRUE(runtime_.uplink().contains(5)) << "kept, so steady traffic allocates nothing";
  EXPECT_FALSE(runtime_.downlink().contains(5)) << "directions have separate queues";
  with_reorder_pending(runtime_, 5, stage);
  const auto taken = with_reorder_pending(runtime_, 5, take);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(text_of(taken->payload), "A");
  // The one reference left is the table's own. A call takes another for as long as its callback
  // runs, and a count that stayed higher would mean that a finished call still held the queue.
  EXPECT_EQ(runtime_.uplink().references(5), 1) << "no call holds it any more";
  runtime_.forget(5, LifeEnd::Closed);
  EXPECT_FALSE(runtime_.uplink().contains(5));

  // Numbers beyond the remembered range and negative ones get queues too.
  for (const int32_t fd : {-1, 200'000}) {
    // The tables must not use the number directly as an index without a check, since -1 and
    // 200,000 both have to work, and forget must find these queues as well.
    with_reorder_pending(runtime_, fd, stage);
    EXPECT_EQ(with_reorder_pending(runtime_, fd, nothing), 1u);
    runtime_.forget(fd, LifeEnd::Closed);
    EXPECT_EQ(with_reorder_pending(runtime_, fd, nothing), 0u);
  }
}

// Calls without a configuration ask whether their descriptor holds data; the answer
// must follow every queue that fills or empties, on any number.
TEST_F(QueueTables, MaybeHoldingFollowsEveryQueue) {
  HeldQueueTable& up = runtime_.uplink();
  const auto stage = [&](DatagramQueue& q) { stage_text(runtime_, q, "A"); };
  const auto take = [](DatagramQueue& q) { q.clear(); };
  for (const int32_t fd : {5, 6, 200'000}) EXPECT_FALSE(up.maybe_holding(fd));
  with_reorder_pending(runtime_, 5, stage);
  with_reorder_pending(runtime_, 200'000, stage);
  // The queue on 5 already holds data, so this must not be counted as a second filled queue. If it
  // were, emptying it once below would leave the answer stuck at true.
  with_reorder_pending(runtime_, 5, stage);  // more on a queue that already holds
  EXPECT_TRUE(up.maybe_holding(5));
  EXPECT_TRUE(up.maybe_holding(200'000));
  EXPECT_FALSE(up.maybe_holding(6));
  EXPECT_FALSE(runtime_.downlink().maybe_holding(5));
  with_reorder_pending(runtime_, 5, take);
  EXPECT_FALSE(up.maybe_holding(5));
  EXPECT_TRUE(up.maybe_holding(200'000));
  // Drops a queue that still holds data, without a callback emptying it first. forget has to
  // correct the bookkeeping itself, or the number would keep reporting held data.
  runtime_.forget(200'000, LifeEnd::Closed);
  EXPECT_FALSE(up.maybe_holding(200'000));
  with_reorder_pending(runtime_, 6, stage);
  EXPECT_TRUE(up.maybe_holding(6)) << "the count came back to zero, not below";
}

TEST_F(QueueTables, ClearFdStateDropsHeldData) {
  with_reorder_pending(runtime_, 5, [&](DatagramQueue& q) { stage_text(runtime_, q, "up"); });
  with_reorder_pending_recv(
      runtime_, 5, [this](DatagramQueue& q) {
        // The optional can be dereferenced because four bytes from a valid buffer do give a
        // snapshot.
        q.push_back(*snapshot_recv_datagram(runtime_, IoView::buffer("down", 4), 4, 0));
      });
  with_reorder_pending(runtime_, 6,
                       [&](DatagramQueue& q) { stage_text(runtime_, q, "other"); });
  EXPECT_TRUE(runtime_.waits().delay_pending(5, Direction::Uplink, kMs, time_.now));

  runtime_.forget(5, LifeEnd::Closed);
  EXPECT_TRUE(runtime_.waits().empty());
  EXPECT_FALSE(runtime_.uplink().contains(5));
  EXPECT_FALSE(runtime_.downlink().contains(5));
  EXPECT_EQ(with_reorder_pending(runtime_, 5, [](DatagramQueue& q) { return q.size(); }), 0u);
  EXPECT_EQ(with_reorder_pending_recv(runtime_, 5, [](DatagramQueue& q) { return q.size(); }), 0u);
  EXPECT_EQ(with_reorder_pending(runtime_, 6, [](DatagramQueue& q) { return texts_of(q); }),
            "other");
}

// A call running while its descriptor is cleared keeps its (now orphaned) queue; when it
// ends, it must not remove the queue a newer call installed for the same number.
TEST_F(QueueTables, CallOutlivingAClearLeavesTheNewQueueAlone) {
  // The nested call on the same number would block on its own lock if both calls met the same
  // queue. It can run because forget removed the entry in between, so the inner call gets a new
  // queue with a lock of its own, while the outer reference stays valid until its callback
  // returns.
  with_reorder_pending(runtime_, 5, [&](DatagramQueue& old_queue) {
    stage_text(runtime_, old_queue, "old");
    runtime_.forget(5, LifeEnd::Closed);
    with_reorder_pending(runtime_, 5, [&](DatagramQueue& new_queue) {
      EXPECT_TRUE(new_queue.empty());
      stage_text(runtime_, new_queue, "new");
    });
    // Brings the old queue to the state in which cleaning up by descriptor number would look
    // harmless. Such a clean-up would hit the new queue and lose its datagram.
    old_queue.clear();  // this call leaves its own queue empty
  });
  EXPECT_EQ(with_reorder_pending(runtime_, 5, [](DatagramQueue& q) { return texts_of(q); }),
            "new");
}

// A call that leaves the queue empty while another call waits for it must leave the
// entry: the waiting call may hold data back in it, and a third call must queue behind it.
TEST_F(QueueTables, CallLeavingTheQueueEmptyKeepsItForAWaitingCall) {
  std::thread waiting;
  with_reorder_pending(runtime_, 5, [&](DatagramQueue& q) {
    EXPECT_TRUE(q.empty());
    // Started inside the callback, so this thread finds the queue locked and has to wait. The
    // outer call waits for three references, namely the table, itself and the thread, before it
    // returns, which makes sure that the thread already has hold of this queue.
    waiting = std::thread([&] {
      with_reorder_pending(runtime_, 5, [&](DatagramQueue& later) { stage_text(runtime_, later, "x"); });
    });
    while (runtime_.uplink().references(5) < 3) std::this_thread::yield();
  });
  // Joined after the outer call has ended. Joining inside the callback would deadlock, because the
  // thread needs the lock that the callback holds.
  waiting.join();
  EXPECT_EQ(with_reorder_pending(runtime_, 5, [](DatagramQueue& q) { return texts_of(q); }),
            "x");
}

// Calls in one direction on a descriptor are serialised; the other direction and other
// descriptors are not held up.
TEST_F(QueueTables, QueueLockSerialisesOneDirectionOnly) {
  std::mutex m;
  std::condition_variable changed;
  int finished = 0;
  // Starts a thread that makes one call and then counts it as finished. The count is changed under
  // the mutex, so wait_for cannot miss the notification between testing the condition and going to
  // sleep.
  const auto run = [&](auto call) {
    return std::thread([&, call] {
      call();
      std::lock_guard<std::mutex> lock(m);
      ++finished;
      changed.notify_all();
    });
  };
  const auto wait_for = [&](int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, limit, [&] { return finished >= count; });
  };

  std::vector<std::thread> threads;
  bool others_ran = false;
  bool same_waited = false;
  with_reorder_pending(runtime_, 5, [&](DatagramQueue&) {
    threads.push_back(run([&] { with_reorder_pending_recv(runtime_, 5, [](DatagramQueue&) {}); }));
    threads.push_back(run([&] { with_reorder_pending(runtime_, 6, [](DatagramQueue&) {}); }));
    // Returns as soon as the two unrelated calls are done, so the ten seconds are spent only when
    // one of them is blocked.
    others_ran = wait_for(2, std::chrono::seconds(10));
    threads.push_back(run([&] { with_reorder_pending(runtime_, 5, [](DatagramQueue&) {}); }));
    // The third call needs the queue held here, so it must not finish within 100 ms. Checking this
    // after the callback would prove nothing, as the lock would be free by then.
    same_waited = !wait_for(3, std::chrono::milliseconds(100));
  });
  // The third thread can finish once the callback above has returned. The results are checked
  // after the joins, when no thread uses the shared variables any more.
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(others_ran);
  EXPECT_TRUE(same_waited);
  EXPECT_EQ(finished, 3);
}

TEST(NonblockingFlag, ReadFromTheDescriptorLeavingErrnoAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Adds the flag to those already set on the write end alone. The read end of the same pipe stays
  // blocking, so the answer must come from the descriptor asked about.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  EXPECT_FALSE(is_nonblocking_fd(fds[0]));
  EXPECT_TRUE(is_nonblocking_fd(fds[1]));
  errno = 4242;
  // An invalid descriptor counts as blocking. The query runs within calls whose errno belongs to
  // the caller, so the failure must not be visible there.
  EXPECT_FALSE(is_nonblocking_fd(-1));
  EXPECT_EQ(errno, 4242) << "fcntl's EBADF leaked";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace quarvelix
