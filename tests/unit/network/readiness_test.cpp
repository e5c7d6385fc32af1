#include "readiness.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_time.h"

namespace quarvelix {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kWait = 200 * kMs;

// A kernel that answers readiness calls from a table of what is ready, and lets time
// pass when a call would block: a call with nothing ready moves the clock by its timeout
// (one with no timeout and nothing ready would hang, and fails the test).
struct FakeKernel {
  FakeTime time{1'000 * kMs};
  std::map<int, uint32_t> ready;  // descriptor -> events ready (ERR and HUP always reported)

  struct Registration {
    uint32_t events = 0;
    uint64_t data = 0;
    bool pending = false;  // an edge not reported yet (edge-triggered, one-shot)
    bool armed = true;     // one-shot
  };
  std::map<int, Registration> registered;
  std::vector<std::string> ctl_log;  // "MOD 5 1" and the like
  std::vector<ReadinessTimeout> timeouts;

  void pass(ReadinessTimeout timeout, bool anything) {
    timeouts.push_back(timeout);
    if (anything) return;
    if (!timeout) {
      ADD_FAILURE() << "a call with nothing ready and no timeout would hang";
      return;
    }
    time.now += *timeout;
  }

  int poll(pollfd* fds, nfds_t nfds, ReadinessTimeout timeout) {
    int count = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
      const uint32_t r = ready[fds[i].fd];
      fds[i].revents = static_cast<short>(r & (static_cast<uint16_t>(fds[i].events) | POLLERR | POLLHUP));
      if (fds[i].revents != 0) ++count;
    }
    pass(timeout, count != 0);
    return count;
  }

  int ctl(int, int op, int fd, epoll_event* event) {
    ctl_log.push_back((op == EPOLL_CTL_ADD ? "ADD " : op == EPOLL_CTL_MOD ? "MOD " : "DEL ") +
                      std::to_string(fd) + " " + std::to_string(event ? event->events : 0));
    if (op == EPOLL_CTL_DEL) {
      registered.erase(fd);
      return 0;
    }
    Registration& r = registered[fd];
    r.events = event->events;
    r.data = event->data.u64;
    r.armed = true;
    // Adding or changing a registration reports what is ready now, edges included.
    if ((ready[fd] & r.events) != 0) r.pending = true;
    return 0;
  }

  int epoll_wait(int, epoll_event* events, int maxevents, ReadinessTimeout timeout) {
    int n = 0;
    for (auto& [fd, r] : registered) {
      if (n == maxevents) break;
      const uint32_t bits = ready[fd] & (r.events | EPOLLERR | EPOLLHUP);
      const bool level = (r.events & (EPOLLET | EPOLLONESHOT)) == 0;
      if (bits == 0 || !r.armed || (!level && !r.pending)) continue;
      events[n].events = bits;
      events[n].data.u64 = r.data;
      ++n;
      r.pending = false;
      if ((r.events & EPOLLONESHOT) != 0) r.armed = false;
    }
    pass(timeout, n != 0);
    return n;
  }
};

class Readiness : public testing::Test {
 protected:
  FakeKernel kernel_;
  CallRuntime runtime_{kernel_.time};
  EpollWatches epolls_;

  std::optional<int> poll(pollfd* fds, nfds_t nfds, ReadinessTimeout timeout) {
    return poll_respecting_waits(runtime_, fds, nfds, timeout,
                                 [this](pollfd* f, nfds_t n, ReadinessTimeout t) { return kernel_.poll(f, n, t); });
  }
  auto ctl() {
    return [this](int epfd, int op, int fd, epoll_event* event) { return kernel_.ctl(epfd, op, fd, event); };
  }
  void watch(int fd, uint32_t events, uint64_t data) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    ASSERT_EQ(epolls_.control(3, EPOLL_CTL_ADD, fd, &event, ctl()), 0);
    kernel_.ctl_log.clear();
  }
  // epoll_wait on instance 3: the events, or -1 when the call passed through untouched.
  std::vector<epoll_event> wait(ReadinessTimeout timeout, int* passed = nullptr) {
    epoll_event events[8];
    const auto real = [this](int epfd, epoll_event* out, int max, ReadinessTimeout t) {
      return kernel_.epoll_wait(epfd, out, max, t);
    };
    const auto control = ctl();
    const std::optional<int> n =
        epoll_wait_respecting_waits(runtime_, epolls_, 3, events, 8, timeout, real, control);
    if (passed != nullptr) *passed = n ? 0 : 1;
    return n ? std::vector<epoll_event>(events, events + *n) : std::vector<epoll_event>{};
  }
  // A non-blocking call that got EAGAIN and started its wait (a wait that was over is
  // taken first, as the program's call would).
  void denied(int fd, Direction direction) {
    WaitTable& waits = runtime_.waits();
    if (!waits.delay_pending(fd, direction, kWait, kernel_.time.now)) {
      ASSERT_TRUE(waits.delay_pending(fd, direction, kWait, kernel_.time.now));
    }
  }
};

// ---- poll and select -------------------------------------------------------------------

TEST_F(Readiness, PollPassesThroughWhenNoDescriptorOfTheCallWaits) {
  pollfd fds[] = {{5, POLLIN, 0}};
  EXPECT_EQ(poll(fds, 1, 0), std::nullopt) << "no wait at all";
  denied(9, Direction::Downlink);
  EXPECT_EQ(poll(fds, 1, 0), std::nullopt) << "a wait on another descriptor";
  fds[0].events = POLLOUT;
  denied(5, Direction::Downlink);
  EXPECT_EQ(poll(fds, 1, 0), std::nullopt) << "a wait in the direction not asked for";
  EXPECT_TRUE(kernel_.timeouts.empty());
}

// A descriptor whose receive waits is not reported readable before the deadline, the
// call wakes at the deadline (however long the caller would wait), and then reports it:
// two real calls, no spinning. The other direction is reported as the kernel says.
TEST_F(Readiness, PollWithholdsAWaitingDirectionUntilItsDeadline) {
  kernel_.ready[5] = POLLIN | POLLOUT;
  denied(5, Direction::Downlink);
  const uint64_t deadline = kernel_.time.now + kWait;
  pollfd fds[] = {{5, POLLIN, 0}};
  EXPECT_EQ(poll(fds, 1, std::nullopt), 1);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[0].events, POLLIN) << "the caller's events are given back";
  EXPECT_EQ(kernel_.time.now, deadline);
  EXPECT_EQ(kernel_.timeouts, (std::vector<ReadinessTimeout>{kWait, std::nullopt}));

  denied(5, Direction::Downlink);
  fds[0].events = POLLIN | POLLOUT;
  EXPECT_EQ(poll(fds, 1, std::nullopt), 1);
  EXPECT_EQ(fds[0].revents, POLLOUT) << "writable at once, not readable";
}

TEST_F(Readiness, PollKeepsACallersShorterTimeout) {
  kernel_.ready[5] = POLLIN;
  denied(5, Direction::Downlink);
  const uint64_t start = kernel_.time.now;
  pollfd fds[] = {{5, POLLIN, 0}};
  EXPECT_EQ(poll(fds, 1, 50 * kMs), 0);
  EXPECT_EQ(kernel_.time.now, start + 50 * kMs);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(poll(fds, 1, 0), 0) << "a zero timeout is a look, not a wait";
  EXPECT_EQ(kernel_.time.now, start + 50 * kMs);
}

TEST_F(Readiness, PollReportsHeldDataAndLetsErrorsEndAWait) {
  runtime_.waits().set_held(5, true, kernel_.time.now);
  pollfd fds[] = {{5, POLLIN, 0}, {6, POLLIN, 0}};
  EXPECT_EQ(poll(fds, 2, std::nullopt), 1);
  EXPECT_EQ(fds[0].revents, POLLIN) << "held data is readable whatever the kernel says";
  EXPECT_EQ(kernel_.timeouts.back(), ReadinessTimeout{0});

  denied(6, Direction::Downlink);
  kernel_.ready[6] = POLLIN | POLLHUP;
  runtime_.waits().set_held(5, false, kernel_.time.now);
  EXPECT_EQ(poll(fds, 2, std::nullopt), 1);
  EXPECT_EQ(fds[1].revents, POLLHUP) << "a hang-up is not withheld";
  EXPECT_EQ(runtime_.waits().next_deadline(6, Direction::Downlink, kernel_.time.now), std::nullopt)
      << "it ends the wait: the receive that follows meets it at once";
}

// Data held back from sends is the readiness calls' to send once its time is up, on any
// descriptor: each call sends what is due and wakes for the next (the caller's own wait
// goes on afterwards), so it goes out while the program waits for the answer.
std::vector<std::string>* SENT_HELD = nullptr;

ssize_t record_held(int fd, const PendingDatagram& d) {
  SENT_HELD->push_back(std::to_string(fd) + ":" +
                       std::string(reinterpret_cast<const char*>(d.payload.data()), d.payload.size()));
  return static_cast<ssize_t>(d.payload.size());
}

TEST_F(Readiness, HeldSendsLeaveWithAReadinessCallThatWakesForThem) {
  std::vector<std::string> sent;
  SENT_HELD = &sent;
  const auto hold = [&](int fd, const char* text, uint64_t release_at) {
    with_reorder_pending(runtime_, fd, [&](DatagramQueue& queue) {
      stage_reorder_write(queue, text, std::strlen(text), runtime_.now_ns());
      queue.back().release_at = release_at;
      note_held_sends(runtime_, fd, queue);
    });
  };
  const uint64_t start = kernel_.time.now;
  hold(7, "due", start);
  hold(8, "later", start + 50 * kMs);
  pollfd fds[] = {{5, POLLIN, 0}};
  const auto real = [this](pollfd* f, nfds_t n, ReadinessTimeout t) { return kernel_.poll(f, n, t); };
  EXPECT_EQ(poll_respecting_waits(runtime_, fds, 1, 200 * kMs, real, record_held), 0);
  EXPECT_EQ(sent, (std::vector<std::string>{"7:due", "8:later"}));
  EXPECT_EQ(kernel_.timeouts, (std::vector<ReadinessTimeout>{50 * kMs, 150 * kMs}));
  EXPECT_EQ(kernel_.time.now, start + 200 * kMs);
  EXPECT_TRUE(runtime_.waits().empty());
  SENT_HELD = nullptr;
}

// select: the same rules, on sets of any size, and Linux's report of the time left.
TEST_F(Readiness, SelectWithholdsWaitingDirectionsInSetsOfAnySize) {
  constexpr int kFar = 1500;  // beyond FD_SETSIZE: the program sized its own sets
  const size_t words = (kFar + 1 + NFDBITS - 1) / NFDBITS;
  std::vector<fd_mask> read(words), write(words);
  const auto put = [](std::vector<fd_mask>& set, int fd) {
    set[static_cast<size_t>(fd) / NFDBITS] |= static_cast<fd_mask>(1ul << (static_cast<size_t>(fd) % NFDBITS));
  };
  const auto has = [](const std::vector<fd_mask>& set, int fd) {
    return ((static_cast<unsigned long>(set[static_cast<size_t>(fd) / NFDBITS]) >> (static_cast<size_t>(fd) % NFDBITS)) & 1u) != 0;
  };
  put(read, 5);
  put(write, 5);
  put(read, kFar);
  kernel_.ready[5] = POLLIN | POLLOUT;
  kernel_.ready[kFar] = POLLIN;
  denied(5, Direction::Downlink);
  denied(kFar, Direction::Downlink);
  runtime_.waits().set_held(7, true, kernel_.time.now);  // not asked about: no effect

  std::vector<ReadinessTimeout> asked;
  const auto real = [&](int nfds, fd_set* r, fd_set* w, fd_set*, ReadinessTimeout t) {
    asked.push_back(t);
    const auto words_of = [&](fd_set* set) {
      const auto* first = reinterpret_cast<const fd_mask*>(set);
      return set == nullptr ? std::vector<fd_mask>(words) : std::vector<fd_mask>(first, first + words);
    };
    const std::vector<fd_mask> in_r = words_of(r), in_w = words_of(w);
    std::vector<fd_mask> out_r(words), out_w(words);
    int count = 0;
    for (int fd = 0; fd < nfds; ++fd) {
      if (has(in_r, fd) && (kernel_.ready[fd] & POLLIN) != 0) put(out_r, fd), ++count;
      if (has(in_w, fd) && (kernel_.ready[fd] & POLLOUT) != 0) put(out_w, fd), ++count;
    }
    if (r != nullptr) std::copy(out_r.begin(), out_r.end(), reinterpret_cast<fd_mask*>(r));
    if (w != nullptr) std::copy(out_w.begin(), out_w.end(), reinterpret_cast<fd_mask*>(w));
    kernel_.pass(t, count != 0);
    return count;
  };
  ReadinessTimeout left;
  const auto n = select_respecting_waits(runtime_, kFar + 1, reinterpret_cast<fd_set*>(read.data()),
                                         reinterpret_cast<fd_set*>(write.data()), nullptr, 1000 * kMs,
                                         real, &left);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(has(write, 5));
  EXPECT_FALSE(has(read, 5));
  EXPECT_FALSE(has(read, kFar));
  EXPECT_EQ(left, ReadinessTimeout{1000 * kMs});

  // Again with the read set alone: the call wakes at the deadline and reports both.
  std::vector<fd_mask> read_again(words);
  put(read_again, 5);
  put(read_again, kFar);
  const auto later = select_respecting_waits(runtime_, kFar + 1, reinterpret_cast<fd_set*>(read_again.data()),
                                             nullptr, nullptr, 1000 * kMs, real, &left);
  EXPECT_EQ(later, 2);
  EXPECT_TRUE(has(read_again, 5) && has(read_again, kFar));
  EXPECT_EQ(left, ReadinessTimeout{800 * kMs});
  EXPECT_EQ(asked.back(), ReadinessTimeout{800 * kMs});
}

// ---- epoll -----------------------------------------------------------------------------

TEST_F(Readiness, EpollPassesThroughWhenNothingOfTheInstanceWaits) {
  watch(5, EPOLLIN, 55);
  int passed = 0;
  wait(0, &passed);
  EXPECT_EQ(passed, 1) << "no wait";
  denied(6, Direction::Downlink);
  wait(0, &passed);
  EXPECT_EQ(passed, 1) << "a wait on a descriptor the instance does not watch";
  EXPECT_TRUE(kernel_.ctl_log.empty());
}

// A level-triggered direction that waits leaves the kernel's registration for the wait,
// or every epoll_wait would report it at once; it comes back at the deadline.
TEST_F(Readiness, LevelTriggeredDirectionsAreWithdrawnWhileTheyWait) {
  watch(5, EPOLLIN | EPOLLOUT, 55);
  kernel_.ready[5] = EPOLLIN | EPOLLOUT;
  denied(5, Direction::Downlink);
  const std::vector<epoll_event> first = wait(std::nullopt);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].events, static_cast<uint32_t>(EPOLLOUT));
  EXPECT_EQ(kernel_.ctl_log, std::vector<std::string>{"MOD 5 4"});

  // The program writes, then waits for its data: it comes at the deadline, once.
  kernel_.ready[5] = EPOLLIN;
  const std::vector<epoll_event> second = wait(std::nullopt);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(second[0].data.u64, 55u);
  EXPECT_EQ(kernel_.ctl_log, (std::vector<std::string>{"MOD 5 4", "MOD 5 5"}));
  EXPECT_EQ(kernel_.timeouts.size(), 3u) << "one wake-up for the deadline, no spinning";

  // The program's own change keeps the withdrawn direction out of the kernel while it waits.
  denied(5, Direction::Downlink);
  wait(0);
  epoll_event change{};
  change.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
  change.data.u64 = 56;
  kernel_.ctl_log.clear();
  EXPECT_EQ(epolls_.control(3, EPOLL_CTL_MOD, 5, &change, ctl()), 0);
  EXPECT_EQ(kernel_.ctl_log, std::vector<std::string>{"MOD 5 4"});
  EXPECT_EQ(epolls_.watch_of(3, 5)->events, change.events);

  // A registration made while its direction waits is withdrawn at once.
  denied(7, Direction::Downlink);
  epoll_event added{};
  added.events = EPOLLIN;
  added.data.u64 = 77;
  kernel_.ctl_log.clear();
  EXPECT_EQ(epoll_ctl_respecting_waits(runtime_, epolls_, 3, EPOLL_CTL_ADD, 7, &added, ctl()), 0);
  EXPECT_EQ(kernel_.ctl_log, std::vector<std::string>{"ADD 7 0"});
}

// An edge-triggered registration was denied the edge it had been given (the call that
// followed got EAGAIN) and the kernel will not report it again: it is renewed at the
// deadline, which makes the kernel report what is ready, once. An edge that comes
// during the wait is withheld and comes then too.
TEST_F(Readiness, EdgeTriggeredEventsOwedAreDeliveredOnceTheWaitIsOver) {
  watch(5, EPOLLIN | EPOLLOUT | EPOLLET, 55);
  kernel_.ready[5] = EPOLLIN;
  denied(5, Direction::Downlink);
  kernel_.registered[5].pending = true;  // new data arrived during the wait
  const uint64_t deadline = kernel_.time.now + kWait;
  const std::vector<epoll_event> got = wait(std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].events, static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(kernel_.time.now, deadline);
  EXPECT_EQ(kernel_.ctl_log, std::vector<std::string>{"MOD 5 " + std::to_string(EPOLLIN | EPOLLOUT | EPOLLET)});
  EXPECT_TRUE(wait(0).empty()) << "owed once, not again while the wait is not taken";
  EXPECT_EQ(kernel_.ctl_log.size(), 1u);
  EXPECT_FALSE(epolls_.need_attention());
}

// A one-shot registration is renewed only for an event the kernel reported and the
// library withheld (the kernel then disarmed it); one the program had already taken
// stays disarmed until the program arms it again.
TEST_F(Readiness, OneShotRegistrationsAreRenewedOnlyForAnEventTheyLost) {
  watch(5, EPOLLIN | EPOLLONESHOT, 55);
  kernel_.ready[5] = EPOLLIN;
  kernel_.registered[5].armed = false;  // the program took its event and got EAGAIN
  denied(5, Direction::Downlink);
  EXPECT_TRUE(wait(300 * kMs).empty());
  EXPECT_TRUE(kernel_.ctl_log.empty()) << "not armed again behind the program's back";

  denied(5, Direction::Downlink);
  epoll_event rearm{};
  rearm.events = EPOLLIN | EPOLLONESHOT;
  rearm.data.u64 = 55;
  ASSERT_EQ(epolls_.control(3, EPOLL_CTL_MOD, 5, &rearm, ctl()), 0);  // reports at once
  kernel_.ctl_log.clear();
  const std::vector<epoll_event> got = wait(std::nullopt);
  ASSERT_EQ(got.size(), 1u) << "withheld, then renewed and reported at the deadline";
  EXPECT_EQ(kernel_.ctl_log.size(), 1u);
}

// Held data has no kernel event: it is added to the answer, every time for a level-
// triggered registration, once for an edge-triggered one.
TEST_F(Readiness, HeldDataIsAnEventOfItsOwn) {
  watch(5, EPOLLIN, 55);
  watch(6, EPOLLIN | EPOLLET, 66);
  runtime_.waits().set_held(5, true, kernel_.time.now);
  runtime_.waits().set_held(6, true, kernel_.time.now);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::vector<epoll_event> got = wait(std::nullopt);
    std::vector<uint64_t> data;
    for (const epoll_event& e : got) data.push_back(e.data.u64);
    std::sort(data.begin(), data.end());
    const std::vector<uint64_t> expected =
        pass == 0 ? std::vector<uint64_t>{55, 66} : std::vector<uint64_t>{55};
    EXPECT_EQ(data, expected);
  }
}

// Errors and hang-ups are reported at once and end the wait; instances and watches of a
// closed descriptor are forgotten.
TEST_F(Readiness, ErrorsEndWaitsAndClosedDescriptorsAreForgotten) {
  watch(5, EPOLLIN, 55);
  denied(5, Direction::Downlink);
  kernel_.ready[5] = EPOLLIN | EPOLLERR;
  const std::vector<epoll_event> got = wait(std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].events & EPOLLERR, static_cast<uint32_t>(EPOLLERR));
  EXPECT_EQ(runtime_.waits().next_deadline(5, Direction::Downlink, kernel_.time.now), std::nullopt);

  runtime_.forget(5, LifeEnd::Closed);
  epolls_.forget(5, LifeEnd::Closed);
  EXPECT_FALSE(epolls_.watch_of(3, 5));
  watch(6, EPOLLIN, 66);
  runtime_.forget(3, LifeEnd::Closed);
  epolls_.forget(3, LifeEnd::Closed);
  EXPECT_FALSE(epolls_.watch_of(3, 6)) << "the instance itself is gone";
  EXPECT_FALSE(epolls_.need_attention());
}

}  // namespace
}  // namespace quarvelix
