/*
 * Exercises per-descriptor budgets for operations, bytes and lifetime. A call goes through
 * precheck, which either counts it in the descriptor's entry and continues, or leaves the entry
 * alone and answers with the configured action. When a FlowCharge is passed, a later settle
 * replaces the expected bytes with those that moved. Entries outlive configuration changes and go
 * away through clear_fd_state, so the order of calls within a test matters.
 */
#include "layers/r1_session_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarvelix {
namespace {

constexpr Direction kUp = Direction::Uplink;
constexpr Direction kDown = Direction::Downlink;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kDrop = QUARVELIX_SESSION_ACTION_DROP;
constexpr uint64_t kTimeout = QUARVELIX_SESSION_ACTION_TIMEOUT;
constexpr uint64_t kError = QUARVELIX_SESSION_ACTION_ERROR;

// Sets no limits: each test adds the ones it needs, and those left at their defaults refuse
// nothing here.
Config guarded(uint64_t action) {
  Config config;
  config.session_guard_enabled = 1;
  config.session_action = action;
  return config;
}

class SessionGuardTest : public ::testing::Test {
 protected:
  // The clock stands still unless a test passes now_ns, so lifetime plays no part in the budget
  // tests.
  LayerDecision call(int32_t fd, uint64_t bytes, Direction direction, uint64_t now_ns = kSecond) {
    return guard_.precheck(fd, bytes, direction, config_, now_ns);
  }

  // GoogleTest builds a new fixture for each test, so the guard starts without entries and changes
  // to config_ do not leak.
  R1SessionGuard guard_;
  Config config_ = guarded(kDrop);
};

TEST_F(SessionGuardTest, OperationBudgetRefusesEveryCallPastIt) {
  config_.session_max_operations = 3;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call(4, 10, i % 2 == 0 ? kUp : kDown), LayerDecision{Continue{}});
  // Zero bytes do not exempt a call from the operation budget. The refused calls are not counted,
  // so the total stays at 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(4, 0, kUp), LayerDecision{Drop{}});
  EXPECT_EQ(guard_.entry(4)->operations, 3u);
  EXPECT_EQ(call(5, 10, kUp), LayerDecision{Continue{}}) << "budgets are per descriptor";
}

TEST_F(SessionGuardTest, ByteBudgetRefusesOnlyCallsThatWouldOverrunIt) {
  config_ = guarded(kError);
  config_.session_max_uplink_bytes = 100;
  const LayerDecision reset = ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET};
  EXPECT_EQ(call(4, 60, kUp), LayerDecision{Continue{}});
  // 60 + 50 would be 110, over the limit of 100. The 40 that follows lands exactly on 100 and
  // passes, since only going past the limit is refused.
  EXPECT_EQ(call(4, 50, kUp), reset);
  EXPECT_EQ(call(4, 40, kUp), LayerDecision{Continue{}}) << "a refused call is not counted";
  EXPECT_EQ(call(4, 1, kUp), reset);
  EXPECT_EQ(call(4, 0, kUp), LayerDecision{Continue{}});
  EXPECT_EQ(call(4, 1'000'000, kDown), LayerDecision{Continue{}}) << "downlink is not limited";
  EXPECT_EQ(call(4, 1'000'000, Direction::Unspecified), LayerDecision{Continue{}});
  // The five operations are the uplink calls of 60, 40 and 0 bytes and the two downlink calls; the
  // two refusals left no trace.
  EXPECT_EQ(guard_.entry(4), (SessionEntry{kSecond, 100, 2'000'000, 5}));
}

// A receive into a large buffer is counted for what is expected to arrive and settled for
// what did: the budget is spent by the bytes moved, not by the lengths asked for.
TEST_F(SessionGuardTest, ByteBudgetsAreChargedTheBytesThatMove) {
  config_ = guarded(kError);
  config_.session_max_downlink_bytes = 100;
  const auto receive = [&](uint64_t expected, uint64_t moved) {
    FlowCharge charge{expected};
    const LayerDecision decision = guard_.precheck(4, 65536, kDown, config_, kSecond, &charge);
    // Only a call that passed was charged, so only that one is settled; settling a refused one
    // would alter a total it never entered.
    if (std::holds_alternative<Continue>(decision)) guard_.settle(charge, moved);
    return decision;
  };
  EXPECT_EQ(receive(4, 4), LayerDecision{Continue{}}) << "4 bytes waiting, 64 KiB asked";
  EXPECT_EQ(guard_.entry(4)->downlink_bytes, 4u);
  EXPECT_EQ(receive(0, 90), LayerDecision{Continue{}}) << "nothing waiting: settled afterwards";
  EXPECT_EQ(guard_.entry(4)->downlink_bytes, 94u);
  // 94 + 7 is 101, one over the budget, while the 6 below fill it to exactly 100.
  EXPECT_EQ(receive(7, 0), (LayerDecision{ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET}}));
  EXPECT_EQ(receive(6, 6), LayerDecision{Continue{}});
  // With a non-zero length asked for, an expected count of 0 does not help once the budget is
  // spent. This differs from the zero-length call in the previous test, which passes at the limit.
  EXPECT_EQ(receive(0, 0), (LayerDecision{ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET}}))
      << "spent: not even a byte more";
  EXPECT_EQ(guard_.entry(4)->downlink_bytes, 100u);
}

TEST_F(SessionGuardTest, AnyDirectionButUplinkCountsAsDownlink) {
  config_.session_max_downlink_bytes = 10;
  EXPECT_EQ(call(4, 6, kDown), LayerDecision{Continue{}});
  // The unspecified direction adds to the same total as downlink: 6 + 5 is 11, over the limit of
  // 10.
  EXPECT_EQ(call(4, 5, Direction::Unspecified), LayerDecision{Drop{}});
  EXPECT_EQ(call(4, 1'000, kUp), LayerDecision{Continue{}});
}

TEST_F(SessionGuardTest, ByteTotalSaturatesInsteadOfWrapping) {
  config_.session_max_uplink_bytes = 100;
  EXPECT_EQ(call(4, 50, kUp), LayerDecision{Continue{}});
  // A wrapping sum would come to 39, well within the limit of 100, and let the call through.
  EXPECT_EQ(call(4, UINT64_MAX - 10, kUp), LayerDecision{Drop{}});

  config_.session_max_uplink_bytes = UINT64_MAX;
  EXPECT_EQ(call(5, UINT64_MAX - 10, kUp), LayerDecision{Continue{}});
  // The sum is clamped to UINT64_MAX, which equals the limit and does not exceed it, so the call
  // passes.
  EXPECT_EQ(call(5, 20, kUp), LayerDecision{Continue{}});
  EXPECT_EQ(guard_.entry(5)->uplink_bytes, UINT64_MAX);
}

TEST_F(SessionGuardTest, LifetimeEndsExactlyWhenTheDurationHasElapsed) {
  config_.session_max_duration_ms = 1'000;
  const uint64_t start = 5 * kSecond;
  EXPECT_EQ(call(4, 1, kUp, start), LayerDecision{Continue{}});
  // One nanosecond short of 1,000 ms still passes; at exactly 1,000 ms the descriptor has expired.
  // Age is measured from the first call, and neither later calls nor refusals move that start.
  EXPECT_EQ(call(4, 1, kUp, start + kSecond - 1), LayerDecision{Continue{}});
  EXPECT_EQ(call(4, 1, kUp, start + kSecond), LayerDecision{Drop{}});
  EXPECT_EQ(call(4, 1, kUp, start + 9 * kSecond), LayerDecision{Drop{}});
  EXPECT_EQ(guard_.entry(4)->start_ns, start);
}

TEST_F(SessionGuardTest, LifetimeArithmeticNeitherUnderflowsNorOverflows) {
  config_.session_max_duration_ms = 1'000;
  EXPECT_EQ(call(4, 1, kUp, 10 * kSecond), LayerDecision{Continue{}});
  // An unsigned 2 s - 10 s would wrap to an enormous age and expire the descriptor.
  EXPECT_EQ(call(4, 1, kUp, 2 * kSecond), LayerDecision{Continue{}})
      << "a clock reading before the start";

  // 2^63 ms times 10^6 would wrap to 0 and expire every descriptor at once.
  config_.session_max_duration_ms = uint64_t{1} << 63;
  EXPECT_EQ(call(5, 1, kUp, 0), LayerDecision{Continue{}});
  EXPECT_EQ(call(5, 1, kUp, UINT64_MAX - 1), LayerDecision{Continue{}});
}

TEST_F(SessionGuardTest, ActionDecidesTheAnswer) {
  struct Case {
    uint64_t action, timeout_ms, error_kind;
    LayerDecision expected;
  };
  constexpr uint64_t kUnknownAction = kError + 1;
  constexpr uint64_t kUnknownKind = 9;
  const Case cases[] = {
      {kDrop, 0, 0, Drop{}},
      {kTimeout, 0, 0, TimeoutMs{1}},
      {kTimeout, 250, 0, TimeoutMs{250}},
      {kError, 0, 0, ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET}},
      {kError, 0, QUARVELIX_CONN_ERROR_REFUSED, ConnectionErrorKind{QUARVELIX_CONN_ERROR_REFUSED}},
      {kError, 0, kUnknownKind, ConnectionErrorKind{kUnknownKind}},
      {kUnknownAction, 0, 0, Continue{}},
  };
  // Each case has its own guard with a budget of one operation, so the first call passes and the
  // second gets the configured answer. A timeout of 0 becomes 1 ms and an error kind of 0 becomes
  // a reset, while an unknown kind is handed on unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action);
    R1SessionGuard guard;
    Config config = guarded(c.action);
    config.session_max_operations = 1;
    config.session_timeout_ms = c.timeout_ms;
    config.session_error_kind = c.error_kind;
    EXPECT_EQ(guard.precheck(4, 1, kUp, config, kSecond), LayerDecision{Continue{}});
    EXPECT_EQ(guard.precheck(4, 1, kUp, config, kSecond), c.expected);
    // Holds for the unknown action too: its second call continues but is not counted.
    EXPECT_EQ(guard.entry(4)->operations, 1u);
  }
}

TEST_F(SessionGuardTest, SwitchedOffOrNegativeDescriptorCreatesNoEntry) {
  config_.session_max_operations = 1;
  Config no_action = config_;
  no_action.session_action = 0;
  Config disabled = config_;
  disabled.session_guard_enabled = 0;
  // With a budget of one, a call counted in the first round would already show as a refusal in the
  // second if the guard were active for it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(guard_.precheck(4, 1, kUp, no_action, kSecond), LayerDecision{Continue{}});
    EXPECT_EQ(guard_.precheck(4, 1, kUp, disabled, kSecond), LayerDecision{Continue{}});
    EXPECT_EQ(call(-1, 1, kUp), LayerDecision{Continue{}});
  }
  EXPECT_FALSE(guard_.entry(4));
  EXPECT_FALSE(guard_.entry(-1));
}

TEST_F(SessionGuardTest, SwitchingOffKeepsTheEntryForLater) {
  config_.session_max_operations = 2;
  EXPECT_EQ(call(4, 1, kUp), LayerDecision{Continue{}});
  Config disabled = config_;
  disabled.session_guard_enabled = 0;
  // The disabled call neither uses up the budget nor erases the entry: one operation before it and
  // one after make the two allowed, and the next is dropped.
  EXPECT_EQ(guard_.precheck(4, 1, kUp, disabled, kSecond), LayerDecision{Continue{}});
  EXPECT_EQ(call(4, 1, kUp), LayerDecision{Continue{}});
  EXPECT_EQ(call(4, 1, kUp), LayerDecision{Drop{}});
}

TEST_F(SessionGuardTest, ClearingGivesTheNextDescriptorAFreshBudget) {
  config_.session_max_operations = 1;
  config_.session_max_duration_ms = 1'000;
  EXPECT_EQ(call(4, 1, kUp, kSecond), LayerDecision{Continue{}});
  EXPECT_EQ(call(5, 1, kUp, kSecond), LayerDecision{Continue{}});
  EXPECT_EQ(call(4, 1, kUp, kSecond), LayerDecision{Drop{}});

  guard_.clear_fd_state(4);
  EXPECT_FALSE(guard_.entry(4));
  EXPECT_TRUE(guard_.entry(5)) << "other descriptors keep their entries";
  // The new start matters as much as the new count: measured from the old start at 1 s, the age
  // would be 2 s and the 1,000 ms lifetime over.
  EXPECT_EQ(call(4, 1, kUp, 3 * kSecond), LayerDecision{Continue{}});
  EXPECT_EQ(guard_.entry(4), (SessionEntry{3 * kSecond, 1, 0, 1}));

  // Clearing a negative or unknown descriptor does nothing.
  guard_.clear_fd_state(-1);
  guard_.clear_fd_state(99);
  EXPECT_TRUE(guard_.entry(4));
}

// Four threads make 4,000 attempts on one descriptor with a budget of 2,000. Checking and counting
// must be one indivisible step: if two threads could both see 1,999, both would pass and the total
// would exceed the budget.
TEST(SessionGuardConcurrency, BudgetIsExactUnderContention) {
  R1SessionGuard guard;
  Config config = guarded(kDrop);
  config.session_max_operations = 2'000;
  std::atomic<uint64_t> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1'000; ++i) {
        if (std::holds_alternative<Continue>(guard.precheck(7, 1, kUp, config, kSecond))) ++passed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 2'000u);
  EXPECT_EQ(guard.entry(7), (SessionEntry{kSecond, 2'000, 0, 2'000}));
}

}  // namespace
}  // namespace quarvelix
