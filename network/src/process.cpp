// The process-wide parts: their renewal after fork and the engine snapshot.
#include "process.h"

#include <array>

#include "base/fork_generation.h"
#include "base/time_source.h"
#include "chaos_engine.h"
#include "interceptor_bridge.h"
#include "lib.h"
#include "observability.h"
#include "record_replay.h"
#include "runtime.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {
constinit RealTimeSource REAL_TIME;
}  // namespace

const TimeSource& process_time() { return REAL_TIME; }

QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot() {
  const auto engine_rows = global_fault_osi_engine().metrics_snapshot();
  std::array<StageRow, kStageCount> rows;
  for (size_t i = 0; i < engine_rows.size(); ++i) {
    rows[i].stage = static_cast<uint8_t>(engine_rows[i].stage);
    for (size_t t = 0; t < engine_rows[i].counters.size(); ++t) {
      rows[i].counters[t] = engine_rows[i].counters[t];
    }
  }
  return metrics_snapshot_record(rows);
}

void reset_global_fault_osi_metrics() {
  global_fault_osi_engine().reset_metrics();
  reload_applied_total().store(0, std::memory_order_relaxed);
  reload_retry_total().store(0, std::memory_order_relaxed);
  reset_advanced_metrics();
}

void renew_process_state_after_fork() {
  FORK_GENERATION.fetch_add(1, std::memory_order_relaxed);
  renew_attachment_after_fork();
  renew_global_engine_after_fork();
  renew_global_runtime_after_fork();
  renew_record_replay_after_fork();
  renew_advanced_metrics_after_fork();
  renew_observations_after_fork();
  renew_peer_cache_after_fork();
}

}  // namespace quarvelix
