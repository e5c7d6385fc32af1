// Runs with the library preloaded and a region it creates at the first call. Each test
// links a "near" socket (127.0.0.3) to a "far" one (127.0.0.2) over loopback, gives the
// thread a record whose one rule matches the far address, and checks what the near
// socket's sends and receives do under the fault while the far side sees the wire.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/time.h>
#include <linux/close_range.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library_exports.h"
#include "preload_support.h"

namespace quarvelix::preload_test {
namespace {

// A call's result, errno and duration.
struct Call {
  ssize_t result;
  int error;
  double ms;
  std::string data;  // what a receive got
};

Call timed_send(int fd, const std::string& data) {
  errno = 4321;
  Stopwatch watch;
  const ssize_t n = send(fd, data.data(), data.size(), 0);
  return {n, errno, watch.ms(), ""};
}

Call timed_recv(int fd, size_t len = 4096, int flags = 0) {
  std::vector<char> buf(len);
  errno = 4321;
  Stopwatch watch;
  const ssize_t n = recv(fd, buf.data(), buf.size(), flags);
  return {n, errno, watch.ms(), text(buf, n)};
}

class Streams : public ::testing::Test {
 protected:
  void TearDown() override { clear_my_record(); }
};

// Everything the far side gets until 30 ms pass without more.
std::string far_all(const Link& link);

TEST_F(Streams, DelaysFollowTheDirection) {
  struct Case {
    const char* what;
    QuarvelixConfig record;
    bool send_delayed;
    bool recv_delayed;
  };
  const Case cases[] = {
      {"uplink", with([](QuarvelixConfig& c) { c.uplink_latency_ns = 200 * kMs; }), true, false},
      {"downlink", with([](QuarvelixConfig& c) { c.downlink_latency_ns = 200 * kMs; }), false, true},
      {"both ways", with([](QuarvelixConfig& c) { c.latency_ns = 200 * kMs; }), true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Link link(SOCK_STREAM);
    set_fault(k.record);
    const Call sent = timed_send(link.near, "ping");
    EXPECT_EQ(sent.result, 4);
    EXPECT_EQ(sent.error, 4321) << "a successful call leaves errno alone";
    EXPECT_EQ(link.far_receive(), "ping");
    link.far_send("pong");
    const Call got = timed_recv(link.near);
    EXPECT_EQ(got.data, "pong");
    EXPECT_EQ(got.error, 4321);
    EXPECT_EQ(sent.ms >= 200, k.send_delayed) << sent.ms;
    EXPECT_EQ(got.ms >= 200, k.recv_delayed) << got.ms;
    EXPECT_LT(std::max(sent.ms, got.ms), 2000);
  }
}

// Failures answer at once with the fault's errno; nothing reaches the wire, and what the
// wire brought stays for the next receive.
TEST_F(Streams, FailuresLeaveTheDataAlone) {
  struct Case {
    const char* what;
    QuarvelixConfig record;
    int send_error;  // 0: the send goes through
    int recv_error;
  };
  const Case cases[] = {
      {"loss", with([](QuarvelixConfig& c) { c.loss_ppm = 1'000'000; }), EIO, EIO},
      {"two-state loss in the bad state", with([](QuarvelixConfig& c) {
         c.ge_enabled = 1;
         c.ge_p_good_to_bad_ppm = 1'000'000;
         c.ge_loss_bad_ppm = 1'000'000;
       }),
       EIO, EIO},
      {"receive timeout", with([](QuarvelixConfig& c) { c.recv_timeout_ms = 5000; }), 0, ETIMEDOUT},
      {"connection error", with([](QuarvelixConfig& c) {
         c.conn_error_kind = QUARVELIX_CONN_ERROR_REFUSED;
         c.conn_error_ppm = 1'000'000;
       }),
       ECONNREFUSED, ECONNREFUSED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Link link(SOCK_STREAM);
    set_fault(k.record);
    const Call sent = timed_send(link.near, "lost?");
    link.far_send("kept");
    const Call got = timed_recv(link.near);
    clear_my_record();
    EXPECT_EQ(sent.result, k.send_error == 0 ? 5 : -1);
    EXPECT_EQ(sent.error, k.send_error == 0 ? 4321 : k.send_error);
    EXPECT_EQ(link.far_receive(300), k.send_error == 0 ? "lost?" : "");
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, k.recv_error);
    EXPECT_LT(got.ms, 1000) << "nothing waits, not even for a timeout";
    EXPECT_EQ(timed_recv(link.near).data, "kept");
  }
}

// A loss starts a burst: the next burst_len - 1 calls are lost whatever the probability.
TEST_F(Streams, ALossBurstOutlastsItsProbability) {
  Link link(SOCK_DGRAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.loss_ppm = 1'000'000;
    c.burst_len = 3;
  }));
  EXPECT_EQ(timed_send(link.near, "1").error, EIO);
  set_fault(control::empty_config());
  EXPECT_EQ(timed_send(link.near, "2").error, EIO);
  EXPECT_EQ(timed_send(link.near, "3").error, EIO);
  EXPECT_EQ(timed_send(link.near, "4").result, 1);
  EXPECT_EQ(link.far_receive(), "4");
}

// A burst and the two-state channel are a descriptor's own: the next descriptor that gets
// its number starts afresh.
TEST_F(Streams, ANewDescriptorInheritsNoLossHistory) {
  const QuarvelixConfig losses[] = {
      with([](QuarvelixConfig& c) {
        c.loss_ppm = 1'000'000;
        c.burst_len = 3;
      }),
      with([](QuarvelixConfig& c) {
        c.ge_enabled = 1;
        c.ge_p_good_to_bad_ppm = 1'000'000;
        c.ge_loss_bad_ppm = 1'000'000;
      }),
  };
  for (const QuarvelixConfig& loss : losses) {
    int number = -1;
    {
      Link link(SOCK_DGRAM);
      set_fault(loss);
      EXPECT_EQ(timed_send(link.near, "1").error, EIO);
      number = link.near;
    }
    Link next(SOCK_DGRAM);
    ASSERT_EQ(next.near, number) << "the number comes back";
    QuarvelixConfig calm = loss;
    calm.loss_ppm = 0;
    calm.ge_p_good_to_bad_ppm = 0;
    set_fault(calm);
    EXPECT_EQ(timed_send(next.near, "2").result, 1) << "no burst owed, not in the bad state";
    EXPECT_EQ(next.far_receive(), "2");
  }
}

TEST_F(Streams, ResetAfterAByteTotal) {
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.reset_after_bytes = 100;
    c.reset_error_kind = QUARVELIX_CONN_ERROR_RESET;
  }));
  EXPECT_EQ(timed_send(link.near, std::string(60, 'a')).result, 60);
  link.far_send(std::string(50, 'b'));  // received bytes count too
  EXPECT_EQ(timed_recv(link.near).result, 50);
  const Call reset = timed_send(link.near, "x");
  EXPECT_EQ(reset.result, -1);
  EXPECT_EQ(reset.error, ECONNRESET);
  EXPECT_EQ(timed_recv(link.near).error, ECONNRESET);
}

TEST_F(Streams, SessionBudgets) {
  struct Case {
    const char* what;
    std::function<void(QuarvelixConfig&)> budget;
    int calls_allowed;  // sends of 40 bytes that pass
    int error;
  };
  const Case cases[] = {
      {"calls", [](QuarvelixConfig& c) { c.session_max_operations = 2; }, 2, EIO},
      {"uplink bytes", [](QuarvelixConfig& c) { c.session_max_uplink_bytes = 100; }, 2, EIO},
      {"lifetime", [](QuarvelixConfig& c) { c.session_max_duration_ms = 1; }, 1, EIO},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Link link(SOCK_STREAM);
    set_fault(with([&k](QuarvelixConfig& c) {
      c.session_guard_enabled = 1;
      c.session_action = QUARVELIX_SESSION_ACTION_DROP;
      k.budget(c);
    }));
    int passed = 0;
    for (int i = 0; i < 4; ++i) {
      const Call sent = timed_send(link.near, std::string(40, 's'));
      if (sent.result == 40) {
        ++passed;
      } else {
        EXPECT_EQ(sent.error, k.error);
      }
      usleep(5000);
    }
    EXPECT_EQ(passed, k.calls_allowed);
  }

  // The other actions: a timeout, and a connection error of the configured kind.
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.session_guard_enabled = 1;
    c.session_max_operations = 1;
    c.session_action = QUARVELIX_SESSION_ACTION_TIMEOUT;
  }));
  EXPECT_EQ(timed_send(link.near, "a").result, 1);
  EXPECT_EQ(timed_send(link.near, "b").error, ETIMEDOUT);
  set_fault(with([](QuarvelixConfig& c) {
    c.session_guard_enabled = 1;
    c.session_max_operations = 1;
    c.session_action = QUARVELIX_SESSION_ACTION_ERROR;
    c.session_error_kind = QUARVELIX_CONN_ERROR_UNREACHABLE;
  }));
  EXPECT_EQ(timed_send(link.near, "c").error, ENETUNREACH);
}

// A byte budget is spent by the bytes that move: receives into 64 KiB buffers of small
// replies pass until the replies add up to the budget. Counted by the lengths asked
// for, the first receive already failed.
TEST_F(Streams, ByteBudgetsCountTheBytesThatMove) {
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.session_guard_enabled = 1;
    c.session_action = QUARVELIX_SESSION_ACTION_ERROR;
    c.session_error_kind = QUARVELIX_CONN_ERROR_RESET;
    c.session_max_downlink_bytes = 10'000;
  }));
  for (int i = 0; i < 3; ++i) {
    link.far_send("four");
    usleep(2'000);
    EXPECT_EQ(timed_recv(link.near, 65536).data, "four") << i;
  }
  link.far_send(std::string(9'990, 'x'));
  usleep(20'000);
  const Call over = timed_recv(link.near, 65536);
  EXPECT_EQ(over.result, -1) << "12 + 9,990 bytes would overrun 10,000";
  EXPECT_EQ(over.error, ECONNRESET);
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A schedule grows every fault from none to full strength and switches every fault off:
// right after a ramp's start a bandwidth limit is no limit and a time-out almost never
// fires; before a schedule's start and in its off phase nothing is faulted, rewrites and
// the two-state channel included.
TEST_F(Streams, SchedulesGrowAndSwitchOffEveryFault) {
  constexpr uint64_t kMinute = 60'000'000'000;
  struct Case {
    const char* what;
    std::function<void(QuarvelixConfig&)> fault;
    uint64_t mode, a, b;
    int64_t start_from_now_ns;
  };
  const auto rewrite = [](QuarvelixConfig& c) {
    c.payload_mutation_enabled = 1;
    c.payload_mutation_ppm = 1'000'000;
    c.payload_max_output_len = 1024;
    c.payload_mutation_kind = QUARVELIX_MUTATION_SET_FIRST_BYTE;
  };
  const Case cases[] = {
      {"rate, ramp just started", [](QuarvelixConfig& c) { c.bandwidth_bps = 1'000'000; },
       QUARVELIX_SCHEDULE_RAMP, kMinute, 0, -1'000'000},
      {"receive timeout, ramp just started", [](QuarvelixConfig& c) { c.recv_timeout_ms = 5000; },
       QUARVELIX_SCHEDULE_RAMP, kMinute, 0, -1'000'000},
      {"latency, cycle not started", [](QuarvelixConfig& c) { c.latency_ns = 300 * kMs; },
       QUARVELIX_SCHEDULE_CYCLE, kMinute, kMinute, static_cast<int64_t>(kMinute)},
      {"rewrite, ramp not started", rewrite, QUARVELIX_SCHEDULE_RAMP, kMinute, 0,
       static_cast<int64_t>(kMinute)},
      {"rewrite, off phase", rewrite, QUARVELIX_SCHEDULE_CYCLE, 1, kMinute, -1'000'000},
      {"two-state loss, off phase",
       [](QuarvelixConfig& c) {
         c.ge_enabled = 1;
         c.ge_p_good_to_bad_ppm = 1'000'000;
         c.ge_loss_bad_ppm = 1'000'000;
       },
       QUARVELIX_SCHEDULE_CYCLE, 1, kMinute, -1'000'000},
      {"byte budget, off phase",
       [](QuarvelixConfig& c) {
         c.session_guard_enabled = 1;
         c.session_action = QUARVELIX_SESSION_ACTION_DROP;
         c.session_max_uplink_bytes = 1;
         c.session_max_downlink_bytes = 1;
       },
       QUARVELIX_SCHEDULE_CYCLE, 1, kMinute, -1'000'000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Link link(SOCK_STREAM, true);
    set_fault(with([&](QuarvelixConfig& c) {
      k.fault(c);
      c.schedule_mode = k.mode;
      c.schedule_a_ns = k.a;
      c.schedule_b_ns = k.b;
      c.schedule_start_ns = monotonic_ns() + static_cast<uint64_t>(k.start_from_now_ns);
    }));
    const std::string big(20'000, 'r');
    const Call sent = timed_send(link.near, big);
    EXPECT_EQ(sent.result, static_cast<ssize_t>(big.size())) << "errno " << sent.error;
    EXPECT_LT(sent.ms, 150);
    EXPECT_EQ(far_all(link), big);
    link.far_send("reply");
    usleep(5'000);
    const Call got = timed_recv(link.near);
    EXPECT_EQ(got.data, "reply") << "errno " << got.error;
    EXPECT_LT(got.ms, 150);
  }
}

void on_alarm(int) {}

// Runs `call` with a SIGALRM 100 ms into it, from a handler installed with `flags`.
template <typename Call>
auto with_alarm(int flags, Call call) {
  struct sigaction action {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  struct sigaction previous {};
  sigaction(SIGALRM, &action, &previous);
  const itimerval in_100ms{{0, 0}, {0, 100'000}};
  setitimer(ITIMER_REAL, &in_100ms, nullptr);
  const auto result = call();
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  return result;
}

// A signal whose handler does not ask for SA_RESTART (Python's, an event loop's, Ctrl-C
// in most programs) ends a blocking call: so it ends the library's sleep too, and the
// call fails with EINTR before anything was transferred (EAI_SYSTEM for a lookup). The
// program's handler runs at once and the call can be made again; nothing is lost.
TEST_F(Streams, ASignalEndsAnInjectedSleepWithEintr) {
  constexpr uint64_t kLong = 3000 * kMs;
  const Listener server("127.0.0.2");
  struct Case {
    const char* what;
    QuarvelixConfig record;
    std::function<Call(Link&)> call;
    std::function<void(Link&)> again;  // the call made once more, without the fault
  };
  const Case cases[] = {
      {"connect", with([](QuarvelixConfig& c) { c.latency_ns = kLong; }),
       [&](Link&) {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         errno = 0;
         Stopwatch watch;
         const int result = connect(fd, as_sockaddr(server.addr), sizeof server.addr);
         Call call{result, errno, watch.ms(), ""};
         close(fd);
         return call;
       },
       [&](Link&) { EXPECT_FALSE(server.take_connection()) << "the real connect was not made"; }},
      {"send", with([](QuarvelixConfig& c) { c.uplink_latency_ns = kLong; }),
       [](Link& link) { return timed_send(link.near, "s"); },
       [](Link& link) {
         EXPECT_EQ(link.far_receive(100), "") << "nothing was sent";
         EXPECT_EQ(timed_send(link.near, "s").result, 1);
       }},
      {"receive", with([](QuarvelixConfig& c) { c.downlink_latency_ns = kLong; }),
       [](Link& link) {
         link.far_send("r");
         return timed_recv(link.near);
       },
       [](Link& link) { EXPECT_EQ(timed_recv(link.near).data, "r") << "nothing was lost"; }},
      {"lookup", with([](QuarvelixConfig& c) { c.dns_delay_ns = kLong; }),
       [](Link&) {
         addrinfo* res = nullptr;
         errno = 0;
         Stopwatch watch;
         const int code = getaddrinfo("localhost", "80", nullptr, &res);
         if (res != nullptr) freeaddrinfo(res);
         return Call{code == EAI_SYSTEM ? -1 : code, errno, watch.ms(), ""};
       },
       [](Link&) {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Link link(SOCK_STREAM);
    // Connects and lookups have no peer the rules know of yet: the record has no rules.
    set_my_record(k.record);
    const Call got = with_alarm(0, [&] { return k.call(link); });
    clear_my_record();
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, EINTR);
    EXPECT_LT(got.ms, 1500) << "not the whole delay";
    k.again(link);
  }

  // A handler with SA_RESTART would not have ended the call: the delay is slept in full.
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) { c.uplink_latency_ns = 300 * kMs; }));
  const Call sent = with_alarm(SA_RESTART, [&] { return timed_send(link.near, "s"); });
  EXPECT_EQ(sent.result, 1);
  EXPECT_GE(sent.ms, 300);
}

// On a non-blocking socket a delay is a wait the caller sees as EAGAIN; the first call
// after it has passed goes through at once: the EAGAIN time was the delay, and a second
// sleep would pay it twice and hold up the caller's event loop.
TEST_F(Streams, NonBlockingDelayIsEagainUntilTheWaitHasPassed) {
  Link link(SOCK_STREAM, true);
  set_fault(with([](QuarvelixConfig& c) { c.latency_ns = 200 * kMs; }));
  Stopwatch watch;
  const Call first = timed_send(link.near, "n");
  EXPECT_EQ(first.result, -1);
  EXPECT_EQ(first.error, EAGAIN);
  EXPECT_LT(first.ms, 150) << "a non-blocking call does not sleep while the wait runs";
  EXPECT_EQ(timed_recv(link.near).error, EAGAIN) << "the wait is the descriptor's, both ways";
  while (watch.ms() < 210) usleep(10'000);
  const Call after = timed_send(link.near, "n");
  EXPECT_EQ(after.result, 1);
  EXPECT_LT(after.ms, 100) << "the delay was paid as EAGAIN: no second sleep";
  EXPECT_EQ(link.far_receive(), "n");
}

// MSG_DONTWAIT makes one call non-blocking whatever the descriptor's mode: under every
// fault that makes a call wait, each family's call on a blocking socket returns at once
// (EAGAIN, or at once with its data where nothing waits).
TEST_F(Streams, DontwaitCallsReturnAtOnceUnderEveryDelay) {
  struct Fault {
    const char* name;
    QuarvelixConfig record;
  };
  const Fault faults[] = {
      {"latency", with([](QuarvelixConfig& c) { c.latency_ns = 300 * kMs; })},
      {"rate", with([](QuarvelixConfig& c) { c.bandwidth_bps = 64'000; })},
      {"receive time-out that waits", with([](QuarvelixConfig& c) {
         c.recv_timeout_ms = 2000;
         c.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
       })},
      {"loss as a network shows it", with([](QuarvelixConfig& c) {
         c.loss_ppm = 1'000'000;
         c.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
       })},
  };
  using Caller = std::function<ssize_t(int fd, std::vector<char>& buf)>;
  const std::pair<const char*, Caller> calls[] = {
      {"send", [](int fd, std::vector<char>& b) { return send(fd, b.data(), b.size(), MSG_DONTWAIT); }},
      {"recv", [](int fd, std::vector<char>& b) { return recv(fd, b.data(), b.size(), MSG_DONTWAIT); }},
      {"sendmsg",
       [](int fd, std::vector<char>& b) {
         iovec v{b.data(), b.size()};
         msghdr m{};
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return sendmsg(fd, &m, MSG_DONTWAIT);
       }},
      {"recvmsg",
       [](int fd, std::vector<char>& b) {
         iovec v{b.data(), b.size()};
         msghdr m{};
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return recvmsg(fd, &m, MSG_DONTWAIT);
       }},
  };
  for (const Fault& fault : faults) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(fault.name) + ", " + name);
      Link link(SOCK_STREAM);
      link.far_send("data to read");
      usleep(20'000);
      set_fault(fault.record);
      std::vector<char> buf(20'000, 'x');
      for (int i = 0; i < 3; ++i) {
        Stopwatch watch;
        const ssize_t n = call(link.near, buf);
        const int error = errno;
        EXPECT_LT(watch.ms(), 100) << "call " << i;
        if (n < 0) {
          EXPECT_EQ(error, EAGAIN) << "call " << i;
        }
      }
      clear_my_record();
    }
  }
}

// A blocking socket's own time-out bounds an injected delay as it bounds a slow network's:
// EAGAIN at the time-out when the delay is longer, the call's answer after the delay when
// it is shorter.
TEST_F(Streams, ASocketTimeOutBoundsAnInjectedDelay) {
  struct Case {
    const char* name;
    int option;  // SO_RCVTIMEO or SO_SNDTIMEO
    uint64_t latency_ms;
    int time_out_ms;
    bool fails;
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {"receive, delay longer", SO_RCVTIMEO, 3000, 500, true, 450, 1000},
      {"send, delay longer", SO_SNDTIMEO, 3000, 500, true, 450, 1000},
      {"receive, delay shorter", SO_RCVTIMEO, 200, 1000, false, 190, 600},
      {"send, delay shorter", SO_SNDTIMEO, 200, 1000, false, 190, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(SOCK_STREAM);
    const timeval limit{c.time_out_ms / 1000, (c.time_out_ms % 1000) * 1000};
    ASSERT_EQ(setsockopt(link.near, SOL_SOCKET, c.option, &limit, sizeof limit), 0);
    link.far_send("answer");
    usleep(20'000);
    const uint64_t latency = c.latency_ms * kMs;
    set_fault(with([&](QuarvelixConfig& r) {
      (c.option == SO_RCVTIMEO ? r.downlink_latency_ns : r.uplink_latency_ns) = latency;
    }));
    const Call got = c.option == SO_RCVTIMEO ? timed_recv(link.near) : timed_send(link.near, "q");
    clear_my_record();
    EXPECT_GE(got.ms, c.min_ms);
    EXPECT_LT(got.ms, c.max_ms);
    if (c.fails) {
      EXPECT_EQ(got.result, -1);
      EXPECT_EQ(got.error, EAGAIN);
    } else {
      EXPECT_GT(got.result, 0);
    }
  }
}

// An unconnected datagram socket's receive is matched on the source it peeks first; a
// peek that times out is the call's answer, so the socket's time-out is paid once, with or
// without a fault for its source.
TEST_F(Streams, AnUnconnectedDatagramReceiveTimesOutOnce) {
  int server = -1;
  Link::bound(SOCK_DGRAM, "127.0.0.3", server);
  const timeval limit{0, 300'000};
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  set_fault(with([](QuarvelixConfig& c) { c.downlink_latency_ns = 200 * kMs; }));
  char buf[8];
  errno = 0;
  Stopwatch watch;
  EXPECT_EQ(recvfrom(server, buf, sizeof buf, 0, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(watch.ms(), 280);
  EXPECT_LT(watch.ms(), 500) << "the time-out paid twice";
  clear_my_record();
  close(server);
}

// B overtakes A: A is held, B goes out, and A follows B.
TEST_F(Streams, ReorderUplink) {
  Link link(SOCK_DGRAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.reorder_ppm = 1'000'000;
    c.reorder_window = 1;
    c.reorder_max_delay_ns = 10'000 * kMs;  // longer than the test waits for it
  }));
  EXPECT_EQ(timed_send(link.near, "A").result, 1) << "held, and reported as sent";
  EXPECT_EQ(link.far_receive(200), "");
  set_fault(control::empty_config());
  EXPECT_EQ(timed_send(link.near, "B").result, 1);
  EXPECT_EQ(link.far_receive(), "B");
  EXPECT_EQ(link.far_receive(), "A");

  // Data held when the policy goes away is sent first by the next send.
  set_fault(with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; }));
  EXPECT_EQ(timed_send(link.near, "C").result, 1);
  clear_my_record();
  EXPECT_EQ(timed_send(link.near, "D").result, 1);
  EXPECT_EQ(link.far_receive(), "C");
  EXPECT_EQ(link.far_receive(), "D");
}

TEST_F(Streams, ReorderDownlink) {
  const auto reorder = with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; });
  {
    SCOPED_TRACE("blocking: the second datagram comes first");
    Link link(SOCK_DGRAM);
    link.far_send("A");
    link.far_send("B");
    set_fault(reorder);
    EXPECT_EQ(timed_recv(link.near).data, "B");
    EXPECT_EQ(timed_recv(link.near).data, "A") << "held data is handed out without a decision";
  }
  {
    SCOPED_TRACE("non-blocking: EAGAIN, then the held bytes without a new decision");
    Link link(SOCK_DGRAM, true);
    link.far_send("A");
    set_fault(reorder);
    usleep(20'000);
    const Call held = timed_recv(link.near);
    EXPECT_EQ(held.result, -1);
    EXPECT_EQ(held.error, EAGAIN);
    using testing_support::engine_metrics;
    const uint64_t evaluated = testing_support::evaluations(engine_metrics());
    EXPECT_EQ(timed_recv(link.near).data, "A");
    EXPECT_EQ(testing_support::evaluations(engine_metrics()), evaluated);
  }
  {
    SCOPED_TRACE("blocking, and nothing follows: the held bytes at once");
    Link link(SOCK_STREAM);
    link.far_send("only");
    shutdown(link.far, SHUT_WR);
    set_fault(reorder);
    EXPECT_EQ(timed_recv(link.near).data, "only");
    clear_my_record();
    EXPECT_EQ(timed_recv(link.near).result, 0);
  }
}

// A downlink delay counts from when the data is there, as a network's would: it adds to
// the time the peer takes to answer, never overlaps it. A non-blocking receive with
// nothing to receive gets the kernel's EAGAIN and starts no wait.
TEST_F(Streams, ADownlinkDelayCountsFromWhenTheDataIsThere) {
  const auto delayed = with([](QuarvelixConfig& c) { c.downlink_latency_ns = 200 * kMs; });
  {
    SCOPED_TRACE("blocking: a peer that answers after 300 ms");
    Link link(SOCK_STREAM);
    set_fault(delayed);
    std::thread peer([&] {
      usleep(300'000);
      link.far_send("late");
    });
    const Call got = timed_recv(link.near);
    peer.join();
    EXPECT_EQ(got.data, "late");
    EXPECT_GE(got.ms, 490) << "the answer's time and the delay add up";
    EXPECT_LT(got.ms, 2500);
  }
  {
    SCOPED_TRACE("non-blocking: the wait starts when the data is there");
    Link link(SOCK_STREAM, true);
    set_fault(delayed);
    EXPECT_EQ(timed_recv(link.near).error, EAGAIN) << "nothing to receive yet";
    usleep(250'000);
    link.far_send("x");
    Stopwatch since_arrival;
    std::string got;
    while (got.empty() && since_arrival.ms() < 2000) {
      pollfd p{link.near, POLLIN, 0};
      poll(&p, 1, 2000);
      got = timed_recv(link.near).data;
    }
    EXPECT_EQ(got, "x");
    EXPECT_GE(since_arrival.ms(), 190) << "the delay runs from the data's arrival";
  }
}

// A delay and a reorder combine: the call is delayed, and its data still held back.
TEST_F(Streams, ADelayAndAReorderCombine) {
  const auto both = with([](QuarvelixConfig& c) {
    c.latency_ns = 5 * kMs;
    c.reorder_ppm = 1'000'000;
    c.reorder_max_delay_ns = 10'000 * kMs;
  });
  {
    SCOPED_TRACE("uplink");
    Link link(SOCK_DGRAM);
    set_fault(both);
    const Call sent = timed_send(link.near, "A");
    EXPECT_EQ(sent.result, 1);
    EXPECT_GE(sent.ms, 5);
    EXPECT_EQ(link.far_receive(100), "") << "held";
    set_fault(control::empty_config());
    EXPECT_EQ(timed_send(link.near, "B").result, 1);
    EXPECT_EQ(link.far_receive(), "B");
    EXPECT_EQ(link.far_receive(), "A");
  }
  {
    SCOPED_TRACE("downlink");
    Link link(SOCK_DGRAM);
    link.far_send("A");
    link.far_send("B");
    set_fault(both);
    EXPECT_EQ(timed_recv(link.near).data, "B");
    EXPECT_EQ(timed_recv(link.near).data, "A");
  }
}

// Held data leaves by itself once its hold time is up, whatever the program does next:
// a request held back reaches its server while the client waits for the answer, in a
// receive or in any readiness call; a receive that holds what came waits for more no
// longer than the hold time.
TEST_F(Streams, HeldDataLeavesByItsHoldTime) {
  const auto reorder = with([](QuarvelixConfig& c) {
    c.reorder_ppm = 1'000'000;
    c.reorder_max_delay_ns = 100 * kMs;
  });
  const timeval limit{3, 0};  // what the old behaviour waited for, at most
  {
    SCOPED_TRACE("a request, then a blocking receive of the answer");
    Link link(SOCK_STREAM);
    setsockopt(link.far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(link.near, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    set_fault(reorder);
    std::thread server([&] {  // no record of its own: not faulted
      std::vector<char> buf(64);
      if (text(buf, recv(link.far, buf.data(), buf.size(), 0)) == "request") link.far_send("answer");
    });
    EXPECT_EQ(timed_send(link.near, "request").result, 7);
    const Call got = timed_recv(link.near);
    server.join();
    EXPECT_EQ(got.data, "answer");
    EXPECT_GE(got.ms, 80) << "the request was held for its time";
    EXPECT_LT(got.ms, 2000);
  }
  {
    SCOPED_TRACE("a greeting, and nothing after it");
    Link link(SOCK_STREAM);
    setsockopt(link.near, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    link.far_send("hello");
    set_fault(reorder);
    const Call got = timed_recv(link.near);
    EXPECT_EQ(got.data, "hello");
    EXPECT_LT(got.ms, 1500) << "the wait for more lasts the hold time at most";
  }
  {
    SCOPED_TRACE("held at the program's own shutdown: sent before it, and no SIGPIPE");
    Link link(SOCK_STREAM);
    set_fault(with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; }));
    EXPECT_EQ(timed_send(link.near, "late").result, 4);
    shutdown(link.near, SHUT_WR);
    shutdown(link.far, SHUT_WR);
    EXPECT_EQ(timed_recv(link.near).result, 0);
    EXPECT_EQ(link.far_receive(), "late");
  }
  // Each way of waiting sends what is due, and wakes to do so.
  const std::pair<const char*, std::function<bool(int)>> waits[] = {
      {"poll",
       [](int fd) {
         pollfd p{fd, POLLIN, 0};
         return poll(&p, 1, 2000) == 1;
       }},
      {"select",
       [](int fd) {
         fd_set read;
         FD_ZERO(&read);
         FD_SET(fd, &read);
         timeval timeout{2, 0};
         return select(fd + 1, &read, nullptr, nullptr, &timeout) == 1;
       }},
      {"epoll_wait",
       [](int fd) {
         const int epfd = epoll_create1(0);
         epoll_event event{};
         event.events = EPOLLIN;
         epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event);
         const int n = epoll_wait(epfd, &event, 1, 2000);
         close(epfd);
         return n == 1;
       }},
  };
  for (const auto& [name, wait_readable] : waits) {
    SCOPED_TRACE(name);
    Link link(SOCK_DGRAM);
    set_fault(reorder);
    EXPECT_EQ(timed_send(link.near, "A").result, 1);
    Stopwatch watch;
    EXPECT_TRUE(wait_readable(link.far)) << "the held datagram arrived";
    EXPECT_GE(watch.ms(), 50);
    EXPECT_LT(watch.ms(), 1500);
    EXPECT_EQ(link.far_receive(0), "A");
  }
}

// Everything held back from a stream's sends reaches the peer before the stream ends,
// however it ends: a shutdown for writing, a close, a dup2 over the descriptor, or the
// process's exit; and however long the hold, what is held stays within the socket's send
// buffer.
TEST_F(Streams, HeldSendsGoOutBeforeTheStreamEnds) {
  const QuarvelixConfig hold = with([](QuarvelixConfig& c) {
    c.reorder_ppm = 300'000;
    c.reorder_max_delay_ns = 3'600'000 * kMs;  // an hour: nothing leaves by its time
  });
  const auto send_all = [&](int fd) {
    set_fault(hold);
    const std::string record(1000, 'r');
    size_t sent = 0;
    for (int i = 0; i < 10; ++i) sent += static_cast<size_t>(send(fd, record.data(), record.size(), 0));
    clear_my_record();
    return sent;
  };
  using Ending = std::function<void(Link& link)>;
  const std::pair<const char*, Ending> endings[] = {
      {"shutdown", [&](Link& link) {
         EXPECT_EQ(send_all(link.near), 10'000u);
         shutdown(link.near, SHUT_WR);
       }},
      {"close", [&](Link& link) {
         EXPECT_EQ(send_all(link.near), 10'000u);
         close(link.near);
         link.near = -1;
       }},
      {"dup2 over it", [&](Link& link) {
         EXPECT_EQ(send_all(link.near), 10'000u);
         const int other = socket(AF_INET, SOCK_STREAM, 0);
         dup2(other, link.near);
         close(other);
       }},
      {"exit", [&](Link& link) {
         const pid_t child = fork();
         if (child == 0) {
           send_all(link.near);
           exit(0);
         }
         int status = 0;
         waitpid(child, &status, 0);
         close(link.near);
         link.near = -1;
       }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    Link link(SOCK_STREAM);
    end(link);
    size_t got = 0;
    std::vector<char> buf(65536);
    pollfd p{link.far, POLLIN, 0};
    while (poll(&p, 1, 2000) == 1) {
      const ssize_t n = recv(link.far, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, 10'000u);
  }
  {
    SCOPED_TRACE("bounded by the send buffer");
    Link link(SOCK_STREAM);
    const int size = 16'384;
    ASSERT_EQ(setsockopt(link.near, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    set_fault(with([](QuarvelixConfig& c) {
      c.reorder_ppm = 1'000'000;
      c.reorder_window = 1'000'000;
      c.reorder_max_delay_ns = 3'600'000 * kMs;
    }));
    const std::string record(1000, 'b');
    for (int i = 0; i < 100; ++i) send(link.near, record.data(), record.size(), 0);
    clear_my_record();
    size_t got = 0;
    std::vector<char> buf(65536);
    pollfd p{link.far, POLLIN, 0};
    while (poll(&p, 1, 200) == 1) {
      const ssize_t n = recv(link.far, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    int doubled = 0;  // the kernel reports twice what was asked
    socklen_t length = sizeof doubled;
    getsockopt(link.near, SOL_SOCKET, SO_SNDBUF, &doubled, &length);
    EXPECT_GE(got, 100'000u - static_cast<size_t>(doubled)) << "no more is held than it takes";
  }
}

// A peek leaves what it sees where it was: it never holds data back, and held data it
// sees stays held for the receive that takes it.
TEST_F(Streams, APeekNeverChangesWhatIsHeld) {
  Link link(SOCK_DGRAM);
  link.far_send("A");
  link.far_send("B");
  set_fault(with([](QuarvelixConfig& c) {
    c.reorder_ppm = 1'000'000;
    c.reorder_max_delay_ns = 100 * kMs;
  }));
  EXPECT_EQ(timed_recv(link.near, 64, MSG_PEEK).data, "A");
  EXPECT_EQ(timed_recv(link.near).data, "B") << "A is held";
  EXPECT_EQ(timed_recv(link.near, 64, MSG_PEEK).data, "A");
  EXPECT_EQ(timed_recv(link.near, 64, MSG_PEEK).data, "A");
  EXPECT_EQ(timed_recv(link.near).data, "A");
  EXPECT_EQ(timed_recv(link.near, 64, MSG_DONTWAIT).error, EAGAIN) << "nothing twice";
}

TEST_F(Streams, DuplicatesReachThePeer) {
  Link link(SOCK_DGRAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.duplicate_ppm = 1'000'000;
    c.duplicate_max_count = 2;
  }));
  EXPECT_EQ(timed_send(link.near, "D").result, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link.far_receive(), "D") << "copy " << i;
  EXPECT_EQ(link.far_receive(200), "");
}

// Every rewrite kind, seen by the receiving side of either direction.
TEST_F(Streams, RewritesInBothDirections) {
  struct Case {
    const char* what;
    std::function<void(QuarvelixConfig&)> kind;
    std::string expected;  // "" : changed bytes, same length
  };
  const Case cases[] = {
      {"truncate",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_TRUNCATE;
         c.truncate_len = 4;
       },
       "hell"},
      {"corrupt",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_CORRUPT;
         c.corrupt_count = 4;
         c.corrupt_seed = 99;
       },
       ""},
      {"insert",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_INSERT;
         c.insert_offset = 5;
         std::memcpy(c.insert_bytes, "XYZ", 3);
         c.insert_len = 3;
       },
       "helloXYZ world"},
      {"replace",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_REPLACE;
         std::memcpy(c.replace_find, "world", 5);
         c.replace_find_len = 5;
         std::memcpy(c.replace_with, "there", 5);
         c.replace_with_len = 5;
       },
       "hello there"},
      {"first byte", [](QuarvelixConfig& c) { c.payload_mutation_kind = QUARVELIX_MUTATION_SET_FIRST_BYTE; },
       "\xff" "ello world"},
      {"swap",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_SWAP;
         c.swap_index_a = 0;
         c.swap_index_b = 1;
       },
       "ehllo world"},
  };
  const std::string original = "hello world";
  for (const Case& k : cases) {
    for (const bool uplink : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (uplink ? " uplink" : " downlink"));
      Link link(SOCK_DGRAM);
      set_fault(with([&k](QuarvelixConfig& c) {
        c.payload_mutation_enabled = 1;
        c.payload_mutation_ppm = 1'000'000;
        c.payload_max_output_len = 1024;
        k.kind(c);
      }));
      std::string seen;
      if (uplink) {
        const Call sent = timed_send(link.near, original);
        EXPECT_EQ(sent.result, static_cast<ssize_t>(original.size()))
            << "the caller's length: all of it is on its way, rewritten";
        seen = link.far_receive();
      } else {
        link.far_send(original);
        seen = timed_recv(link.near).data;
      }
      if (k.expected.empty()) {
        EXPECT_EQ(seen.size(), original.size());
        EXPECT_NE(seen, original);
      } else {
        EXPECT_EQ(seen, k.expected);
      }
    }
  }
}

// A program's send loop (send what is left until nothing is) under a rewrite: the rewritten
// bytes go out once and the loop ends. A count that was the rewritten length made a
// shortened send be sent again, whole in the end, and a lengthened one wrap the loop's
// remaining count.
TEST_F(Streams, ARewrittenSendCountsAsTheCallersWholeLength) {
  struct Case {
    const char* what;
    std::function<void(QuarvelixConfig&)> rewrite;
    std::string text, wire;
  };
  const Case cases[] = {
      {"truncate",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_TRUNCATE;
         c.truncate_len = 4;
       },
       "hello world", "hell"},
      {"insert",
       [](QuarvelixConfig& c) {
         c.payload_mutation_kind = QUARVELIX_MUTATION_INSERT;
         std::memcpy(c.insert_bytes, ">>>", 3);
         c.insert_len = 3;
       },
       "ping", ">>>ping"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Link link(SOCK_STREAM);
    set_fault(with([&k](QuarvelixConfig& c) {
      c.payload_mutation_enabled = 1;
      c.payload_mutation_ppm = 1'000'000;
      c.payload_max_output_len = 1024;
      k.rewrite(c);
    }));
    std::vector<ssize_t> counts;
    for (size_t left = k.text.size(); left > 0 && counts.size() < 4;) {
      const ssize_t n = send(link.near, k.text.data() + (k.text.size() - left), left, 0);
      counts.push_back(n);
      if (n <= 0 || static_cast<size_t>(n) > left) break;
      left -= static_cast<size_t>(n);
    }
    clear_my_record();
    EXPECT_EQ(counts, std::vector<ssize_t>{static_cast<ssize_t>(k.text.size())});
    EXPECT_EQ(far_all(link), k.wire);
  }
}

// Which of 32 datagrams a fresh process (a child made by fork: its library starts over)
// rewrites, 'x', or leaves alone, '.'.
std::string rewritten_in_a_child(const QuarvelixConfig& record) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string pattern;
    {
      Link link(SOCK_DGRAM);
      set_fault(record);
      for (int i = 0; i < 32; ++i) {
        send(link.near, "a", 1, 0);
        pattern += link.far_receive() == "\xff" ? 'x' : '.';
      }
      clear_my_record();
    }
    const bool written = write(out[1], pattern.data(), pattern.size()) == 32;
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  std::string pattern;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) pattern.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return pattern;
}

// A seeded run rewrites the same payloads every time: which ones comes from the seeded
// draws and each descriptor's count of payloads, not from the clock.
TEST_F(Streams, SeededRewritesRepeat) {
  QuarvelixConfig half = with([](QuarvelixConfig& c) {
    c.payload_mutation_enabled = 1;
    c.payload_mutation_ppm = 500'000;
    c.payload_max_output_len = 1024;
    c.payload_mutation_kind = QUARVELIX_MUTATION_SET_FIRST_BYTE;
    c.seed = 99;
  });
  const std::string first = rewritten_in_a_child(half);
  EXPECT_EQ(rewritten_in_a_child(half), first);
  EXPECT_NE(first.find('x'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;

  QuarvelixConfig every_third = half;
  every_third.payload_mutation_ppm = 1'000'000;
  every_third.payload_every_n = 3;
  EXPECT_EQ(rewritten_in_a_child(every_third), "..x..x..x..x..x..x..x..x..x..x..");
}

// Received bytes a rewrite lengthened beyond the caller's buffer are not lost on a stream.
TEST_F(Streams, ALengthenedStreamReceiveKeepsItsRest) {
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) {
    c.payload_mutation_enabled = 1;
    c.payload_mutation_ppm = 1'000'000;
    c.payload_max_output_len = 1024;
    c.payload_mutation_kind = QUARVELIX_MUTATION_INSERT;
    std::memcpy(c.insert_bytes, ">>>", 3);
    c.insert_len = 3;
  }));
  link.far_send("0123456789");
  EXPECT_EQ(timed_recv(link.near, 10).data, ">>>0123456");
  clear_my_record();
  EXPECT_EQ(timed_recv(link.near).data, "789");
}

// Bytes held back on a stream socket are all delivered, whatever the buffers they are
// read into; a peek takes nothing.
TEST_F(Streams, HeldStreamBytesAreNeverLost) {
  Link link(SOCK_STREAM, true);
  const std::string sent(1500, 'h');
  link.far_send(sent);
  usleep(20'000);
  set_fault(with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; }));
  EXPECT_EQ(timed_recv(link.near).error, EAGAIN);
  clear_my_record();
  set_fault(control::empty_config());  // configured: the held queue is consulted
  EXPECT_EQ(timed_recv(link.near, 16, MSG_PEEK).result, 16);
  std::string got = timed_recv(link.near, 512).data;
  EXPECT_EQ(got.size(), 512u);
  got += timed_recv(link.near, 4096).data;
  EXPECT_EQ(got, sent);
  link.far_send("next");
  usleep(20'000);
  EXPECT_EQ(timed_recv(link.near).data, "next");
}

// Data held back from a write on a pipe goes out with write, not lost to sendto.
TEST_F(Streams, HeldPipeWritesAreWrittenLater) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A record without rules applies to every descriptor of the thread, pipes included.
  set_my_record(with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; }));
  const ssize_t first = write(pipe_fds[1], "A", 1);
  set_my_record(control::empty_config());
  const ssize_t second = write(pipe_fds[1], "B", 1);
  clear_my_record();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  char buf[4] = {};
  EXPECT_EQ(read(pipe_fds[0], buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "BA");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Small replies read into large buffers are charged for the replies, not the buffers:
// at 800 kbit/s, twenty 100-byte replies take no time at all (charged by buffer size,
// each would cost 0.65 s once the bucket is empty).
TEST_F(Streams, ReceivesAreChargedForTheBytesThatArrive) {
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) { c.bandwidth_bps = 800'000; }));
  Stopwatch watch;
  for (int i = 0; i < 20; ++i) {
    link.far_send(std::string(100, 'r'));
    usleep(2'000);
    EXPECT_EQ(timed_recv(link.near, 65536).result, 100);
  }
  EXPECT_LT(watch.ms(), 2000);
}

// What the library learnt about a number is forgotten however the number is closed, so
// a file that gets the number next is not taken for the socket it was.
TEST_F(Streams, ANumberClosedBehindCloseIsForgotten) {
  const std::function<void(int)> closers[] = {
      [](int fd) { fclose(fdopen(fd, "w")); },
      [](int fd) { close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0); },
  };
  for (const auto& close_it : closers) {
    Link link(SOCK_STREAM);
    set_fault(with([](QuarvelixConfig& c) { c.uplink_latency_ns = 200 * kMs; }));
    EXPECT_GE(timed_send(link.near, "s").ms, 200);
    const int number = link.near;
    close_it(number);
    // The number comes back through a call the library does not see.
    const int opened = open("/dev/null", O_WRONLY);
    const int file = fcntl(opened, F_DUPFD, number);
    close(opened);
    ASSERT_EQ(file, number);
    Stopwatch watch;
    EXPECT_EQ(write(file, "f", 1), 1);
    EXPECT_LT(watch.ms(), 200);
    link.near = file;  // closed with the link
  }
}

// A zero-length send with a configuration is decided and reaches the real call.
TEST_F(Streams, ZeroLengthCallsAreDecided) {
  Link link(SOCK_STREAM);
  set_fault(with([](QuarvelixConfig& c) { c.latency_ns = 100 * kMs; }));
  const Call sent = timed_send(link.near, "");
  EXPECT_EQ(sent.result, 0);
  EXPECT_GE(sent.ms, 100);
  errno = 4321;
  EXPECT_EQ(read(link.near, nullptr, 0), 0);
  EXPECT_EQ(errno, 4321);
}

// ---- Every way to send and receive ------------------------------------------------------
// Each hook of a family, under each fault, does what its plain counterpart (send, recv)
// does: the same results and errno, the same bytes on the wire, delayed alike. Bandwidth
// is left to the body's unit test and the real programs: a call's wait depends on what
// earlier calls left in the process's one bucket.

QuarvelixConfig rewrite_world() {
  return with([](QuarvelixConfig& c) {
    c.payload_mutation_enabled = 1;
    c.payload_mutation_ppm = 1'000'000;
    c.payload_max_output_len = 1024;
    c.payload_mutation_kind = QUARVELIX_MUTATION_REPLACE;
    std::memcpy(c.replace_find, "world", 5);
    c.replace_find_len = 5;
    std::memcpy(c.replace_with, "there", 5);
    c.replace_with_len = 5;
  });
}

// The delay of the latency families, and what counts as delayed.
constexpr uint64_t kFamilyDelayMs = 60;

// A fault as two calls see it: the first under `first`, the second under `second`.
struct Family {
  const char* what;
  QuarvelixConfig first;
  QuarvelixConfig second;
  bool nonblocking = false;
};

std::vector<Family> send_families() {
  const auto same = [](const QuarvelixConfig& c) { return Family{"", c, c}; };
  std::vector<Family> families = {
      same(with([](QuarvelixConfig& c) { c.uplink_latency_ns = kFamilyDelayMs * kMs; })),
      same(with([](QuarvelixConfig& c) { c.loss_ppm = 1'000'000; })),
      same(with([](QuarvelixConfig& c) {
        c.conn_error_kind = QUARVELIX_CONN_ERROR_REFUSED;
        c.conn_error_ppm = 1'000'000;
      })),
      same(with([](QuarvelixConfig& c) {
        c.reset_after_bytes = 8;
        c.reset_error_kind = QUARVELIX_CONN_ERROR_RESET;
      })),
      same(with([](QuarvelixConfig& c) {
        c.session_guard_enabled = 1;
        c.session_action = QUARVELIX_SESSION_ACTION_DROP;
        c.session_max_uplink_bytes = 15;
      })),
      same(with([](QuarvelixConfig& c) {
        c.duplicate_ppm = 1'000'000;
        c.duplicate_max_count = 2;
      })),
      {"", with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; }), control::empty_config()},
      same(rewrite_world()),
  };
  const char* names[] = {"latency", "loss", "connection error", "reset after bytes",
                         "byte budget", "duplicates", "reorder", "rewrite"};
  for (size_t i = 0; i < families.size(); ++i) families[i].what = names[i];
  return families;
}

// What a program sees of two calls and what the peer gets.
struct Seen {
  std::vector<ssize_t> results;
  std::vector<int> errors;
  std::vector<bool> slow;  // delayed by the latency families
  std::string wire;
  friend bool operator==(const Seen&, const Seen&) = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  out << "results";
  for (size_t i = 0; i < s.results.size(); ++i) {
    out << " " << s.results[i] << "/" << s.errors[i] << (s.slow[i] ? "/slow" : "");
  }
  return out << ", wire \"" << s.wire << "\"";
}

// Everything the far side gets until 30 ms pass without more (all of it was sent before).
std::string far_all(const Link& link) {
  std::string all;
  for (std::string more; !(more = Link::receive(link.far, 30)).empty();) all += more;
  return all;
}

using Sender = std::function<ssize_t(int fd, const std::string& text)>;

// Two parts of the text, as a program gathering a header and a body would give them.
struct Parts {
  std::string head, tail;
  iovec iov[2];
  explicit Parts(const std::string& text)
      : head(text.substr(0, text.size() / 2)), tail(text.substr(text.size() / 2)) {
    iov[0] = {head.data(), head.size()};
    iov[1] = {tail.data(), tail.size()};
  }
};

const std::vector<std::pair<const char*, Sender>>& senders() {
  static const std::vector<std::pair<const char*, Sender>> all = {
      {"send", [](int fd, const std::string& t) { return send(fd, t.data(), t.size(), 0); }},
      {"writev",
       [](int fd, const std::string& t) {
         Parts p(t);
         return writev(fd, p.iov, 2);
       }},
      {"sendmsg",
       [](int fd, const std::string& t) {
         Parts p(t);
         msghdr m{};
         m.msg_iov = p.iov;
         m.msg_iovlen = 2;
         return sendmsg(fd, &m, 0);
       }},
      {"sendmmsg",
       [](int fd, const std::string& t) -> ssize_t {
         Parts p(t);
         mmsghdr m{};
         m.msg_hdr.msg_iov = p.iov;
         m.msg_hdr.msg_iovlen = 2;
         const int n = sendmmsg(fd, &m, 1, 0);
         return n == 1 ? static_cast<ssize_t>(m.msg_len) : n;
       }},
  };
  return all;
}

Seen seen_sending(const Sender& sender, const Family& family) {
  Link link(SOCK_STREAM);
  Seen seen;
  const std::string texts[] = {"hello world", "second"};
  for (int i = 0; i < 2; ++i) {
    set_fault(i == 0 ? family.first : family.second);
    errno = 4321;
    Stopwatch watch;
    seen.results.push_back(sender(link.near, texts[i]));
    seen.errors.push_back(errno);
    seen.slow.push_back(watch.ms() >= kFamilyDelayMs);
  }
  clear_my_record();
  seen.wire = far_all(link);
  return seen;
}

TEST_F(Streams, EverySendHookFaultsAsSendDoes) {
  for (const Family& family : send_families()) {
    const Seen reference = seen_sending(senders().front().second, family);
    for (size_t i = 1; i < senders().size(); ++i) {
      SCOPED_TRACE(std::string(family.what) + ": " + senders()[i].first);
      EXPECT_EQ(seen_sending(senders()[i].second, family), reference);
    }
  }
}

// sendfile's bytes never pass through the program: rewrites, duplicates and reordering
// leave them alone, every other fault is as for send.
TEST_F(Streams, SendfileFaultsAsSendDoesButForItsBytes) {
  char path[] = "/tmp/qx_sendfile_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  // Each text at a place of its own in the file: sent pages are the file's until they go.
  off_t end = 0;
  const Sender from_file = [file, &end](int fd, const std::string& t) {
    EXPECT_EQ(pwrite(file, t.data(), t.size(), end), static_cast<ssize_t>(t.size()));
    off_t offset = end;
    end += static_cast<off_t>(t.size());
    return sendfile(fd, file, &offset, t.size());
  };
  for (const Family& family : send_families()) {
    SCOPED_TRACE(family.what);
    const bool on_bytes = std::string(family.what) == "duplicates" ||
                          std::string(family.what) == "reorder" ||
                          std::string(family.what) == "rewrite";
    const Seen seen = seen_sending(from_file, family);
    if (on_bytes) {
      EXPECT_EQ(seen.wire, "hello worldsecond");
      EXPECT_EQ(seen.results, (std::vector<ssize_t>{11, 6}));
    } else {
      EXPECT_EQ(seen, seen_sending(senders().front().second, family));
    }
  }
  close(file);
}

std::vector<Family> receive_families() {
  const auto same = [](const char* what, const QuarvelixConfig& c) { return Family{what, c, c}; };
  return {
      same("latency", with([](QuarvelixConfig& c) { c.downlink_latency_ns = kFamilyDelayMs * kMs; })),
      same("loss", with([](QuarvelixConfig& c) { c.loss_ppm = 1'000'000; })),
      same("receive timeout", with([](QuarvelixConfig& c) { c.recv_timeout_ms = 5000; })),
      same("connection error", with([](QuarvelixConfig& c) {
             c.conn_error_kind = QUARVELIX_CONN_ERROR_RESET;
             c.conn_error_ppm = 1'000'000;
           })),
      same("byte budget", with([](QuarvelixConfig& c) {
             c.session_guard_enabled = 1;
             c.session_action = QUARVELIX_SESSION_ACTION_ERROR;
             c.session_error_kind = QUARVELIX_CONN_ERROR_UNREACHABLE;
             c.session_max_downlink_bytes = 8;
           })),
      {"reorder", with([](QuarvelixConfig& c) { c.reorder_ppm = 1'000'000; }), control::empty_config(), true},
      same("rewrite", rewrite_world()),
  };
}

using Receiver = std::function<ssize_t(int fd, char* buf, size_t len)>;

extern "C" ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen);
extern "C" ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags);
extern "C" ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags,
                                  sockaddr* src, socklen_t* srclen);

const std::vector<std::pair<const char*, Receiver>>& receivers() {
  static const std::vector<std::pair<const char*, Receiver>> all = {
      {"recv", [](int fd, char* b, size_t n) { return recv(fd, b, n, 0); }},
      {"read", [](int fd, char* b, size_t n) { return read(fd, b, n); }},
      {"recvfrom", [](int fd, char* b, size_t n) { return recvfrom(fd, b, n, 0, nullptr, nullptr); }},
      {"readv",
       [](int fd, char* b, size_t n) {
         iovec iov[2] = {{b, 3}, {b + 3, n - 3}};
         return readv(fd, iov, 2);
       }},
      {"recvmsg",
       [](int fd, char* b, size_t n) {
         iovec iov[2] = {{b, 3}, {b + 3, n - 3}};
         msghdr m{};
         m.msg_iov = iov;
         m.msg_iovlen = 2;
         return recvmsg(fd, &m, 0);
       }},
      {"recvmmsg",
       [](int fd, char* b, size_t n) -> ssize_t {
         iovec iov{b, n};
         mmsghdr m{};
         m.msg_hdr.msg_iov = &iov;
         m.msg_hdr.msg_iovlen = 1;
         const int got = recvmmsg(fd, &m, 1, 0, nullptr);
         return got == 1 ? static_cast<ssize_t>(m.msg_len) : got;
       }},
      {"__read_chk", [](int fd, char* b, size_t n) { return __read_chk(fd, b, n, n); }},
      {"__recv_chk", [](int fd, char* b, size_t n) { return __recv_chk(fd, b, n, n, 0); }},
      {"__recvfrom_chk",
       [](int fd, char* b, size_t n) { return __recvfrom_chk(fd, b, n, n, 0, nullptr, nullptr); }},
  };
  return all;
}

Seen seen_receiving(const Receiver& receiver, const Family& family) {
  Link link(SOCK_STREAM, family.nonblocking);
  link.far_send("hello world");
  usleep(5'000);
  Seen seen;
  for (int i = 0; i < 2; ++i) {
    set_fault(i == 0 ? family.first : family.second);
    char buf[64] = {};
    errno = 4321;
    Stopwatch watch;
    const ssize_t n = receiver(link.near, buf, sizeof buf);
    seen.results.push_back(n);
    seen.errors.push_back(errno);
    seen.slow.push_back(watch.ms() >= kFamilyDelayMs);
    if (n > 0) seen.wire += std::string(buf, static_cast<size_t>(n)) + "|";
    if (i == 0 && !family.nonblocking) link.far_send("more");
  }
  clear_my_record();
  return seen;
}

TEST_F(Streams, EveryReceiveHookFaultsAsRecvDoes) {
  for (const Family& family : receive_families()) {
    const Seen reference = seen_receiving(receivers().front().second, family);
    for (size_t i = 1; i < receivers().size(); ++i) {
      SCOPED_TRACE(std::string(family.what) + ": " + receivers()[i].first);
      EXPECT_EQ(seen_receiving(receivers()[i].second, family), reference);
    }
  }
}

// An unconnected datagram socket (a UDP server, a DNS client) has no peer: its receives
// are matched on the source of each datagram, as its sends are on their destination.
TEST_F(Streams, AnUnconnectedDatagramReceiveIsMatchedOnItsSource) {
  int server = -1;
  const sockaddr_in server_addr = Link::bound(SOCK_DGRAM, "127.0.0.3", server);
  int far = -1;
  Link::bound(SOCK_DGRAM, "127.0.0.2", far);  // matches the rule
  int other = -1;
  Link::bound(SOCK_DGRAM, "127.0.0.4", other);
  set_fault(with([](QuarvelixConfig& c) { c.downlink_latency_ns = 200 * kMs; }));
  const auto datagram_from = [&](int sender, const char* text) {
    EXPECT_EQ(sendto(sender, text, 1, 0, as_sockaddr(server_addr), sizeof server_addr), 1);
    char buf[8] = {};
    sockaddr_in source{};
    socklen_t len = sizeof source;
    Stopwatch watch;
    const ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source), &len);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], text[0]);
    return watch.ms();
  };
  EXPECT_GE(datagram_from(far, "f"), 200) << "from the faulted address";
  EXPECT_LT(datagram_from(other, "o"), 150) << "from another";
  clear_my_record();
  close(server);
  close(far);
  close(other);
}

// A dual-stack server (an IPv6 socket on :: that takes IPv4 connections too) sees its IPv4
// clients as ::ffff:a.b.c.d: a rule for the IPv4 address is a rule for them.
TEST_F(Streams, ADualStackServersIpv4PeerMatchesIpv4Targets) {
  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int off = 0;
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof any;
  getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
  int client = -1;
  Link::bound(SOCK_STREAM, "127.0.0.3", client);
  const sockaddr_in server = loopback("127.0.0.2", ntohs(any.sin6_port));
  ASSERT_EQ(connect(client, as_sockaddr(server), sizeof server), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  RuleSet rules{};
  rules[0].enabled = 1;
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_EXACT;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  inet_pton(AF_INET, "127.0.0.3", rules[0].address);
  QuarvelixConfig record = with([](QuarvelixConfig& c) { c.downlink_latency_ns = 200 * kMs; });
  record.target_rule_count = 1;
  set_my_record(record, &rules);
  ASSERT_EQ(send(client, "v4", 2, 0), 2);
  const Call got = timed_recv(accepted);
  clear_my_record();
  EXPECT_EQ(got.data, "v4");
  EXPECT_GE(got.ms, 200) << "the IPv4 client's rule reached the server's receive";
  close(accepted);
  close(client);
  close(listener);
}

// The fortified receives keep their check: a request longer than the buffer ends the
// process in the C library, preloaded or not.
TEST(FortifiedReceives, AnOversizedRequestStillFailsTheCheck) {
  const auto oversized = [] {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    char buf[4];
    __recv_chk(pair[0], buf, 64, sizeof buf, MSG_DONTWAIT);
  };
  EXPECT_DEATH(oversized(), "buffer overflow detected");
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  using namespace quarvelix::preload_test;
  return run_with_region(argc, argv, "/qx_stream_" + std::to_string(getpid()));
}
