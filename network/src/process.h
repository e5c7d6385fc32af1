// The process object: it owns every process-wide part of the library, makes each at its
// first use, and renews them all in the child of a fork.
#pragma once

#include <atomic>
#include <cstdint>

#include <quarvelix/quarvelix.h>

#include "base/process_wide.h"
#include "base/time_source.h"
#include "bindings.h"
#include "descriptor_table.h"
#include "observed_names.h"

namespace quarvelix {

class AdvancedMetrics;
class ChaosEngine;
class EpollWatches;
class CallRuntime;
class PeerCache;
class RecordReplaySession;
class TlsObjects;

// Every part is made by its first user (nothing runs at load time: the object is
// constant-initialised) and never destroyed, since hooks run during process exit too.
// The accessors are cheap once a part exists: one load and a test.
class Process {
 public:
  constexpr Process() : descriptors_(kBindingsSlot, bindings_) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Everything the library knows of each descriptor number, and the only way to change a
  // number's life: each part below that keeps per-descriptor state joins it when it is
  // made, the region's bindings from the start.
  DescriptorTable& descriptors() { return descriptors_; }
  // The real time source: every clock reading, fault sleep and wait for data.
  const TimeSource& time() const { return time_; }
  // The fault engine; its layers read QUARVELIX_SEED when it is made.
  const ChaosEngine& engine() { return made_or(engine_, &Process::make_engine); }
  // Waits, loss runs and held data of the process's calls.
  CallRuntime& runtime() { return made_or(runtime_, &Process::make_runtime); }
  // What each epoll instance the program controls watches.
  EpollWatches& epoll_watches() { return made_or(epoll_watches_, &Process::make_epoll_watches); }
  // The decision log, built from the environment at the first decision (a record file is
  // opened then).
  RecordReplaySession& decision_log() {
    return made_or(decision_log_, &Process::make_decision_log);
  }
  // True when decisions are only evaluated: the process neither records nor replays them
  // and no test watches the evaluations.
  bool decisions_only_evaluated();
  AdvancedMetrics& advanced_metrics() {
    return made_or(advanced_metrics_, &Process::make_advanced_metrics);
  }
  // TLS server names by descriptor, and host names learnt from lookups.
  ObservedSniByFd& server_names() { return made_or(server_names_, &Process::make_server_names); }
  ObservedHostnames& host_names() { return made_or(host_names_, &Process::make_host_names); }
  // What each descriptor is and who its peer is.
  PeerCache& peer_cache() { return made_or(peer_cache_, &Process::make_peer_cache); }
  // The TLS library's objects: their descriptors and server names.
  TlsObjects& tls_objects() { return made_or(tls_objects_, &Process::make_tls_objects); }

  // The 888-byte engine snapshot record of the engine (made if need be) and the reload
  // counters.
  QuarvelixMetricsSnapshot metrics_snapshot();
  // Zeroes the engine's stage counters, the two reload counters and then the advanced
  // metrics.
  void reset_metrics();

  // The child of a fork has only the thread that forked: every lock another thread held
  // at the fork stays held for ever, what it was changing may be torn, and per-thread
  // caches describe the parent's thread. The preload frame's one fork handler, registered
  // at its start-up (never at load), calls this first, while the child has that one
  // thread. In this order (no step uses what a later step renews):
  //   1. the fork generation moves on: the cached thread id and the operating-system-
  //      seeded generators compare it at every use and refill, and forked_child() turns
  //      true;
  //   2. the region's attachment: its lock, its attempt spacing and the process id of the
  //      default region name; this process's identity and entry in the process table; which
  //      binding table it uses (bindings);
  //   3. the parts, dropped (and taken out of the descriptor table) and made anew at
  //      their next use: engine, runtime, epoll watches, decision log (a child of a
  //      process whose log had started never writes to it: its file is closed here, and
  //      the child's own log neither records nor replays), advanced metrics, observed
  //      names, peer cache, TLS objects. Kept: the time source and the region's
  //      bindings, which hold nothing of their own; the binding changes a forked child
  //      made (bindings), lock-free, so that a grandchild starts from its
  //      parent's; and the reload counters (lib), sharded atomics that go on counting.
  // The frame's own state (its process id) follows once this returns.
  void renew_after_fork();

 private:
  // The descriptor table's slots: a number's parts forget in this order.
  enum Slot : size_t {
    kEngineSlot,
    kRuntimeSlot,
    kEpollWatchesSlot,
    kPeerCacheSlot,
    kTlsObjectsSlot,
    kBindingsSlot,
    kServerNamesSlot,
    kHostNamesSlot,
  };
  static_assert(kHostNamesSlot < DescriptorTable::kSlots);

  // A part made by `make`, which joins the descriptor table in `slot` before anyone can
  // use it.
  template <typename T, typename Make>
  T& made_in_table(ProcessWide<T>& part, Slot slot, Make make);
  template <typename T>
  T& made_or(ProcessWide<T>& part, T& (Process::*make)()) {
    if (T* made = part.if_made()) return *made;
    return (this->*make)();
  }
  // Out of line: each makes its part once, with the parts it refers to.
  ChaosEngine& make_engine();
  CallRuntime& make_runtime();
  EpollWatches& make_epoll_watches();
  RecordReplaySession& make_decision_log();
  AdvancedMetrics& make_advanced_metrics();
  ObservedSniByFd& make_server_names();
  ObservedHostnames& make_host_names();
  PeerCache& make_peer_cache();
  TlsObjects& make_tls_objects();

  RealTimeSource time_;
  RegionBindings bindings_;
  DescriptorTable descriptors_;
  ProcessWide<ChaosEngine> engine_;
  ProcessWide<CallRuntime> runtime_;
  ProcessWide<EpollWatches> epoll_watches_;
  ProcessWide<RecordReplaySession> decision_log_;
  // Set in a child made by fork after its parent had started its log.
  std::atomic<bool> log_of_parent_{false};
  // The log's mode once it is built (it never changes): 0 not known yet, else the mode
  // plus one. Asked by every call whose policy injects nothing, so one load.
  std::atomic<uint8_t> known_mode_{0};
  ProcessWide<AdvancedMetrics> advanced_metrics_;
  ProcessWide<ObservedSniByFd> server_names_;
  ProcessWide<ObservedHostnames> host_names_;
  ProcessWide<PeerCache> peer_cache_;
  ProcessWide<TlsObjects> tls_objects_;
};

// PROCESS: the one process object, constant-initialised and never destroyed.
extern constinit Process PROCESS;
inline Process& process() { return PROCESS; }

// The same snapshot and reset of the process's metrics, under the names the exports use.
QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot();
void reset_global_fault_osi_metrics();

}  // namespace quarvelix
