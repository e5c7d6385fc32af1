// Types and process-wide accessors shared by the core's modules.
#pragma once

#include <atomic>
#include <cstdint>

#include <quarvelix/quarvelix.h>

#include "shm_contract.h"

namespace quarvelix {

// The per-call copy of a validated QuarvelixConfig: every field but the magic and the
// reserved areas, same names and meanings. A plain value; target resolution may
// overwrite its target fields and scale or clear its fault fields for one call.
struct Config {
#define QX_DECLARE_U64(name, bound) uint64_t name = 0;
  QX_CONFIG_U64_FIELDS(QX_DECLARE_U64)
#undef QX_DECLARE_U64
#define QX_DECLARE_BYTES(name, width) uint8_t name[width] = {};
  QX_CONFIG_BYTE_FIELDS(QX_DECLARE_BYTES)
#undef QX_DECLARE_BYTES

  friend bool operator==(const Config&, const Config&) = default;
};

// RELOAD_APPLIED_TOTAL and RELOAD_RETRY_TOTAL: process-wide configuration-reload counters,
// constant-initialised and never destroyed.
std::atomic<uint64_t>& reload_applied_total();
std::atomic<uint64_t>& reload_retry_total();

// The 888-byte engine snapshot record: the global engine's stage rows (the engine is built
// on first use), then the two reload counters.
QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot();
// Zeroes the global engine's stage counters, the two reload counters and then the
// advanced metrics.
void reset_global_fault_osi_metrics();

}  // namespace quarvelix
