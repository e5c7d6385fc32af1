// A policy's schedule: the ramp and the on and off phases.
#include "schedule.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "layers/layer.h"
#include "shm_contract.h"

namespace quarvelix {
namespace {

using Field = uint64_t Config::*;

// Grow in proportion during a ramp: the strength of a delay, the chance of an event.
// clang-format off
constexpr Field kRampedFields[] = {
    &Config::latency_ns, &Config::jitter_ns, &Config::loss_ppm, &Config::burst_len,
    &Config::uplink_latency_ns, &Config::uplink_jitter_ns, &Config::uplink_loss_ppm,
    &Config::uplink_burst_len,
    &Config::downlink_latency_ns, &Config::downlink_jitter_ns, &Config::downlink_loss_ppm,
    &Config::downlink_burst_len,
    &Config::ge_loss_good_ppm, &Config::ge_loss_bad_ppm,
    &Config::conn_error_ppm, &Config::duplicate_ppm, &Config::reorder_ppm,
    &Config::dns_delay_ns, &Config::dns_nxdomain_ppm, &Config::payload_mutation_ppm,
};
// clang-format on

// A bandwidth limit is harsher the lower it is: during a ramp it falls from none to the
// limit, so that the delays it causes grow in proportion.
constexpr Field kRampedRates[] = {
    &Config::bandwidth_bps, &Config::uplink_bandwidth_bps, &Config::downlink_bandwidth_bps,
};

// The fault fields, from latency_ns through dns_nxdomain_ppm, lie back to back in Config
// as in the record.
constexpr size_t kFaultRangeBytes =
    offsetof(QuarvelixConfig, target_rule_count) - offsetof(QuarvelixConfig, latency_ns);
static_assert(offsetof(Config, dns_nxdomain_ppm) + sizeof(uint64_t) - offsetof(Config, latency_ns) ==
                  kFaultRangeBytes,
              "Config keeps the record's fault fields together and in order");

constexpr double kTwoTo64 = 18446744073709551616.0;

// Rounds halves away from zero and saturates into 0..2^64-1.
uint64_t round_to_u64(double value) {
  const double rounded = std::round(value);
  if (!(rounded > 0.0)) return 0;  // NaN included
  if (rounded >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

Config ramped(Config config, uint64_t elapsed, uint64_t duration) {
  const double factor = static_cast<double>(elapsed) / static_cast<double>(duration);
  for (Field field : kRampedFields) {
    config.*field = round_to_u64(static_cast<double>(config.*field) * factor);
  }
  for (Field rate : kRampedRates) {
    if (config.*rate == 0) continue;
    // No limit at the start, nor while the rate is beyond any a record may set.
    const uint64_t grown = factor > 0.0 ? round_to_u64(static_cast<double>(config.*rate) / factor) : 0;
    config.*rate = grown > FieldBounds::bandwidth_bps ? 0 : grown;
  }
  config.ramp_ppm = round_to_u64(static_cast<double>(kAlways) * factor);
  return config;
}

// No fault at all: the fault fields, the payload transform and the session guard's
// budgets are all switched off.
Config faults_off(Config config) {
  std::memset(reinterpret_cast<uint8_t*>(&config) + offsetof(Config, latency_ns), 0, kFaultRangeBytes);
  config.payload_mutation_enabled = 0;
  config.session_guard_enabled = 0;
  return config;
}

// QUARVELIX_SCHEDULE_PERIOD: every period a, faults for the first b.
bool period_on(uint64_t elapsed, uint64_t a, uint64_t b) {
  if (b == 0 || b > a) return false;
  return elapsed % a < b;
}

// QUARVELIX_SCHEDULE_CYCLE: a on, then b off, repeated.
bool cycle_on(uint64_t elapsed, uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return false;
  const uint64_t cycle = a > UINT64_MAX - b ? UINT64_MAX : a + b;
  return elapsed % cycle < a;
}

}  // namespace

Config runtime_filtered(const Config& config, uint64_t now_ns) {
  if (config.schedule_mode == QUARVELIX_SCHEDULE_NONE || config.schedule_start_ns == 0 ||
      config.schedule_mode > QUARVELIX_SCHEDULE_CYCLE) {
    return config;
  }
  // A schedule that has not started yet has no faults yet.
  if (config.schedule_start_ns >= now_ns) return faults_off(config);
  const uint64_t elapsed = now_ns - config.schedule_start_ns;
  const uint64_t a = config.schedule_a_ns;
  const uint64_t b = config.schedule_b_ns;
  switch (config.schedule_mode) {
    case QUARVELIX_SCHEDULE_RAMP:
      return elapsed >= a ? config : ramped(config, elapsed, a);
    case QUARVELIX_SCHEDULE_PERIOD:
      return period_on(elapsed, a, b) ? config : faults_off(config);
    case QUARVELIX_SCHEDULE_CYCLE:
      return cycle_on(elapsed, a, b) ? config : faults_off(config);
    default:
      return config;
  }
}

}  // namespace quarvelix
