// Runs with the library preloaded and a region it creates: processes made by fork keep
// working under the policy while other threads of the parent are inside the library,
// and never disturb the parent's descriptor bindings or held data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "preload_support.h"

namespace quarvelix::preload_test {
namespace {

constexpr const char* kFaulted = "127.0.0.2";  // connects there are refused

// Every thread slot: connects to kFaulted are refused; every other loopback call is
// decided (a delay of 1 ns, a bandwidth limit, session budgets), so that the library's
// locks are in use all the time.
void write_policy() {
  RuleSet rules{};
  rules[0].enabled = 1;
  rules[0].priority = 1;
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_EXACT;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  inet_pton(AF_INET, kFaulted, rules[0].address);
  rules[1].enabled = 1;
  rules[1].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rules[1].family = QUARVELIX_FAMILY_IPV4;
  rules[1].prefix_len = 8;
  inet_pton(AF_INET, "127.0.0.0", rules[1].address);
  QuarvelixConfig record = control::empty_config();
  record.latency_ns = 1;
  record.bandwidth_bps = 100'000'000'000;
  record.session_guard_enabled = 1;
  record.session_action = QUARVELIX_SESSION_ACTION_DROP;
  record.session_max_operations = UINT64_MAX;
  record.target_rule_count = 2;
  REGION->write_all_threads(record, &rules);
}

// Refused by the policy when the address is kFaulted.
int connect_once(const sockaddr_in& to) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int result = connect(fd, as_sockaddr(to), sizeof to);
  const int error = errno;
  close(fd);
  return result == 0 ? 0 : error;
}

// Waits up to `ms` for the child; kills it when it is still there.
int wait_bounded(pid_t pid, int ms) {
  int status = 0;
  for (int waited = 0; waited < ms; waited += 5) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(5'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(Fork, ChildrenNeverHangOnLocksOfTheParentsThreads) {
#ifdef __SANITIZE_ADDRESS__
  // GCC 12's AddressSanitizer does not hold its allocator's locks across fork (glibc's
  // malloc does), so a child that allocates can wait for ever on a lock another thread
  // held: seen as a child stuck in the sanitizer's allocator, not in the library.
  GTEST_SKIP() << "the AddressSanitizer allocator is not fork-safe";
#endif
  write_policy();
  const Listener server("127.0.0.3");
  const sockaddr_in faulted = loopback(kFaulted, 9);

  // Three threads keep the library busy: connects, sends and accepts, all decided.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      char byte = 'x';
      while (!stop.load()) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, as_sockaddr(server.addr), sizeof server.addr) == 0) {
          send(fd, &byte, 1, MSG_NOSIGNAL);
        }
        close(fd);
        server.take_connection();
      }
    });
  }

  constexpr int kForks = 1000;
  int hung = 0;
  int unfaulted = 0;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(connect_once(faulted) == ECONNREFUSED ? 0 : 1);
    const int status = wait_bounded(pid, 30'000);  // generous: the machine may be loaded
    if (status == -1) ++hung;
    if (status == 1) ++unfaulted;
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(unfaulted, 0) << "every child's connect is decided by the policy";
}

// A pre-forking server: a child closes its copy of the listening socket; the parent's
// descriptor keeps its binding and its policy.
TEST(Fork, AChildsBookkeepingLeavesTheParentsBindings) {
  write_policy();
  const Listener listener("127.0.0.3");
  const auto owner = REGION->binding_of(listener.fd);
  ASSERT_TRUE(owner);
  const pid_t pid = fork();
  if (pid == 0) {
    close(listener.fd);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);  // bound by the child alone
    _exit(fd >= 0 && connect_once(loopback(kFaulted, 9)) == ECONNREFUSED ? 0 : 1);
  }
  EXPECT_EQ(wait_bounded(pid, 10'000), 0);
  EXPECT_EQ(REGION->binding_of(listener.fd), owner);
}

// A vfork child (Python's subprocess, posix_spawn) runs in its parent's memory until it
// execs: closing its copies of the parent's descriptors there must not clear the parent's
// state of them, here the byte total a reset waits for, nor their bindings.
TEST(Fork, AVforkChildLeavesTheParentsStateAlone) {
  const Listener server("127.0.0.3");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, as_sockaddr(server.addr), sizeof server.addr), 0);
  const int peer = accept(server.fd, nullptr, nullptr);
  QuarvelixConfig record = control::empty_config();
  record.reset_after_bytes = 200;
  record.reset_error_kind = QUARVELIX_CONN_ERROR_RESET;
  set_my_record(record);
  const auto owner = REGION->binding_of(fd);
  const std::string bytes(150, 'b');
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), 150);

  const pid_t pid = vfork();
  if (pid == 0) {
    close(fd);
    _exit(0);
  }
  EXPECT_EQ(wait_bounded(pid, 10'000), 0);
  EXPECT_EQ(REGION->binding_of(fd), owner);
  EXPECT_EQ(send(fd, bytes.data(), 100, 0), 100) << "150 bytes so far: under the total";
  errno = 0;
  EXPECT_EQ(send(fd, "x", 1, 0), -1) << "250 bytes: the connection is reset";
  EXPECT_EQ(errno, ECONNRESET);
  clear_my_record();
  close(fd);
  close(peer);
}

// Data the parent holds back stays the parent's: the child neither sends it nor loses
// the parent's copy.
TEST(Fork, HeldDataStaysWithTheParent) {
  write_policy();
  const Listener receiver("127.0.0.3", SOCK_DGRAM);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect(fd, as_sockaddr(receiver.addr), sizeof receiver.addr), 0);
  QuarvelixConfig reorder = control::empty_config();
  reorder.reorder_ppm = 1'000'000;
  set_my_record(reorder);
  ASSERT_EQ(send(fd, "A", 1, 0), 1);  // held
  set_my_record(control::empty_config());

  const pid_t pid = fork();
  if (pid == 0) _exit(send(fd, "B", 1, 0) == 1 ? 0 : 1);
  EXPECT_EQ(wait_bounded(pid, 10'000), 0);
  ASSERT_EQ(send(fd, "C", 1, 0), 1);

  std::string seen;
  pollfd p{receiver.fd, POLLIN, 0};
  while (poll(&p, 1, 500) == 1) {
    char c;
    if (recv(receiver.fd, &c, 1, 0) == 1) seen += c;
  }
  EXPECT_EQ(seen, "BCA");
  close(fd);
}

// A program started with exec gets the policy through the environment it inherits.
TEST(Fork, AnExecutedProgramFindsThePolicy) {
  if (sizeof(void*) == 4 && access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) != 0) {
    GTEST_SKIP() << "an emulated program cannot start another one here";
  }
  write_policy();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const pid_t pid = fork();
  if (pid == 0) {
    // The region exists: the program opens it rather than making it again.
    setenv("QUARVELIX_SHM_OPEN_MODE", "open", 1);
    const std::string command = std::string("exec '") + self + "' --exec-child";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(126);
  }
  EXPECT_EQ(wait_bounded(pid, 20'000), 0);
}

}  // namespace
}  // namespace quarvelix::preload_test

int main(int argc, char** argv) {
  using namespace quarvelix::preload_test;
  if (argc == 2 && std::string(argv[1]) == "--exec-child") {
    // Under the policy of the region named in the environment: refused.
    return connect_once(loopback(kFaulted, 9)) == ECONNREFUSED ? 0 : 1;
  }
  return run_with_region(argc, argv, "/qx_fork_" + std::to_string(getpid()));
}
