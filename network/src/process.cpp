// The process object: how each part is made, the accessors the core's lower modules use,
// and the one renewal after fork.
#include "process.h"

#include <array>

#include "base/fork_generation.h"
#include "call_runtime.h"
#include "chaos_engine.h"
#include "lib.h"
#include "observability.h"
#include "observed_names.h"
#include "process_entries.h"
#include "readiness.h"
#include "record_replay.h"
#include "shm_runtime.h"
#include "socket_runtime.h"
#include "tls_objects.h"

namespace quarvelix {

constinit Process PROCESS;

// ---- Making the parts ----

template <typename T, typename Make>
T& Process::made_in_table(ProcessWide<T>& part, Slot slot, Make make) {
  return part.get([this, slot, &make] {
    T* made = make();
    descriptors_.attach(slot, *made);
    return made;
  });
}

ChaosEngine& Process::make_engine() {
  return made_in_table(engine_, kEngineSlot, [this] { return new ChaosEngine(time_); });
}

CallRuntime& Process::make_runtime() {
  return made_in_table(runtime_, kRuntimeSlot, [this] { return new CallRuntime(time_); });
}

EpollWatches& Process::make_epoll_watches() {
  return made_in_table(epoll_watches_, kEpollWatchesSlot, [] { return new EpollWatches(); });
}

// The log belongs to the process that started it: a child forked after that neither
// appends to it (its decisions would break the parent's order) nor takes events from it.
// A child forked before, like any program started with exec, starts its own from the
// environment.
RecordReplaySession& Process::make_decision_log() {
  return decision_log_.get([this] {
    return new RecordReplaySession(log_of_parent_.load(std::memory_order_relaxed)
                                       ? RecordReplaySettings{}
                                       : record_replay_settings_from_environment());
  });
}

AdvancedMetrics& Process::make_advanced_metrics() { return advanced_metrics_.get(); }

ObservedSniByFd& Process::make_server_names() {
  return made_in_table(server_names_, kServerNamesSlot, [] { return new ObservedSniByFd(); });
}

ObservedHostnames& Process::make_host_names() {
  return made_in_table(host_names_, kHostNamesSlot, [] { return new ObservedHostnames(); });
}

PeerCache& Process::make_peer_cache() {
  return made_in_table(peer_cache_, kPeerCacheSlot, [] { return new PeerCache(); });
}

TlsObjects& Process::make_tls_objects() {
  ObservedSniByFd& names = server_names();
  return made_in_table(tls_objects_, kTlsObjectsSlot, [&names] { return new TlsObjects(names); });
}

[[gnu::hot]]
bool Process::decisions_only_evaluated() {
  uint8_t known = known_mode_.load(std::memory_order_acquire);
  if (known == 0) {
    known = static_cast<uint8_t>(static_cast<uint8_t>(decision_log().mode()) + 1);
    known_mode_.store(known, std::memory_order_release);
  }
  return known == static_cast<uint8_t>(RecordReplayMode::Off) + 1 && !evaluations_observed();
}

// ---- Metrics ----

QuarvelixMetricsSnapshot Process::metrics_snapshot() {
  const auto engine_rows = engine().metrics_snapshot();
  std::array<StageRow, kStageCount> rows;
  for (size_t i = 0; i < engine_rows.size(); ++i) {
    rows[i].stage = static_cast<uint8_t>(engine_rows[i].stage);
    for (size_t t = 0; t < engine_rows[i].counters.size(); ++t) {
      rows[i].counters[t] = engine_rows[i].counters[t];
    }
  }
  return metrics_snapshot_record(rows);
}

void Process::reset_metrics() {
  engine().reset_metrics();
  reload_applied_total().store(0, std::memory_order_relaxed);
  reload_retry_total().store(0, std::memory_order_relaxed);
  advanced_metrics().reset();
}

QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot() { return PROCESS.metrics_snapshot(); }

void reset_global_fault_osi_metrics() { PROCESS.reset_metrics(); }

// ---- Fork ----

void Process::renew_after_fork() {
  FORK_GENERATION.fetch_add(1, std::memory_order_relaxed);
  renew_attachment_after_fork();
  renew_own_process_entry_after_fork();
  renew_bindings_after_fork();

  for (const Slot renewed : {kEngineSlot, kRuntimeSlot, kEpollWatchesSlot, kPeerCacheSlot,
                             kTlsObjectsSlot, kServerNamesSlot, kHostNamesSlot}) {
    descriptors_.detach(renewed);
  }

  engine_.renew_after_fork();
  // Held data and waits stay with the parent: the child starts without any.
  runtime_.renew_after_fork();
  epoll_watches_.renew_after_fork();
  if (RecordReplaySession* log = decision_log_.if_made()) {
    log_of_parent_.store(true, std::memory_order_relaxed);
    log->close_file_in_child();
  }
  decision_log_.renew_after_fork();
  known_mode_.store(0, std::memory_order_relaxed);
  advanced_metrics_.renew_after_fork();
  server_names_.renew_after_fork();
  host_names_.renew_after_fork();
  // An entry a thread left half-written at the fork would stop every forget of it.
  peer_cache_.renew_after_fork();
  tls_objects_.renew_after_fork();
  // The child starts without the parent's names and peers: no match made with them may
  // be reused.
  match_inputs_changed();
}

// ---- The accessors of the core's lower modules ----
// Declared beside each part's type, so that a module below the process object reaches
// the process's part without including it.

const TimeSource& process_time() { return PROCESS.time(); }

[[gnu::hot]]
const ChaosEngine& global_fault_osi_engine() { return PROCESS.engine(); }

[[gnu::hot]]
CallRuntime& global_call_runtime() { return PROCESS.runtime(); }

RecordReplaySession& record_replay() { return PROCESS.decision_log(); }

[[gnu::hot]]
bool decisions_only_evaluated() { return PROCESS.decisions_only_evaluated(); }

AdvancedMetrics& advanced_metrics() { return PROCESS.advanced_metrics(); }

ObservedSniByFd& observed_sni_by_fd() { return PROCESS.server_names(); }

ObservedHostnames& observed_hostname_by_endpoint() { return PROCESS.host_names(); }

[[gnu::hot]]
PeerCache& peer_cache() { return PROCESS.peer_cache(); }

}  // namespace quarvelix
