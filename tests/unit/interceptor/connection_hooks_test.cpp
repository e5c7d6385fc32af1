// The lifecycle hooks are linked into this program directly, so they share the engine,
// the call runtime and the TLS maps with the test: every kind of per-descriptor state is
// planted here and the hooks must drop or keep it as the descriptor table changes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "call_runtime.h"
#include "chaos_engine.h"
#include "exports.h"
#include "observed_names.h"
#include "process.h"
#include "tls_objects.h"

namespace quarvelix {
namespace {

constexpr uint64_t kWaitNs = 60'000'000'000ull;  // a non-blocking wait that never ends here

// TLS objects are keyed by address only; these addresses are never dereferenced.
ssl_st* tls_object(uintptr_t n) { return reinterpret_cast<ssl_st*>(0x10000 + 64 * n); }

// What the library holds for one descriptor number.
struct FdState {
  bool pending_wait;
  bool uplink_held;
  bool downlink_held;
  bool byte_total;  // the engine's transport-faults total
  friend bool operator==(const FdState&, const FdState&) = default;
};
constexpr FdState kEverything{true, true, true, true};
constexpr FdState kNothing{false, false, false, false};

void hold_datagram(HeldQueueTable& table, int fd) {
  QueueSession session(table, fd);
  session.items().push_back(PendingDatagram::create({1, 2, 3}, 0, {}, 0, 0));
}

void plant_state(int fd) {
  CallRuntime& runtime = global_call_runtime();
  runtime.waits().delay_pending(fd, Direction::Uplink, kWaitNs, runtime.now_ns());
  hold_datagram(runtime.uplink(), fd);
  hold_datagram(runtime.downlink(), fd);
  global_fault_osi_engine().record_stream_bytes(fd, 1000);
}

// The engine still has the byte total when a reset after 500 bytes fires.
bool engine_has_byte_total(int fd) {
  Config config;
  config.reset_after_bytes = 500;
  const LayerDecision decision =
      global_fault_osi_engine().evaluate_stream_pre(fd, config, 1, Direction::Uplink);
  return std::holds_alternative<ConnectionErrorKind>(decision);
}

FdState state_of(int fd) {
  CallRuntime& runtime = global_call_runtime();
  return {runtime.waits().wait_of(fd, Direction::Uplink).has_value(), runtime.uplink().contains(fd),
          runtime.downlink().contains(fd), engine_has_byte_total(fd)};
}

// Ties a TLS object with a server name to fd, which also names the descriptor.
void tie_tls_object(ssl_st* ssl, int fd, const char* name) {
  process().tls_objects().tie(ssl, fd);
  process().tls_objects().observe_host_name(ssl, name, nullptr);
}

class ConnectionHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = socket(AF_INET, SOCK_DGRAM, 0);
    b_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
  }
  void TearDown() override {
    for (uintptr_t n = 0; n < 4; ++n) process().tls_objects().forget_object(tls_object(n));
    close(a_);
    close(b_);
  }
  int a_ = -1;
  int b_ = -1;
};

TEST_F(ConnectionHooks, CloseDropsEveryStateOfTheDescriptorEvenWhenItFails) {
  const int not_open = 1000;
  for (const int fd : {b_, not_open}) {
    SCOPED_TRACE(fd);
    plant_state(fd);
    tie_tls_object(tls_object(0), fd, "one.test");
    tie_tls_object(tls_object(1), fd, "two.test");
    tie_tls_object(tls_object(2), a_, "other.test");
    ASSERT_EQ(state_of(fd), kEverything);
    ASSERT_EQ(lookup_observed_sni(fd), "two.test");

    errno = 0;
    const int result = close(fd);
    if (fd == not_open) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, EBADF);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(state_of(fd), kNothing);
    EXPECT_EQ(lookup_observed_sni(fd), std::nullopt);
    for (uintptr_t n : {0, 1}) {
      EXPECT_EQ(process().tls_objects().descriptor(tls_object(n)), std::nullopt) << n;
      EXPECT_EQ(process().tls_objects().server_name(tls_object(n)), std::nullopt) << n;
    }
    EXPECT_EQ(process().tls_objects().descriptor(tls_object(2)), a_)
        << "another descriptor's object stays";
    EXPECT_EQ(process().tls_objects().server_name(tls_object(2)), "other.test");
  }
  b_ = -1;
}

TEST_F(ConnectionHooks, Dup2AndDup3ForgetWhatTheTargetNumberMeant) {
  using Replace = std::function<int(int, int)>;
  const std::pair<const char*, Replace> hooks[] = {
      {"dup2", [](int from, int to) { return dup2(from, to); }},
      {"dup3", [](int from, int to) { return dup3(from, to, O_CLOEXEC); }},
  };
  for (const auto& [what, replace] : hooks) {
    SCOPED_TRACE(what);
    plant_state(a_);
    plant_state(b_);
    observe_sni_for_fd(a_, "source.test");
    tie_tls_object(tls_object(0), b_, "target.test");

    errno = 4321;
    EXPECT_EQ(replace(a_, b_), b_);
    EXPECT_EQ(errno, 4321);
    EXPECT_EQ(state_of(b_), kNothing);
    EXPECT_EQ(lookup_observed_sni(b_), "source.test") << "the target carries the source's name";
    EXPECT_EQ(process().tls_objects().descriptor(tls_object(0)), b_)
        << "TLS objects are not touched";
    EXPECT_EQ(process().tls_objects().server_name(tls_object(0)), "target.test");
    EXPECT_EQ(state_of(a_), kEverything) << "the source keeps its own state";

    // A source without a name takes the target's away.
    process().descriptors().forget(a_);
    EXPECT_EQ(replace(a_, b_), b_);
    EXPECT_EQ(lookup_observed_sni(b_), std::nullopt);
  }
}

TEST_F(ConnectionHooks, ADupOntoItselfOrAFailedDupKeepsTheTargetsState) {
  const int not_open = 1000;
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    int error;  // 0: the caller's errno survives
  };
  const int b = b_;
  const Case cases[] = {
      {"dup2 onto itself", [b] { return dup2(b, b); }, b, 0},
      {"dup2 from a closed number", [b, not_open] { return dup2(not_open, b); }, -1, EBADF},
      {"dup3 onto itself", [b] { return dup3(b, b, 0); }, -1, EINVAL},
      {"dup2 to a negative number", [b] { return dup2(b, -1); }, -1, EBADF},
  };
  plant_state(b_);
  observe_sni_for_fd(b_, "kept.test");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    errno = 4321;
    EXPECT_EQ(k.call(), k.result);
    EXPECT_EQ(errno, k.error == 0 ? 4321 : k.error);
    EXPECT_EQ(state_of(b_), kEverything);
    EXPECT_EQ(lookup_observed_sni(b_), "kept.test");
  }
}

TEST_F(ConnectionHooks, DupHandsTheSourcesNameOn) {
  observe_sni_for_fd(a_, "source.test");
  const int copy = dup(a_);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(lookup_observed_sni(copy), "source.test");
  close(copy);
}

}  // namespace
}  // namespace quarvelix
