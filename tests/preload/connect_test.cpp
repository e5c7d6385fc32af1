// Runs with the library preloaded and a region it creates at the first call; each test
// writes the calling thread's record and makes real loopback connects, which the
// library must delay or fail as the record says, and otherwise leave to the kernel.
// Decisions are recorded, so the log can be checked too.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "preload_support.h"
#include "record_replay.h"

namespace quarvelix::preload_test {
namespace {

std::string log_path() { return "/tmp/qx_connect_" + std::to_string(getpid()) + ".jsonl.gz"; }

// Every connect always fails with this connection error kind.
QuarvelixConfig connection_error(uint64_t kind) {
  return with([kind](QuarvelixConfig& c) {
    c.conn_error_kind = kind;
    c.conn_error_ppm = 1'000'000;
  });
}

class ConnectFaults : public ::testing::Test {
 protected:
  void TearDown() override { clear_my_record(); }

  // A blocking stream socket connected (or not) to addr; errno as connect left it.
  struct Attempt {
    int fd;
    int result;
    int error;
    double ms;
  };
  static Attempt connect_to(const sockaddr_in& addr, int type = SOCK_STREAM) {
    Attempt a{socket(AF_INET, type, 0), 0, 0, 0};
    errno = 4321;
    Stopwatch watch;
    a.result = connect(a.fd, as_sockaddr(addr), sizeof addr);
    a.error = errno;
    a.ms = watch.ms();
    return a;
  }

  Listener server_;
};

TEST_F(ConnectFaults, DelayComesFromTheUplinkLatency) {
  struct Case {
    const char* what;
    QuarvelixConfig record;
  };
  const Case cases[] = {
      {"base latency", with([](QuarvelixConfig& c) { c.latency_ns = 120 * kMs; })},
      {"uplink over base, downlink unused", with([](QuarvelixConfig& c) {
         c.latency_ns = 10 * kMs;
         c.uplink_latency_ns = 120 * kMs;
         c.downlink_latency_ns = 3000 * kMs;
       })},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    set_my_record(k.record);
    const Attempt a = connect_to(server_.addr);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.error, 4321) << "a successful connect leaves errno alone";
    EXPECT_GE(a.ms, 120.0);
    EXPECT_LT(a.ms, 2000.0);
    EXPECT_TRUE(server_.take_connection());
    close(a.fd);
  }
}

TEST_F(ConnectFaults, FailuresAnswerAtOnceAndLeaveTheSocketUnconnected) {
  struct Case {
    const char* what;
    QuarvelixConfig record;
    int error;
  };
  const Case cases[] = {
      {"connect timeout", with([](QuarvelixConfig& c) { c.connect_timeout_ms = 5000; }), ETIMEDOUT},
      {"loss", with([](QuarvelixConfig& c) { c.loss_ppm = 1'000'000; }), ECONNREFUSED},
      {"reset", connection_error(QUARVELIX_CONN_ERROR_RESET), ECONNRESET},
      {"refused", connection_error(QUARVELIX_CONN_ERROR_REFUSED), ECONNREFUSED},
      {"unreachable", connection_error(QUARVELIX_CONN_ERROR_UNREACHABLE), ENETUNREACH},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    set_my_record(k.record);
    const Attempt a = connect_to(server_.addr);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.error, k.error);
    EXPECT_LT(a.ms, 1000.0) << "nothing waits, not even for a timeout";
    EXPECT_FALSE(server_.take_connection()) << "the real connect must not run";

    clear_my_record();
    EXPECT_EQ(connect(a.fd, as_sockaddr(server_.addr), sizeof server_.addr), 0);
    EXPECT_TRUE(server_.take_connection());
    close(a.fd);
  }
}

// A datagram socket's connect only sets its peer ("which local address would I use?"):
// no kernel times it out, refuses it or loses it, so no connect fault reaches it. A
// stream socket under the same record is still faulted.
TEST_F(ConnectFaults, ADatagramConnectIsNeverFaulted) {
  const QuarvelixConfig records[] = {
      with([](QuarvelixConfig& c) { c.connect_timeout_ms = 5000; }),
      with([](QuarvelixConfig& c) { c.loss_ppm = 1'000'000; }),
      connection_error(QUARVELIX_CONN_ERROR_REFUSED),
      with([](QuarvelixConfig& c) { c.latency_ns = 300 * kMs; }),
  };
  for (const QuarvelixConfig& record : records) {
    set_my_record(record);
    const Attempt datagram = connect_to(loopback("127.0.0.1", 9), SOCK_DGRAM);
    EXPECT_EQ(datagram.result, 0);
    EXPECT_EQ(datagram.error, 4321);
    EXPECT_LT(datagram.ms, 200.0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    EXPECT_EQ(getsockname(datagram.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(datagram.fd);
  }
  const Attempt stream = connect_to(server_.addr);
  EXPECT_GE(stream.ms, 300.0) << "the same record still delays a stream connect";
  close(stream.fd);
  EXPECT_TRUE(server_.take_connection());
}

TEST_F(ConnectFaults, RulesChooseWhichConnectsAreFaulted) {
  const Listener by_address("127.0.0.2");
  const Listener by_port("127.0.0.3");
  const Listener other_port("127.0.0.3");

  RuleSet rules{};
  rules[0].enabled = 1;  // 127.0.0.2/32, any port
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  rules[0].prefix_len = 32;
  inet_pton(AF_INET, "127.0.0.2", rules[0].address);
  rules[1].enabled = 1;  // 127.0.0.0/8, one port
  rules[1].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rules[1].family = QUARVELIX_FAMILY_IPV4;
  rules[1].prefix_len = 8;
  rules[1].port_low = by_port.port();
  inet_pton(AF_INET, "127.0.0.0", rules[1].address);
  QuarvelixConfig record = connection_error(QUARVELIX_CONN_ERROR_REFUSED);
  record.target_rule_count = 2;
  set_my_record(record, &rules);

  struct Case {
    const char* what;
    const Listener& target;
    bool faulted;
  };
  const Case cases[] = {
      {"address rule", by_address, true},
      {"port rule", by_port, true},
      {"same address, other port", other_port, false},
      {"other address", server_, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Attempt a = connect_to(k.target.addr);
    EXPECT_EQ(a.result, k.faulted ? -1 : 0);
    EXPECT_EQ(a.error, k.faulted ? ECONNREFUSED : 4321);
    EXPECT_EQ(k.target.take_connection(), !k.faulted);
    close(a.fd);
  }
}

// A non-blocking connect never sleeps: EINPROGRESS at once, a repeated connect EALREADY
// while it is in progress, writability withheld until the fault's time is over (from poll
// and from a level-triggered epoll instance), then SO_ERROR tells the outcome once and a
// connect after it answers as the kernel does.
TEST_F(ConnectFaults, NonBlockingConnectIsInProgressUntilTheFaultsTime) {
  struct Case {
    const char* what;
    QuarvelixConfig record;
    int outcome;  // SO_ERROR once writable
  };
  const Case cases[] = {
      {"latency", with([](QuarvelixConfig& c) { c.latency_ns = 200 * kMs; }), 0},
      {"connect time-out that waits", with([](QuarvelixConfig& c) {
         c.connect_timeout_ms = 200;
         c.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
       }),
       ETIMEDOUT},
  };
  for (const Case& k : cases) {
    for (const bool use_epoll : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (use_epoll ? ", epoll" : ", poll"));
      set_my_record(k.record);
      const Attempt a = connect_to(server_.addr, SOCK_STREAM | SOCK_NONBLOCK);
      EXPECT_EQ(a.result, -1);
      EXPECT_EQ(a.error, EINPROGRESS);
      EXPECT_LT(a.ms, 50.0) << "a non-blocking connect does not sleep";
      errno = 0;
      EXPECT_EQ(connect(a.fd, as_sockaddr(server_.addr), sizeof server_.addr), -1);
      EXPECT_EQ(errno, EALREADY);
      int error = -1;
      socklen_t len = sizeof error;
      EXPECT_EQ(getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len), 0);
      EXPECT_EQ(error, 0) << "in progress";

      Stopwatch watch;
      if (use_epoll) {
        const int epfd = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.fd = a.fd;
        ASSERT_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, a.fd, &event), 0);
        EXPECT_EQ(epoll_wait(epfd, &event, 1, 50), 0) << "withheld";
        ASSERT_EQ(epoll_wait(epfd, &event, 1, 5000), 1);
        EXPECT_NE(event.events & EPOLLOUT, 0u);
        close(epfd);
      } else {
        pollfd writable{a.fd, POLLOUT, 0};
        EXPECT_EQ(poll(&writable, 1, 50), 0) << "withheld";
        ASSERT_EQ(poll(&writable, 1, 5000), 1);
        EXPECT_NE(writable.revents & POLLOUT, 0);
      }
      EXPECT_GE(watch.ms() + a.ms, 190.0);
      EXPECT_LT(watch.ms(), 1000.0);
      error = -1;
      EXPECT_EQ(getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len), 0);
      EXPECT_EQ(error, k.outcome);
      error = -1;
      EXPECT_EQ(getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len), 0);
      EXPECT_EQ(error, 0) << "an outcome is told once";
      if (k.outcome == 0) {
        errno = 0;
        const int again = connect(a.fd, as_sockaddr(server_.addr), sizeof server_.addr);
        EXPECT_TRUE(again == 0 || errno == EISCONN) << "connected, as the kernel says";
      }
      server_.take_connection();
      close(a.fd);
      clear_my_record();
    }
  }
}

// Many non-blocking connects wait side by side: five under a 300 ms connect time-out all
// fail at about 300 ms, not one after another.
TEST_F(ConnectFaults, ConcurrentNonBlockingConnectsWaitSideBySide) {
  set_my_record(with([](QuarvelixConfig& c) {
    c.connect_timeout_ms = 300;
    c.timeout_mode = QUARVELIX_TIMEOUT_WAIT;
  }));
  Stopwatch watch;
  std::vector<pollfd> fds;
  for (int i = 0; i < 5; ++i) {
    const Attempt a = connect_to(server_.addr, SOCK_STREAM | SOCK_NONBLOCK);
    EXPECT_EQ(a.error, EINPROGRESS);
    fds.push_back({a.fd, POLLOUT, 0});
  }
  size_t done = 0;
  while (done < fds.size() && watch.ms() < 3000) {
    ASSERT_GE(poll(fds.data(), fds.size(), 3000), 0);
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & POLLOUT) == 0) continue;
      int error = -1;
      socklen_t len = sizeof error;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      EXPECT_EQ(error, ETIMEDOUT);
      close(p.fd);
      p.fd = -1;
      ++done;
    }
  }
  EXPECT_EQ(done, fds.size());
  EXPECT_GE(watch.ms(), 290.0);
  EXPECT_LT(watch.ms(), 800.0);
}

TEST_F(ConnectFaults, DecidedConnectsReportTheRealCallsErrno) {
  set_my_record(control::empty_config());  // a configuration that injects nothing
  Listener gone;
  const sockaddr_in closed_port = gone.addr;
  close(gone.fd);
  gone.fd = -1;

  Attempt a = connect_to(closed_port);
  EXPECT_EQ(a.result, -1);
  EXPECT_EQ(a.error, ECONNREFUSED);
  close(a.fd);

  errno = 0;
  EXPECT_EQ(connect(-1, as_sockaddr(server_.addr), sizeof server_.addr), -1);
  EXPECT_EQ(errno, EBADF);

  a = connect_to(server_.addr);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.error, 4321);
  close(a.fd);
}

TEST_F(ConnectFaults, TheConnectingThreadsRecordDecides) {
  // The creating thread's record injects nothing; the connecting thread's fails every
  // connect. connect rebinds the descriptor before it looks for the configuration.
  set_my_record(control::empty_config());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint32_t connector = my_slot();
  int result = 0;
  int error = 0;
  std::thread([&] {
    connector = my_slot();
    set_my_record(connection_error(QUARVELIX_CONN_ERROR_REFUSED));
    result = connect(fd, as_sockaddr(server_.addr), sizeof server_.addr);
    error = errno;
    clear_my_record();
  }).join();
  if (connector == my_slot()) GTEST_SKIP() << "both threads hash to one slot";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_EQ(REGION->binding_of(fd), connector);
  close(fd);
}

TEST_F(ConnectFaults, EachDecidedConnectIsLoggedAtConnectPre) {
  REGION->set_policy_name("connect-faults");
  set_my_record(connection_error(QUARVELIX_CONN_ERROR_UNREACHABLE));
  close(connect_to(server_.addr).fd);
  // A record without rules applies to every descriptor of the thread, the log file too.
  clear_my_record();
  std::vector<RecordReplayEvent> events = read_event_file(log_path().c_str());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (RecordReplayEvent{"connect_pre", "connection_error_kind",
                                              QUARVELIX_CONN_ERROR_UNREACHABLE, "connect-faults"}));

  // Without a configuration there is no decision to log.
  close(connect_to(server_.addr).fd);
  EXPECT_TRUE(server_.take_connection());
  EXPECT_EQ(read_event_file(log_path().c_str()).size(), events.size());
  REGION->set_policy_name("");
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  using namespace quarvelix::preload_test;
  const std::string name = "/qx_connect_" + std::to_string(getpid());
  // Read at the first decision, which comes after attach_region's first call.
  setenv("QUARVELIX_RECORD_REPLAY_MODE", "record", 1);
  setenv("QUARVELIX_RECORD_REPLAY_PATH", log_path().c_str(), 1);
  const int result = run_with_region(argc, argv, name);
  unlink(log_path().c_str());
  return result;
}
