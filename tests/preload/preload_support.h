// Shared pieces of the preloaded test programs: the region the library creates at the
// program's first intercepted call, the calling thread's record in it, loopback
// listeners and a stopwatch.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "control.h"
#include "shm_runtime.h"

namespace quarvelix::preload_test {

using control::Region;
using control::RuleSet;

inline uint32_t my_slot() { return slot_of(static_cast<uint32_t>(syscall(SYS_gettid))); }

// The controller's view of the library's region; set by attach_region.
inline Region* REGION = nullptr;

// Writes the calling thread's record (and rule set, when given).
inline void set_my_record(const QuarvelixConfig& record, const RuleSet* rules = nullptr) {
  REGION->write_thread(my_slot(), record, rules);
}

// A record without the magic: the thread's calls find no configuration.
inline void clear_my_record() { set_my_record(QuarvelixConfig{}); }

// Makes the library create a region of this program's own at its first intercepted call,
// which this function then makes, and maps the region. Call from main before anything
// else; false (with a message) when the library is not preloaded or made no region.
inline bool attach_region(const std::string& name) {
  // The library reads its environment at its first intercepted call, which comes next.
  setenv("QUARVELIX_CONFIG_SHM", name.c_str(), 1);
  setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
  if (dlsym(RTLD_DEFAULT, "quarvelix_interceptor_is_active") == nullptr) {
    std::fprintf(stderr, "the library is not preloaded\n");
    return false;
  }
  close(socket(AF_INET, SOCK_DGRAM, 0));
  static std::optional<Region> region = Region::open(name);
  if (!region) {
    std::fprintf(stderr, "the library did not create %s\n", name.c_str());
    return false;
  }
  REGION = &*region;
  return true;
}

// The main of a preloaded test program: its own region, the tests, then the region's
// name removed.
inline int run_with_region(int argc, char** argv, const std::string& name) {
  if (!attach_region(name)) return 1;
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  Region::unlink(name);
  return result;
}

// The calling thread's policy: time out every connect whose descriptor carries this TLS
// server name, through a single TLS-name rule. Its data passes untouched (a connect
// timeout is the one fault that only connect gets).
inline void fail_connects_for_tls_name(const char* name) {
  RuleSet rules{};
  rules[0].enabled = 1;
  control::set_text(rules[0].sni, name);
  QuarvelixConfig record = control::empty_config();
  record.connect_timeout_ms = 1;
  record.target_rule_count = 1;
  set_my_record(record, &rules);
}

inline sockaddr_in loopback(const char* address, uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

inline const sockaddr* as_sockaddr(const sockaddr_in& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

// A non-blocking socket bound to a loopback address on a port of the kernel's choice.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};

  explicit Listener(const char* address = "127.0.0.1", int type = SOCK_STREAM) {
    fd = socket(AF_INET, type | SOCK_NONBLOCK, 0);
    addr = loopback(address);
    EXPECT_EQ(bind(fd, as_sockaddr(addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 16), 0);
    }
  }
  ~Listener() { close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return ntohs(addr.sin_port); }

  // True when a connection was waiting; it is closed at once.
  bool take_connection() const {
    const int accepted = accept(fd, nullptr, nullptr);
    if (accepted < 0) return false;
    close(accepted);
    return true;
  }
};

// Milliseconds since construction, on the monotonic clock.
class Stopwatch {
 public:
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---- A faulted link over loopback ------------------------------------------------------

inline constexpr uint64_t kMs = 1'000'000;

inline QuarvelixConfig with(const std::function<void(QuarvelixConfig&)>& change) {
  QuarvelixConfig record = control::empty_config();
  change(record);
  return record;
}

// The record applies to calls whose peer is the far address only.
inline void set_fault(QuarvelixConfig record) {
  RuleSet rules{};
  rules[0].enabled = 1;
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_EXACT;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  inet_pton(AF_INET, "127.0.0.2", rules[0].address);
  record.target_rule_count = 1;
  set_my_record(record, &rules);
}

inline std::string text(const std::vector<char>& bytes, ssize_t n) {
  return n > 0 ? std::string(bytes.data(), static_cast<size_t>(n)) : std::string();
}

// A connected pair of sockets over loopback: near (faulted) and far (the wire's view).
struct Link {
  int near = -1;
  int far = -1;

  explicit Link(int type, bool near_nonblocking = false) {
    const sockaddr_in far_addr = bound(type, "127.0.0.2", far);
    near = -1;
    const sockaddr_in near_addr = bound(type, "127.0.0.3", near);
    if (type == SOCK_STREAM) {
      const int listener = far;
      EXPECT_EQ(listen(listener, 1), 0);
      EXPECT_EQ(connect(near, as_sockaddr(far_addr), sizeof far_addr), 0);
      far = accept(listener, nullptr, nullptr);
      close(listener);
    } else {
      EXPECT_EQ(connect(near, as_sockaddr(far_addr), sizeof far_addr), 0);
      EXPECT_EQ(connect(far, as_sockaddr(near_addr), sizeof near_addr), 0);
    }
    if (near_nonblocking) fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
  }
  ~Link() {
    close(near);
    close(far);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  static sockaddr_in bound(int type, const char* address, int& fd) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in addr = loopback(address);
    EXPECT_EQ(bind(fd, as_sockaddr(addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
  }

  // What the far side has received within `wait_ms`, one receive ("" when nothing came).
  std::string far_receive(int wait_ms = 1000) const { return receive(far, wait_ms); }
  void far_send(const std::string& data) const {
    ASSERT_EQ(send(far, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  static std::string receive(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return "";
    std::vector<char> buf(65536);
    return text(buf, recv(fd, buf.data(), buf.size(), 0));
  }
};

}  // namespace quarvelix::preload_test
