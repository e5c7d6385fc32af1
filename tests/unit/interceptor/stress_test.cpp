// The hooks are linked into this program directly. Eight threads make mixed calls
// (connects, sends and receives on loopback, name lookups) while a controller rewrites
// their records and rule sets every 100 microseconds: nothing deadlocks, and every
// evaluation sees a configuration that was written whole, record and rules together.
// Also: a thread sleeping in a long injected delay holds up nobody else, and a close
// from another thread meanwhile leaves the process consistent.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chaos_engine.h"
#include "control.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

using control::Region;
using control::RuleSet;

uint32_t my_slot() { return slot_of(static_cast<uint32_t>(syscall(SYS_gettid))); }

// Generation g of the policy: the record's seed names it, and the rules' prefix length is
// made from it, so a record paired with another generation's rules shows.
uint64_t prefix_of(uint64_t generation) { return 8 + generation % 25; }

void policy_for(uint64_t generation, QuarvelixConfig& record, RuleSet& rules) {
  record = control::empty_config();
  record.seed = generation;
  record.latency_ns = 1 + generation % 3;
  record.target_rule_count = 2;
  rules = RuleSet{};
  rules[0].enabled = 1;  // calls to 127.0.0.1
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  rules[0].prefix_len = prefix_of(generation);
  inet_pton(AF_INET, "127.0.0.1", rules[0].address);
  rules[1].enabled = 1;  // every name lookup
  control::set_text(rules[1].hostname, "*");
  rules[1].prefix_len = prefix_of(generation);
}

std::atomic<uint64_t> g_evaluations{0};
std::atomic<uint64_t> g_torn{0};
std::atomic<uint64_t> g_latest{0};

void check_evaluation(const Config& config) {
  g_evaluations.fetch_add(1, std::memory_order_relaxed);
  const uint64_t g = config.seed;
  const bool whole = g != 0 && g <= g_latest.load(std::memory_order_acquire) &&
                     config.latency_ns == 1 + g % 3 && config.target_prefix_len == prefix_of(g) &&
                     config.target_rule_count == 0;
  if (!whole) g_torn.fetch_add(1, std::memory_order_relaxed);
}

class Stress : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    name_ = "/qx_stress_" + std::to_string(getpid());
    region_ = new std::optional<Region>(Region::create(name_));
    ASSERT_TRUE(*region_);
    // The library opens this region at its first intercepted call.
    setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
    unsetenv("QUARVELIX_SHM_OPEN_MODE");
  }
  static void TearDownTestSuite() { Region::unlink(name_); }

  Region& region() { return **region_; }

  // Writes generation g for every registered slot.
  void write_generation(uint64_t g, const std::vector<uint32_t>& slots) {
    QuarvelixConfig record;
    RuleSet rules;
    policy_for(g, record, rules);
    g_latest.store(g, std::memory_order_release);
    for (const uint32_t slot : slots) region().write_thread(slot, record, &rules);
  }

  static inline std::string name_;
  static inline std::optional<Region>* region_ = nullptr;
};

// An echo server on 127.0.0.1 for the test's connections: one thread polls the listener
// and every connection (a thread per connection would pile up thousands).
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr_.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    socklen_t len = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    listen(fd_, 256);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const sockaddr_in& addr() const { return addr_; }

 private:
  void serve() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    char buf[256];
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          send(fds[i].fd, buf, static_cast<size_t>(n), 0);
        } else {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      if (fds[0].revents != 0) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client >= 0) fds.push_back({client, POLLIN, 0});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  int fd_ = -1;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connect_to(const sockaddr_in& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Stress, MixedCallsUnderAControllerThatNeverStops) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 10'000;
  EchoServer server;
  std::vector<uint32_t> slots;
  std::mutex slots_lock;
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};

  observe_evaluations(check_evaluation);
  std::vector<std::thread> workers;
  std::atomic<int> failed_calls{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> hold(slots_lock);
        slots.push_back(my_slot());
      }
      ready.fetch_add(1);
      while (ready.load() < kThreads + 1) std::this_thread::yield();
      const int conn = connect_to(server.addr());
      char buf[64] = {};
      for (int i = 0; i < kCalls; ++i) {
        switch ((i + t) % 4) {
          case 0: {
            const int fd = connect_to(server.addr());
            if (fd < 0) failed_calls.fetch_add(1);
            close(fd);
            break;
          }
          case 1:
          case 2:
            if (send(conn, buf, sizeof buf, 0) != sizeof buf) failed_calls.fetch_add(1);
            if (recv(conn, buf, sizeof buf, MSG_WAITALL) != sizeof buf) failed_calls.fetch_add(1);
            break;
          default: {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            addrinfo* res = nullptr;
            if (getaddrinfo("localhost", nullptr, &hints, &res) == 0) {
              freeaddrinfo(res);
            } else {
              failed_calls.fetch_add(1);
            }
          }
        }
      }
      close(conn);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // The server's threads live in other slots: those calls may find no record.
  std::thread controller([&] {
    uint64_t g = 1;
    write_generation(g, slots);
    ready.fetch_add(1);
    while (!stop.load()) {
      write_generation(++g, slots);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (std::thread& w : workers) w.join();
  stop = true;
  controller.join();
  observe_evaluations(nullptr);

  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_GT(g_evaluations.load(), static_cast<uint64_t>(kThreads * kCalls / 2));
  EXPECT_EQ(g_torn.load(), 0u) << "of " << g_evaluations.load() << " evaluations";
  EXPECT_GT(g_latest.load(), 10u) << "the controller kept writing";
}

// A send sleeping in a 5 s delay holds its own descriptor only; a close from another
// thread meanwhile returns at once, and the sleeping call then fails as the real call
// on a closed descriptor does.
TEST_F(Stress, ALongDelayHoldsUpNobodyElse) {
  EchoServer slow_server;
  EchoServer fast_server;
  QuarvelixConfig record = control::empty_config();
  record.latency_ns = 5'000'000'000;
  record.target_rule_count = 1;
  RuleSet rules{};
  rules[0].enabled = 1;
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_EXACT;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  rules[0].port_low = ntohs(slow_server.addr().sin_port);
  inet_pton(AF_INET, "127.0.0.1", rules[0].address);
  // Connected before the policy is written: its delay would reach the connect too.
  std::atomic<int> slow{connect_to(slow_server.addr())};
  ASSERT_GE(slow.load(), 0);
  region().write_all_threads(record, &rules);

  ssize_t slow_result = 0;
  int slow_errno = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    errno = 0;
    slow_result = send(slow.load(), "z", 1, 0);
    slow_errno = errno;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const int fast = connect_to(fast_server.addr());
  ASSERT_GE(fast, 0);
  char buf[8] = "ping";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(send(fast, buf, 4, 0), 4);
    ASSERT_EQ(recv(fast, buf, 4, MSG_WAITALL), 4);
  }
  const auto fast_done = std::chrono::steady_clock::now() - start;
  EXPECT_LT(fast_done, std::chrono::seconds(4)) << "other descriptors' traffic went on";

  const auto before_close = std::chrono::steady_clock::now();
  EXPECT_EQ(close(slow.load()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before_close, std::chrono::seconds(1));
  sleeper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(slow_result, -1);
  EXPECT_EQ(slow_errno, EBADF);
  close(fast);
  region().write_all_threads(QuarvelixConfig{});
}

}  // namespace
}  // namespace quarvelix
