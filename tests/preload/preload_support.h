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

#include <chrono>
#include <cstdint>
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

}  // namespace quarvelix::preload_test
