// The per-call configuration: conversion from the record, what it injects, address
// prefixes, the reload counters and the engine snapshot record.
#include "lib.h"

#include <algorithm>
#include <cstring>

#include "base/sharded_counters.h"

namespace quarvelix {

Config to_config(const QuarvelixConfig& record) {
  Config config;
#define QX_COPY_U64(name, bound) config.name = record.name;
  QX_CONFIG_BASE_FIELDS(QX_COPY_U64)
#undef QX_COPY_U64
  // The tail's extensions count only under their marker, and a value out of its bound as
  // 0: a controller's junk there never costs it its policy.
  if (tail_fields_set(record)) {
#define QX_COPY_TAIL(name, bound) config.name = record.name <= (bound) ? record.name : 0;
    QX_CONFIG_TAIL_FIELDS(QX_COPY_TAIL)
#undef QX_COPY_TAIL
  }
#define QX_COPY_BYTES(name, width) std::memcpy(config.name, record.name, width);
  QX_CONFIG_BYTE_FIELDS(QX_COPY_BYTES)
#undef QX_COPY_BYTES
  return config;
}

bool prefix_match(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b, uint32_t bits) {
  bits = std::min<uint32_t>(bits, 128);
  const uint32_t whole = bits / 8;
  const uint32_t rest = bits % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  if (rest == 0) return true;
  return ((a[whole] ^ b[whole]) >> (8 - rest)) == 0;
}

ShardedCounter& reload_applied_total() {
  static constinit ShardedCounter RELOAD_APPLIED_TOTAL;
  return RELOAD_APPLIED_TOTAL;
}

ShardedCounter& reload_retry_total() {
  static constinit ShardedCounter RELOAD_RETRY_TOTAL;
  return RELOAD_RETRY_TOTAL;
}

bool injects_nothing(const Config& c) {
  // Or-ed rather than compared one by one: no branch per field on the path of every call
  // whose policy is read anew.
  const uint64_t any =
      c.latency_ns | c.jitter_ns | c.loss_ppm | c.bandwidth_bps | c.connect_timeout_ms |
      c.recv_timeout_ms | c.uplink_latency_ns | c.uplink_jitter_ns | c.uplink_loss_ppm |
      c.uplink_bandwidth_bps | c.downlink_latency_ns | c.downlink_jitter_ns | c.downlink_loss_ppm |
      c.downlink_bandwidth_bps | c.ge_enabled | c.conn_error_ppm | c.reset_after_bytes |
      c.duplicate_ppm | c.reorder_ppm | c.dns_delay_ns | c.dns_timeout_ms | c.dns_nxdomain_ppm |
      c.session_guard_enabled | c.payload_mutation_enabled;
  return any == 0;
}

QuarvelixMetricsSnapshot metrics_snapshot_record(std::span<const StageRow> rows) {
  QuarvelixMetricsSnapshot out;
  std::memset(&out, 0, sizeof out);  // padding and reserved bytes cross the C boundary too
  out.stage_count = QUARVELIX_STAGE_COUNT;
  const size_t count = std::min<size_t>(rows.size(), QUARVELIX_STAGE_COUNT);
  for (size_t i = 0; i < count; ++i) {
    out.stages[i].stage = rows[i].stage;
    for (size_t t = 0; t < rows[i].counters.size(); ++t) {
      out.stages[i].counters[t] = rows[i].counters[t];
    }
  }
  out.reload_applied_total = reload_applied_total().load(std::memory_order_relaxed);
  out.reload_retry_total = reload_retry_total().load(std::memory_order_relaxed);
  return out;
}

}  // namespace quarvelix
