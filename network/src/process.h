// The process-wide parts of the library and their renewal in the child of a fork.
#pragma once

#include <quarvelix/quarvelix.h>

namespace quarvelix {

// ---- Fork ----
//
// The child of a fork has only the thread that forked: every lock another thread held at
// the fork stays held for ever, what it was changing may be torn, and per-thread caches
// describe the parent's thread. One child handler, registered once by the preload frame's
// start-up (never at load), renews all of it while the child has that one thread, in this
// order (no step uses what a later step renews):
//   1. the fork generation moves on: the cached thread id and the operating-system-seeded
//      generators compare it at every use and refill, and forked_child() turns true;
//   2. the attachment: its lock, its attempt spacing and the process id of the default
//      region name (renew_attachment_after_fork);
//   3. the process-wide objects, dropped and made anew at their next use: engine, runtime,
//      decision log, advanced metrics, observations, peer cache;
//   4. the frame's own state (its process id, the TLS maps), after this function returns.
// Steps 1 to 3 are renew_process_state_after_fork; the frame's handler runs it first.
void renew_process_state_after_fork();

// The 888-byte engine snapshot record of the process's engine (built on first use) and
// reload counters.
QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot();
// Zeroes the process's engine stage counters, the two reload counters and then the
// advanced metrics.
void reset_global_fault_osi_metrics();

}  // namespace quarvelix
