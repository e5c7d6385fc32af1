// Makes every intercepted call against loopback peers and checks results and errno.
// QX_EXPECT says how the program runs: unset without the library, "preloaded" with it
// but no region, "region" with it and a region the library creates at start-up.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control.h"
#include "preload_support.h"
#include "readiness_answers.h"
#include "shm_runtime.h"

namespace {

using quarvelix::preload_test::as_sockaddr;
using quarvelix::preload_test::Listener;

std::string expectation() {
  const char* value = std::getenv("QX_EXPECT");
  return value == nullptr ? "" : value;
}

std::string region_name() { return "/qx_passthrough_" + std::to_string(getpid()); }

TEST(PassThrough, LibraryPresenceMatchesTheRun) {
  void* active = dlsym(RTLD_DEFAULT, "quarvelix_interceptor_is_active");
  EXPECT_EQ(active != nullptr, !expectation().empty());
  if (active != nullptr) {
    EXPECT_TRUE(reinterpret_cast<bool (*)()>(active)());
  }
}

TEST(PassThrough, StreamCallsKeepResultsAndErrno) {
  Listener server;
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(client, 0);
  errno = 0;
  const int rc = connect(client, as_sockaddr(server.addr), sizeof server.addr);
  if (rc != 0) {
    EXPECT_EQ(errno, EINPROGRESS);
  }
  pollfd pfd{client, POLLOUT, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);

  const int accepted = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  char buf[16];
  errno = 0;
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);

  EXPECT_EQ(send(client, "ping", 4, 0), 4);
  EXPECT_EQ(recv(accepted, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(write(accepted, "pong!", 5), 5);
  pollfd in{client, POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 5000), 1);
  EXPECT_EQ(read(client, buf, sizeof buf), 5);

  const int copy = dup(accepted);
  ASSERT_GE(copy, 0);
  const int target = dup(accepted);
  ASSERT_GE(target, 0);
  EXPECT_EQ(dup2(copy, target), target);
  EXPECT_EQ(dup3(copy, copy, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(close(target), 0);
  EXPECT_EQ(close(copy), 0);

  EXPECT_EQ(close(accepted), 0);
  EXPECT_EQ(read(client, buf, sizeof buf), 0);  // orderly shutdown by the peer
  errno = 0;
  EXPECT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);  // first send after close still queues
  EXPECT_EQ(close(client), 0);
  errno = 0;
  EXPECT_EQ(close(client), -1);
  EXPECT_EQ(errno, EBADF);

  const int refused = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in closed_port = server.addr;
  close(server.fd);
  server.fd = -1;
  errno = 0;
  EXPECT_EQ(connect(refused, as_sockaddr(closed_port), sizeof closed_port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(refused);

  errno = 0;
  EXPECT_EQ(accept4(-1, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(PassThrough, ReadinessVectorAndMessageCallsKeepResultsAndErrno) {
  quarvelix::testing_support::expect_kernel_answers();
}

TEST(PassThrough, BadPointersGetTheKernelsAnswer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  quarvelix::testing_support::expect_kernel_answers_to_bad_pointers(pair[0]);
  close(pair[0]);
  close(pair[1]);
}

TEST(PassThrough, Accept4KeepsFlags) {
  Listener server;
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, as_sockaddr(server.addr), sizeof server.addr), 0);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int accepted = accept4(server.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(len, sizeof peer);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
  close(accepted);
  close(client);
}

TEST(PassThrough, DatagramCalls) {
  Listener server("127.0.0.1", SOCK_DGRAM);
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(sendto(client, "dgram", 5, 0, as_sockaddr(server.addr), sizeof server.addr), 5);
  pollfd in{server.fd, POLLIN, 0};  // the listener does not block
  ASSERT_EQ(poll(&in, 1, 5000), 1);
  char buf[16];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  EXPECT_EQ(recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 5);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  errno = 0;
  EXPECT_EQ(recvfrom(server.fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(client);
}

TEST(PassThrough, NameLookups) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "80", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  bool loopback = false;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      loopback |= reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    } else if (ai->ai_family == AF_INET6) {
      loopback |= IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  EXPECT_TRUE(loopback);
  freeaddrinfo(res);

  hints.ai_flags = AI_NUMERICHOST;
  res = nullptr;
  EXPECT_EQ(getaddrinfo("not-a-number", nullptr, &hints, &res), EAI_NONAME);
  EXPECT_EQ(res, nullptr);
}

TEST(PassThrough, SetpriorityPassesOrdinaryCallsThrough) {
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(setpriority(PRIO_PROCESS, 0, nice_value), 0);
  errno = 0;
  EXPECT_EQ(setpriority(static_cast<__priority_which>(77), 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(PassThrough, CommandChannelNeedsTheLibraryAndARegion) {
  errno = 0;
  const int rc = setpriority(static_cast<__priority_which>(QUARVELIX_SETPRIORITY_LATENCY_LOSS), 20, 5000);
  const int err = errno;
  if (expectation().empty()) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINVAL);  // the kernel does not know the value
  } else if (expectation() == "preloaded") {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EIO);
  } else {
    ASSERT_EQ(rc, 0);
    auto region = quarvelix::control::Region::open(region_name());
    ASSERT_TRUE(region);
    const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
    const auto record = quarvelix::read_stable_config(
        quarvelix::thread_record(region->data(), quarvelix::slot_of(tid)));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->latency_ns, 20'000'000u);
    EXPECT_EQ(record->loss_ppm, 5000u);
    errno = 0;
    EXPECT_EQ(setpriority(static_cast<__priority_which>(QUARVELIX_SETPRIORITY_TIMEOUTS), -2, 0), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

// A command whose value the record's bounds do not allow is refused and changes nothing:
// written, it would make the record invalid and switch every fault of the thread off.
TEST(PassThrough, CommandsBeyondTheRecordsBoundsAreRefused) {
  if (expectation() != "region") GTEST_SKIP() << "needs a region";
  const auto which = [](int value) { return static_cast<__priority_which>(value); };
  ASSERT_EQ(setpriority(which(QUARVELIX_SETPRIORITY_LATENCY_LOSS), 60000, 1'000'000), 0)
      << "the bounds themselves are allowed";
  auto region = quarvelix::control::Region::open(region_name());
  ASSERT_TRUE(region);
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  const uint8_t* record = quarvelix::thread_record(region->data(), quarvelix::slot_of(tid));
  const auto before = quarvelix::read_stable_config(record);
  ASSERT_TRUE(before);
  struct Case {
    int which, who, prio;
  };
  const Case refused[] = {
      {QUARVELIX_SETPRIORITY_LATENCY_LOSS, 60001, 0},
      {QUARVELIX_SETPRIORITY_LATENCY_LOSS, 0, 1'000'001},
      {QUARVELIX_SETPRIORITY_BANDWIDTH, 0, 97'656'251},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.which << " " << c.who << " " << c.prio);
    errno = 0;
    EXPECT_EQ(setpriority(which(c.which), c.who, c.prio), -1);
    EXPECT_EQ(errno, EINVAL);
    const auto after = quarvelix::read_stable_config(record);
    ASSERT_TRUE(after) << "the record stays valid";
    EXPECT_EQ(std::memcmp(&*after, &*before, sizeof *after), 0);
  }
  EXPECT_EQ(setpriority(which(QUARVELIX_SETPRIORITY_BANDWIDTH), 0, 97'656'250), 0);
  EXPECT_EQ(quarvelix::read_stable_config(record)->bandwidth_bps, 100'000'000'000u);
}

}  // namespace

int main(int argc, char** argv) {
  // The library reads its environment at the first intercepted call, which comes later.
  if (expectation() == "region") {
    setenv("QUARVELIX_CONFIG_SHM", region_name().c_str(), 1);
    setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
  }
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (expectation() == "region") quarvelix::control::Region::unlink(region_name());
  return result;
}
