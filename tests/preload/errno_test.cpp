// errno after every hook on every path: a successful call leaves the caller's value, a
// failing one sets what the real function or the fault set, whatever the library did
// around it. The same program runs preloaded with a region it creates and, as a second
// test, with the library switched off (every call passes through).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "preload_support.h"

namespace quarvelix::preload_test {
namespace {

constexpr int kSentinel = 4321;
constexpr int kNoCheck = -1;

// What the calls work on, made before any policy applies: a connected stream pair with
// data waiting both ways, a datagram pair, a pipe, a listening socket with a connection
// waiting, and a port nobody listens on.
struct Fixture {
  Listener listener{"127.0.0.1"};
  int client = -1;
  int server = -1;
  int udp = -1;
  int pipe_fds[2] = {-1, -1};
  int pending = -1;  // connected to the listener, not accepted yet
  sockaddr_in closed_port{};

  Fixture() {
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, as_sockaddr(listener.addr), sizeof listener.addr);
    server = accept(listener.fd, nullptr, nullptr);
    send(client, "abcd", 4, 0);
    send(server, "abcd", 4, 0);
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    const Listener udp_peer("127.0.0.1", SOCK_DGRAM);
    connect(udp, as_sockaddr(udp_peer.addr), sizeof udp_peer.addr);
    pipe(pipe_fds);
    write(pipe_fds[1], "p", 1);
    pending = socket(AF_INET, SOCK_STREAM, 0);
    connect(pending, as_sockaddr(listener.addr), sizeof listener.addr);
    Listener gone;
    closed_port = gone.addr;
  }
  ~Fixture() {
    for (const int fd : {client, server, udp, pipe_fds[0], pipe_fds[1], pending}) close(fd);
  }
};

struct Row {
  const char* hook;
  std::function<long(Fixture&)> succeed;  // a call that works
  std::function<long(Fixture&)> fail;     // a call the real function fails
  int real_errno;                         // kNoCheck: a return code, not errno, says it
  int fault_errno;                        // under a fault that fails it; 0: never faulted
};

const sockaddr* to(const sockaddr_in& addr) { return as_sockaddr(addr); }

char byte = 'x';
char buf[16];

std::vector<Row> rows() {
  return {
      {"socket", [](Fixture&) { return close(socket(AF_INET, SOCK_STREAM, 0)); },
       [](Fixture&) { return long{socket(12345, SOCK_STREAM, 0)}; }, EAFNOSUPPORT, 0},
      {"connect",
       [](Fixture& f) {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         const long r = connect(fd, to(f.listener.addr), sizeof f.listener.addr);
         close(fd);
         return r;
       },
       [](Fixture& f) {
         const int fd = socket(AF_INET, SOCK_STREAM, 0);
         const long r = connect(fd, to(f.closed_port), sizeof f.closed_port);
         const int e = errno;
         close(fd);
         errno = e;
         return r;
       },
       ECONNREFUSED, ECONNREFUSED},
      {"accept", [](Fixture& f) { return long{close(accept(f.listener.fd, nullptr, nullptr))}; },
       [](Fixture&) { return long{accept(-1, nullptr, nullptr)}; }, EBADF, 0},
      {"accept4",
       [](Fixture& f) { return long{close(accept4(f.listener.fd, nullptr, nullptr, SOCK_CLOEXEC))}; },
       [](Fixture&) { return long{accept4(-1, nullptr, nullptr, 0)}; }, EBADF, 0},
      {"close", [](Fixture&) { return long{close(dup(0))}; }, [](Fixture&) { return long{close(-1)}; },
       EBADF, 0},
      {"dup", [](Fixture& f) { return long{close(dup(f.client))}; },
       [](Fixture&) { return long{dup(-1)}; }, EBADF, 0},
      {"dup2", [](Fixture& f) { return long{close(dup2(f.client, 900))}; },
       [](Fixture&) { return long{dup2(-1, 900)}; }, EBADF, 0},
      {"dup3", [](Fixture& f) { return long{close(dup3(f.client, 901, 0))}; },
       [](Fixture& f) { return long{dup3(f.client, f.client, 0)}; }, EINVAL, 0},
      {"send", [](Fixture& f) { return long{send(f.client, &byte, 1, 0)}; },
       [](Fixture&) { return long{send(-1, &byte, 1, 0)}; }, EBADF, EIO},
      {"sendto", [](Fixture& f) { return long{sendto(f.udp, &byte, 1, 0, nullptr, 0)}; },
       [](Fixture& f) { return long{sendto(f.pipe_fds[1], &byte, 1, 0, nullptr, 0)}; }, ENOTSOCK,
       EIO},
      {"write", [](Fixture& f) { return long{write(f.pipe_fds[1], &byte, 1)}; },
       [](Fixture& f) { return long{write(f.pipe_fds[0], &byte, 1)}; }, EBADF, EIO},
      {"recv", [](Fixture& f) { return long{recv(f.client, buf, 4, 0)}; },
       [](Fixture& f) { return long{recv(f.udp, buf, 4, MSG_DONTWAIT)}; }, EAGAIN, EIO},
      {"recvfrom", [](Fixture& f) { return long{recvfrom(f.server, buf, 4, 0, nullptr, nullptr)}; },
       [](Fixture&) { return long{recvfrom(-1, buf, 4, 0, nullptr, nullptr)}; }, EBADF,
       EIO},
      {"read", [](Fixture& f) { return long{read(f.pipe_fds[0], buf, 1)}; },
       [](Fixture& f) { return long{read(f.pipe_fds[1], buf, 1)}; }, EBADF, EIO},
      {"getaddrinfo",
       [](Fixture&) {
         addrinfo hints{};
         hints.ai_flags = AI_NUMERICHOST;
         addrinfo* res = nullptr;
         const int r = getaddrinfo("127.0.0.1", nullptr, &hints, &res);
         if (r == 0) freeaddrinfo(res);
         return long{r};
       },
       [](Fixture&) {
         addrinfo hints{};
         hints.ai_flags = AI_NUMERICHOST;
         addrinfo* res = nullptr;
         return long{getaddrinfo("not an address", nullptr, &hints, &res) == 0 ? 0 : -1};
       },
       kNoCheck, 0},
      {"fclose", [](Fixture&) { return long{fclose(fdopen(dup(0), "r"))}; },
       [](Fixture&) {
         // A stream whose descriptor is already gone: the real fclose reports EBADF.
         FILE* stream = fdopen(dup(0), "r");
         close(fileno(stream));
         return long{fclose(stream)};
       },
       EBADF, 0},
      {"close_range",
       [](Fixture&) {
         const int fd = dup(0);
         return long{close_range(fd, fd, 0)};
       },
       [](Fixture&) { return long{close_range(10, 5, 0)}; }, EINVAL, 0},
      {"setpriority", [](Fixture&) { return long{setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0))}; },
       [](Fixture&) { return long{setpriority(12345, 0, 0)}; }, EINVAL, 0},
  };
}

enum class Path { NoConfiguration, Continuing, Faulted };

struct Seen {
  long success_result;
  int success_errno;
  long fail_result;
  int fail_errno;
};

// The row's two calls on a fresh fixture, under the path's policy; errno as each left it.
Seen run(const Row& row, Path path) {
  Fixture fixture;
  if (path == Path::Continuing) set_my_record(control::empty_config());
  if (path == Path::Faulted) {
    QuarvelixConfig lossy = control::empty_config();
    lossy.loss_ppm = 1'000'000;
    set_my_record(lossy);
  }
  Seen seen{};
  errno = kSentinel;
  seen.success_result = row.succeed(fixture);
  seen.success_errno = errno;
  errno = kSentinel;
  seen.fail_result = row.fail(fixture);
  seen.fail_errno = errno;
  if (REGION != nullptr) clear_my_record();
  return seen;
}

TEST(Errno, EveryHookOnEveryPath) {
  std::vector<Path> paths = {Path::NoConfiguration};
  if (REGION != nullptr) paths = {Path::NoConfiguration, Path::Continuing, Path::Faulted};
  for (const Row& row : rows()) {
    for (const Path path : paths) {
      SCOPED_TRACE(std::string(row.hook) + " path " + std::to_string(static_cast<int>(path)));
      const Seen seen = run(row, path);
      if (path == Path::Faulted && row.fault_errno != 0) {
        EXPECT_EQ(seen.success_result, -1);
        EXPECT_EQ(seen.success_errno, row.fault_errno) << "the fault's errno";
        continue;
      }
      EXPECT_GE(seen.success_result, 0);
      EXPECT_EQ(seen.success_errno, kSentinel) << "a successful call leaves errno alone";
      EXPECT_EQ(seen.fail_result, -1);
      if (row.real_errno != kNoCheck) {
        EXPECT_EQ(seen.fail_errno, row.real_errno);
      }
    }
  }
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  using namespace quarvelix::preload_test;
  // With the library switched off there is no region: every call passes through.
  if (const char* off = std::getenv("QUARVELIX_ENABLED"); off != nullptr && std::string(off) == "0") {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  return run_with_region(argc, argv, "/qx_errno_" + std::to_string(getpid()));
}
