// Runs with the library preloaded and a region it creates at the first call. An event
// loop's view of a delay: a non-blocking receive (or send) answered with EAGAIN, then a
// wait for readiness. Whichever way the program waits (epoll edge-triggered, one-shot or
// level-triggered, poll, ppoll, select, pselect), it wakes once the delay is over, not
// before and not again and again, its own shorter timeout is kept, and calls on
// descriptors without a wait answer as the kernel does.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "preload_support.h"
#include "readiness_answers.h"

namespace quarvelix::preload_test {
namespace {

constexpr uint64_t kDelayMs = 200;
// How late a wake-up may come after the delay is over. The emulated i386 build runs
// every call through qemu, on a machine shared with other work: it gets more room.
constexpr double kLateMs = sizeof(void*) == 4 ? 20 : 5;

// One way to wait for a descriptor. wait() answers 1 when the descriptor was reported
// ready in the direction asked for, 0 on a timeout (-1 waits for ever).
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void watch(int fd, uint32_t events) { (void)fd, (void)events; }
  virtual int wait(int fd, uint32_t events, int timeout_ms) = 0;
  // After a call got EAGAIN: a one-shot registration is armed again, as its programs do.
  virtual void denied(int fd, uint32_t events) { (void)fd, (void)events; }
};

class PollWaiter : public Waiter {
 public:
  explicit PollWaiter(bool with_timespec) : with_timespec_(with_timespec) {}
  int wait(int fd, uint32_t events, int timeout_ms) override {
    pollfd p{fd, static_cast<short>(events), 0};
    int n;
    if (with_timespec_) {
      const timespec t{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
      sigset_t none;
      sigemptyset(&none);
      n = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &t, &none);
    } else {
      n = poll(&p, 1, timeout_ms);
    }
    return n > 0 && (p.revents & events) != 0 ? 1 : n;
  }

 private:
  bool with_timespec_;
};

class SelectWaiter : public Waiter {
 public:
  explicit SelectWaiter(bool with_timespec) : with_timespec_(with_timespec) {}
  int wait(int fd, uint32_t events, int timeout_ms) override {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    fd_set* read = (events & POLLIN) != 0 ? &set : nullptr;
    fd_set* write = (events & POLLOUT) != 0 ? &set : nullptr;
    int n;
    if (with_timespec_) {
      const timespec t{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
      n = pselect(fd + 1, read, write, nullptr, timeout_ms < 0 ? nullptr : &t, nullptr);
    } else {
      timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000L};
      n = select(fd + 1, read, write, nullptr, timeout_ms < 0 ? nullptr : &t);
    }
    return n > 0 && FD_ISSET(fd, &set) ? 1 : n;
  }

 private:
  bool with_timespec_;
};

enum class EpollCall { Wait, Pwait, Pwait2 };

class EpollWaiter : public Waiter {
 public:
  EpollWaiter(uint32_t flags, EpollCall call) : flags_(flags), call_(call), ep_(epoll_create1(0)) {}
  ~EpollWaiter() override { close(ep_); }
  void watch(int fd, uint32_t events) override { control(EPOLL_CTL_ADD, fd, events); }
  void denied(int fd, uint32_t events) override {
    if ((flags_ & EPOLLONESHOT) != 0) control(EPOLL_CTL_MOD, fd, events);
  }
  int wait(int fd, uint32_t events, int timeout_ms) override {
    epoll_event out[4];
    int n = 0;
    if (call_ == EpollCall::Wait) n = epoll_wait(ep_, out, 4, timeout_ms);
    if (call_ == EpollCall::Pwait) n = epoll_pwait(ep_, out, 4, timeout_ms, nullptr);
    if (call_ == EpollCall::Pwait2) {
      const timespec t{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
      n = epoll_pwait2(ep_, out, 4, timeout_ms < 0 ? nullptr : &t, nullptr);
    }
    for (int i = 0; i < n; ++i) {
      if (out[i].data.fd == fd && (out[i].events & events) != 0) return 1;
    }
    return n;
  }

 private:
  void control(int op, int fd, uint32_t events) {
    epoll_event event{};
    event.events = events | flags_;
    event.data.fd = fd;
    ASSERT_EQ(epoll_ctl(ep_, op, fd, &event), 0);
  }
  uint32_t flags_;
  EpollCall call_;
  int ep_;
};

struct Way {
  const char* what;
  std::function<std::unique_ptr<Waiter>()> make;
};

// epoll_pwait2 is new: an emulator or an older kernel may not have it (ENOSYS).
bool have_epoll_pwait2() {
  errno = 0;
  return epoll_pwait2(-1, nullptr, 0, nullptr, nullptr) == 0 || errno != ENOSYS;
}

const Way kWays[] = {
    {"epoll edge-triggered", [] { return std::make_unique<EpollWaiter>(EPOLLET, EpollCall::Wait); }},
    {"epoll one-shot", [] { return std::make_unique<EpollWaiter>(EPOLLONESHOT, EpollCall::Wait); }},
    {"epoll level-triggered", [] { return std::make_unique<EpollWaiter>(0, EpollCall::Wait); }},
    {"epoll_pwait edge-triggered",
     [] { return std::make_unique<EpollWaiter>(EPOLLET, EpollCall::Pwait); }},
    {"epoll_pwait2 level-triggered",
     [] { return std::make_unique<EpollWaiter>(0, EpollCall::Pwait2); }},
    {"poll", [] { return std::make_unique<PollWaiter>(false); }},
    {"ppoll", [] { return std::make_unique<PollWaiter>(true); }},
    {"select", [] { return std::make_unique<SelectWaiter>(false); }},
    {"pselect", [] { return std::make_unique<SelectWaiter>(true); }},
};

// A direction of a link and the call that moves data in it.
struct Side {
  const char* what;
  uint32_t events;
  QuarvelixConfig fault;
  std::function<ssize_t(Link&)> call;  // -1 with EAGAIN while the delay runs
};

const Side kReceive{"receive", POLLIN,
                    with([](QuarvelixConfig& c) { c.downlink_latency_ns = kDelayMs * kMs; }),
                    [](Link& link) {
                      char buf[64];
                      return recv(link.near, buf, sizeof buf, 0);
                    }};
const Side kSend{"send", POLLOUT,
                 with([](QuarvelixConfig& c) { c.uplink_latency_ns = kDelayMs * kMs; }),
                 [](Link& link) { return send(link.near, "data", 4, 0); }};

// A program that has been told its descriptor is ready makes its call, gets EAGAIN, and
// waits again: once with a timeout shorter than the delay, then for ever (a stuck wait
// ends the process on an alarm). It must wake once, when the delay is over. Answers how
// late it woke, in milliseconds.
double wait_out_a_delay(const Way& way, const Side& side) {
  Link link(SOCK_STREAM, true);
  const std::unique_ptr<Waiter> waiter = way.make();
  waiter->watch(link.near, side.events);
  link.far_send("data");
  EXPECT_EQ(waiter->wait(link.near, side.events, 1000), 1) << "ready before any delay";

  set_fault(side.fault);
  const Stopwatch before;
  errno = 0;
  EXPECT_EQ(side.call(link), -1);
  EXPECT_EQ(errno, EAGAIN);
  const Stopwatch after;
  waiter->denied(link.near, side.events);

  const Stopwatch short_wait;
  EXPECT_EQ(waiter->wait(link.near, side.events, 50), 0) << "the caller's shorter timeout";
  EXPECT_GE(short_wait.ms(), 49);
  EXPECT_LT(short_wait.ms(), kDelayMs - 50);

  alarm(10);
  int wakeups = 0;
  ssize_t result = -1;
  while (wakeups < 10) {
    EXPECT_EQ(waiter->wait(link.near, side.events, -1), 1);
    ++wakeups;
    result = side.call(link);
    if (result >= 0 || errno != EAGAIN) break;
    waiter->denied(link.near, side.events);
  }
  const double woke_after = after.ms();
  alarm(0);
  clear_my_record();
  EXPECT_EQ(result, 4);
  EXPECT_EQ(wakeups, 1) << "woken before the delay was over";
  EXPECT_GE(before.ms(), kDelayMs);
  return woke_after - kDelayMs;
}

// Every way, each woken in time. How late a wake-up comes also measures the machine: a
// late one is measured once more.
void wait_out_delays(const Side& side) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(std::string(way.what) + ", " + side.what);
    if (std::string(way.what).rfind("epoll_pwait2", 0) == 0 && !have_epoll_pwait2()) continue;
    double late = wait_out_a_delay(way, side);
    if (late > kLateMs) late = wait_out_a_delay(way, side);
    EXPECT_LE(late, kLateMs);
  }
}

class EventLoops : public ::testing::Test {
 protected:
  void TearDown() override { clear_my_record(); }
};

TEST_F(EventLoops, EveryWayToWaitWakesOnceWhenAReceiveDelayIsOver) { wait_out_delays(kReceive); }

TEST_F(EventLoops, EveryWayToWaitWakesOnceWhenASendDelayIsOver) { wait_out_delays(kSend); }

// While another descriptor waits, calls that name none that waits, and calls the kernel
// refuses, answer exactly as without the library.
TEST_F(EventLoops, CallsWithoutAWaitAnswerAsTheKernelDoes) {
  Link link(SOCK_STREAM, true);
  set_fault(kReceive.fault);
  ASSERT_EQ(kReceive.call(link), -1);
  testing_support::expect_kernel_answers();
}

// While a descriptor waits, pointers the kernel would refuse get its answer from every
// readiness call, the waiting descriptor's epoll registrations included.
TEST_F(EventLoops, BadPointersGetTheKernelsAnswerWhileADescriptorWaits) {
  Link link(SOCK_STREAM, true);
  link.far_send("data");  // a receive delay counts once there is data
  set_fault(kReceive.fault);
  ASSERT_EQ(kReceive.call(link), -1);
  ASSERT_EQ(errno, EAGAIN);
  testing_support::expect_kernel_answers_to_bad_pointers(link.near);
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  using namespace quarvelix::preload_test;
  return run_with_region(argc, argv, "/qx_event_loop_" + std::to_string(getpid()));
}
