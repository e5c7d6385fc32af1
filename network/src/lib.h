// The per-call configuration, and what every module knows of it: whether it injects
// anything, how resolution hands it over, address prefixes, and the engine snapshot record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <quarvelix/quarvelix.h>

#include "base/sharded_counters.h"
#include "shm_contract.h"

namespace quarvelix {

// The per-call copy of a validated QuarvelixConfig: every field but the magic, the
// extensions' switchboard and the reserved areas, same names and meanings. A plain value;
// target resolution may overwrite its target fields and scale or clear its fault fields
// for one call.
struct Config {
#define QX_DECLARE_U64(name, bound) uint64_t name = 0;
  QX_CONFIG_U64_FIELDS(QX_DECLARE_U64)
#undef QX_DECLARE_U64
#define QX_DECLARE_BYTES(name, width) uint8_t name[width] = {};
  QX_CONFIG_BYTE_FIELDS(QX_DECLARE_BYTES)
#undef QX_DECLARE_BYTES

  // Not in the record: the chance, in parts per million, that a fault without a strength
  // of its own fires when its condition holds (a time-out, a reset after a byte total).
  // Below always only while a ramp grows the faults in.
  uint64_t ramp_ppm = 1'000'000;

  friend bool operator==(const Config&, const Config&) = default;
};

// True when the configuration can decide nothing: no delay, loss, rate, time-out, error,
// reset, duplicate, reorder, resolver fault, payload rewrite or budget. A schedule only
// scales or switches off the faults a record has, so it never makes such a one decide
// something. Target fields, seeds and the settings of switched-off faults do not count.
bool injects_nothing(const Config& config);

// A call's configuration as resolution hands it over, without a copy: `config` stays valid
// until the calling thread resolves again; null when no policy applies. `inert` when it
// injects nothing, so the call may pass straight through (its evaluations counted as they
// would have counted).
struct CallPolicy {
  const Config* config = nullptr;
  bool inert = false;

  explicit operator bool() const { return config != nullptr; }
};

// True when the first `bits` bits of a and b agree; 0 bits always agree. More than 128
// bits compare 128.
bool prefix_match(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b, uint32_t bits);

// The configuration a validated record carries (is_valid): every field but the magic and
// the reserved areas, with ramp_ppm at its default. The tail's extension fields are taken
// only under their marker (tail_fields_set), each out of its bound as 0; else they are 0.
Config to_config(const QuarvelixConfig& record);

// RELOAD_APPLIED_TOTAL: calls whose configuration came through a selected target rule.
// RELOAD_RETRY_TOTAL: record and rule set read again because they did not belong together.
// Constant-initialised, never destroyed; kept by a forked child (sharded atomics cannot be
// left torn).
ShardedCounter& reload_applied_total();
ShardedCounter& reload_retry_total();

// One stage row of the engine's counters, as the snapshot record lays it out.
struct StageRow {
  uint8_t stage = 0;
  std::array<uint64_t, QUARVELIX_STAGE_COUNTERS> counters{};
};

// The 888-byte engine snapshot record: the stage rows as given (at most
// QUARVELIX_STAGE_COUNT of them), then the two reload counters. Padding and reserved bytes
// are zero: they cross the C boundary too.
QuarvelixMetricsSnapshot metrics_snapshot_record(std::span<const StageRow> rows);

}  // namespace quarvelix
