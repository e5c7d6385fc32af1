// Process-wide counters and the engine snapshot record.
#include "lib.h"

#include <cstring>

#include "chaos_engine.h"
#include "observability.h"

namespace quarvelix {

std::atomic<uint64_t>& reload_applied_total() {
  static constinit std::atomic<uint64_t> RELOAD_APPLIED_TOTAL{0};
  return RELOAD_APPLIED_TOTAL;
}

std::atomic<uint64_t>& reload_retry_total() {
  static constinit std::atomic<uint64_t> RELOAD_RETRY_TOTAL{0};
  return RELOAD_RETRY_TOTAL;
}

QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot() {
  const auto rows = global_fault_osi_engine().metrics_snapshot();
  QuarvelixMetricsSnapshot out;
  std::memset(&out, 0, sizeof out);  // padding and reserved bytes cross the C boundary too
  out.stage_count = QUARVELIX_STAGE_COUNT;
  for (size_t i = 0; i < rows.size(); ++i) {
    out.stages[i].stage = static_cast<uint8_t>(rows[i].stage);
    for (size_t t = 0; t < rows[i].counters.size(); ++t) {
      out.stages[i].counters[t] = rows[i].counters[t];
    }
  }
  out.reload_applied_total = reload_applied_total().load(std::memory_order_relaxed);
  out.reload_retry_total = reload_retry_total().load(std::memory_order_relaxed);
  return out;
}

void reset_global_fault_osi_metrics() {
  global_fault_osi_engine().reset_metrics();
  reload_applied_total().store(0, std::memory_order_relaxed);
  reload_retry_total().store(0, std::memory_order_relaxed);
  reset_advanced_metrics();
}

}  // namespace quarvelix
