#include "schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quarvelix {
namespace {

using Field = uint64_t Config::*;

// The ramped sets, written out here independently of the implementation: strengths and
// chances grow in proportion, bandwidth limits fall from none.
// clang-format off
const Field kRamped[] = {
    &Config::latency_ns, &Config::jitter_ns, &Config::loss_ppm, &Config::burst_len,
    &Config::uplink_latency_ns, &Config::uplink_jitter_ns, &Config::uplink_loss_ppm,
    &Config::uplink_burst_len,
    &Config::downlink_latency_ns, &Config::downlink_jitter_ns, &Config::downlink_loss_ppm,
    &Config::downlink_burst_len, &Config::ge_loss_good_ppm, &Config::ge_loss_bad_ppm,
    &Config::conn_error_ppm, &Config::duplicate_ppm, &Config::reorder_ppm,
    &Config::dns_delay_ns, &Config::dns_nxdomain_ppm, &Config::payload_mutation_ppm,
};
const Field kRates[] = {
    &Config::bandwidth_bps, &Config::uplink_bandwidth_bps, &Config::downlink_bandwidth_bps,
};
// clang-format on

// Every 64-bit field with its record offset, so tests can tell the fault range (record
// offsets 12..283) from the rest.
struct OffsetField {
  const char* name;
  Field field;
  size_t offset;
};
const std::vector<OffsetField>& all_fields() {
  static const auto* const fields = new std::vector<OffsetField>{
#define QX_FIELD(name, bound) {#name, &Config::name, offsetof(QuarvelixConfig, name)},
      QX_CONFIG_U64_FIELDS(QX_FIELD)
#undef QX_FIELD
  };
  return *fields;
}

bool is_ramped(Field field) {
  return std::find(std::begin(kRamped), std::end(kRamped), field) != std::end(kRamped);
}
bool is_rate(Field field) {
  return std::find(std::begin(kRates), std::end(kRates), field) != std::end(kRates);
}

// Every field set to `value`, with the schedule given.
Config scheduled(uint64_t value, uint64_t mode, uint64_t a, uint64_t b, uint64_t start) {
  Config config;
  for (const auto& f : all_fields()) config.*(f.field) = value;
  std::memset(config.target_hostname, 'h', sizeof config.target_hostname);
  std::memset(config.insert_bytes, 'i', sizeof config.insert_bytes);
  config.schedule_mode = mode;
  config.schedule_a_ns = a;
  config.schedule_b_ns = b;
  config.schedule_start_ns = start;
  return config;
}

bool faults_off(const Config& c) {
  return c.latency_ns == 0 && c.loss_ppm == 0 && c.payload_mutation_enabled == 0 &&
         c.session_guard_enabled == 0;
}

// Half way through a ramp every fault is half as severe: strengths and chances halved,
// bandwidth limits doubled, time-outs and resets firing half the time.
TEST(RuntimeFiltered, RampGrowsEveryFaultFromNoneToFull) {
  const Config config = scheduled(1000, QUARVELIX_SCHEDULE_RAMP, 10'000'000'000, 0, 100);
  const Config out = runtime_filtered(config, 100 + 5'000'000'000);
  for (const auto& f : all_fields()) {
    if (f.field == &Config::schedule_mode || f.field == &Config::schedule_a_ns ||
        f.field == &Config::schedule_b_ns || f.field == &Config::schedule_start_ns) {
      continue;
    }
    SCOPED_TRACE(f.name);
    EXPECT_EQ(out.*(f.field), is_ramped(f.field) ? 500u : is_rate(f.field) ? 2000u : 1000u);
  }
  EXPECT_EQ(out.ramp_ppm, 500'000u);
  EXPECT_EQ(config.ramp_ppm, 1'000'000u) << "always, outside a ramp";
  EXPECT_EQ(std::memcmp(out.target_hostname, config.target_hostname, 32), 0);

  // At its very start: no fault at all, no bandwidth limit either.
  const Config start = runtime_filtered(config, 101);
  EXPECT_EQ(start.latency_ns, 0u);
  EXPECT_EQ(start.ramp_ppm, 0u);
  EXPECT_EQ(start.bandwidth_bps, 0u) << "1000 bit/s over a factor of 1e-10 is beyond any limit";
  Config unlimited = config;
  unlimited.bandwidth_bps = 0;
  EXPECT_EQ(runtime_filtered(unlimited, 100 + 2'500'000'000).bandwidth_bps, 0u);
  EXPECT_EQ(runtime_filtered(config, 100 + 2'500'000'000).bandwidth_bps, 4000u);
}

TEST(RuntimeFiltered, RampArithmetic) {
  struct Case {
    uint64_t value, duration, elapsed, expected;
  };
  const Case cases[] = {
      {100'000'000, 10'000'000'000, 2'500'000'000, 25'000'000},
      {1, 10'000'000'000, 2'500'000'000, 0},                   // 0.25 rounds down
      {2, 10'000'000'000, 2'500'000'000, 1},                   // 0.5 rounds away from zero
      {3, 10'000'000'000, 2'500'000'000, 1},                   // 0.75 rounds up
      {7, 4, 1, 2},                                            // 1.75
      {5, 4, 1, 1},                                            // 1.25
      {1'000'000, 10'000'000'000, 10'000'000'000, 1'000'000},  // ramp over: unchanged
      {1'000'000, 10'000'000'000, 20'000'000'000, 1'000'000},
      {1'000'000, 0, 1, 1'000'000},  // no ramp duration: already over
      // The factor rounds to 1.0 in double precision and the product to 2^64: saturates.
      {UINT64_MAX, 1'000'000'000'000'000'000, 999'999'999'999'999'999, UINT64_MAX},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.value) + " after " + std::to_string(k.elapsed));
    Config config;
    config.latency_ns = k.value;
    config.schedule_mode = QUARVELIX_SCHEDULE_RAMP;
    config.schedule_a_ns = k.duration;
    config.schedule_start_ns = 1;
    EXPECT_EQ(runtime_filtered(config, 1 + k.elapsed).latency_ns, k.expected);
  }
}

TEST(RuntimeFiltered, SchedulesSwitchFaultsOnAndOff) {
  constexpr uint64_t kSecond = 1'000'000'000;
  constexpr uint64_t kStart = 5 * kSecond;
  constexpr uint64_t kPeriod = QUARVELIX_SCHEDULE_PERIOD;
  constexpr uint64_t kCycle = QUARVELIX_SCHEDULE_CYCLE;
  struct Case {
    uint64_t mode, a, b, elapsed;
    bool on;
  };
  const Case cases[] = {
      // Period with on-time: the first quarter of every second.
      {kPeriod, kSecond, kSecond / 4, 1, true},
      {kPeriod, kSecond, kSecond / 4, kSecond / 4 - 1, true},
      {kPeriod, kSecond, kSecond / 4, kSecond / 4, false},
      {kPeriod, kSecond, kSecond / 4, kSecond - 1, false},
      {kPeriod, kSecond, kSecond / 4, kSecond, true},
      {kPeriod, kSecond, kSecond / 4, 7 * kSecond + 100, true},
      {kPeriod, kSecond, 0, 1, false},
      {kPeriod, kSecond, kSecond + 1, 1, false},
      {kPeriod, kSecond, kSecond, kSecond - 1, true},
      {kPeriod, 0, 0, 1, false},
      // On/off cycle: one second on, one second off.
      {kCycle, kSecond, kSecond, 1, true},
      {kCycle, kSecond, kSecond, kSecond - 1, true},
      {kCycle, kSecond, kSecond, kSecond, false},
      {kCycle, kSecond, kSecond, 2 * kSecond - 1, false},
      {kCycle, kSecond, kSecond, 2 * kSecond, true},
      {kCycle, 0, kSecond, 1, false},
      {kCycle, kSecond, 0, 1, false},
      // The cycle saturates instead of wrapping to a short one.
      {kCycle, UINT64_MAX, 1, 10, true},
      {kCycle, UINT64_MAX - kStart - 1, UINT64_MAX, UINT64_MAX - kStart - 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("mode " + std::to_string(k.mode) + " a " + std::to_string(k.a) + " b " +
                 std::to_string(k.b) + " elapsed " + std::to_string(k.elapsed));
    const Config config = scheduled(1000, k.mode, k.a, k.b, kStart);
    const Config out = runtime_filtered(config, kStart + k.elapsed);
    if (k.on) {
      EXPECT_EQ(out, config);
    } else {
      EXPECT_TRUE(faults_off(out));
    }
  }
}

// An off phase has no fault at all: the fault fields are cleared and the payload transform
// and the session guard's budgets are switched off; the rest stays.
TEST(RuntimeFiltered, OffPhaseClearsEveryFaultAndKeepsTheRest) {
  const Config config = scheduled(1000, QUARVELIX_SCHEDULE_CYCLE, 10, 10, 1);
  const Config out = runtime_filtered(config, 1 + 15);
  for (const auto& f : all_fields()) {
    SCOPED_TRACE(f.name);
    const bool fault = (f.offset >= 12 && f.offset < 284) ||
                       f.field == &Config::payload_mutation_enabled ||
                       f.field == &Config::session_guard_enabled;
    EXPECT_EQ(out.*(f.field), fault ? 0u : config.*(f.field));
  }
  EXPECT_EQ(std::memcmp(out.target_hostname, config.target_hostname, 32), 0);
  EXPECT_EQ(std::memcmp(out.insert_bytes, config.insert_bytes, 64), 0);
}

// A schedule that has not started has no faults yet; one that is not armed (no mode, no
// start, a mode the library does not know) leaves the faults at full strength.
TEST(RuntimeFiltered, SchedulesBeforeTheirStartHaveNoFaults) {
  struct Case {
    uint64_t mode, start, now;
    bool full;
  };
  constexpr uint64_t kUnknownMode = 9;
  const Case cases[] = {
      {QUARVELIX_SCHEDULE_NONE, 1, 100, true},
      {QUARVELIX_SCHEDULE_CYCLE, 0, 100, true},  // not armed
      {kUnknownMode, 1, 100, true},
      {QUARVELIX_SCHEDULE_CYCLE, 200, 100, false},  // starts later
      {QUARVELIX_SCHEDULE_CYCLE, 100, 100, false},  // starts now
      {QUARVELIX_SCHEDULE_PERIOD, 200, 100, false},
      {QUARVELIX_SCHEDULE_RAMP, 200, 100, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + " from " + std::to_string(k.start));
    const Config config = scheduled(1000, k.mode, 0, 0, k.start);
    const Config out = runtime_filtered(config, k.now);
    if (k.full) {
      EXPECT_EQ(out, config);
    } else {
      EXPECT_TRUE(faults_off(out));
    }
  }
}

}  // namespace
}  // namespace quarvelix
