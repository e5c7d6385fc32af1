// The setpriority command channel.
#include "setpriority_compat.h"

#include <quarvelix/quarvelix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "process_entries.h"
#include "shm_contract.h"

namespace quarvelix {
namespace {

// setpriority(250, ms, loss_ppm): the latency in milliseconds and the loss.
bool latency_loss_accepted(int32_t who, int32_t prio) {
  // The signs are tested first because the casts would turn a negative value into a huge one. The
  // bound is inclusive and in nanoseconds, so a `who` of 60000 gives 60,000,000,000 and passes
  // while 60001 is refused.
  return who >= 0 && prio >= 0 &&
         static_cast<uint64_t>(who) * 1'000'000 <= FieldBounds::latency_ns &&
         static_cast<uint64_t>(prio) <= FieldBounds::loss_ppm;
}
RecordWrites latency_loss_writes(int32_t who, int32_t prio) {
  RecordWrites writes;
  // The widening comes before the multiplication: 3000 ms is 3,000,000,000 ns, which no longer
  // fits in 32 bits.
  writes.add(offsetof(QuarvelixConfig, latency_ns),
             static_cast<uint64_t>(int64_t{who} * 1'000'000));
  writes.add(offsetof(QuarvelixConfig, loss_ppm), static_cast<uint64_t>(int64_t{prio}));
  return writes;
}

// setpriority(251, 0, kibit_per_s): the bandwidth in units of 1,024 bits per second.
bool bandwidth_accepted(int32_t, int32_t prio) {
  // The largest accepted value is 97,656,250, since 97,656,250 * 1024 is exactly the bound of
  // 100,000,000,000.
  return prio >= 0 && static_cast<uint64_t>(prio) * 1024 <= FieldBounds::bandwidth_bps;
}
RecordWrites bandwidth_writes(int32_t, int32_t prio) {
  RecordWrites writes;
  writes.add(offsetof(QuarvelixConfig, bandwidth_bps),
             static_cast<uint64_t>(int64_t{prio} * 1024));
  return writes;
}

// setpriority(252, connect_ms, recv_ms): the two time-outs; -1 leaves one as it is.
bool timeouts_accepted(int32_t who, int32_t prio) { return who >= -1 && prio >= -1; }
RecordWrites timeouts_writes(int32_t who, int32_t prio) {
  RecordWrites writes;
  // With -1 for both arguments the list stays empty, yet the update still runs and can copy the
  // default policy into a slot that has no record of its own.
  if (who != -1) {
    writes.add(offsetof(QuarvelixConfig, connect_timeout_ms), static_cast<uint64_t>(int64_t{who}));
  }
  if (prio != -1) {
    writes.add(offsetof(QuarvelixConfig, recv_timeout_ms), static_cast<uint64_t>(int64_t{prio}));
  }
  return writes;
}

constexpr SetpriorityCommand kCommands[] = {
    {QUARVELIX_SETPRIORITY_LATENCY_LOSS, latency_loss_accepted, latency_loss_writes},
    {QUARVELIX_SETPRIORITY_BANDWIDTH, bandwidth_accepted, bandwidth_writes},
    {QUARVELIX_SETPRIORITY_TIMEOUTS, timeouts_accepted, timeouts_writes},
};

}  // namespace

// The result points into the constant table, so it stays valid for the life of the process and
// nobody frees it.
const SetpriorityCommand* find_setpriority_command(int which) {
  for (const SetpriorityCommand& command : kCommands) {
    if (command.which == which) return &command;
  }
  return nullptr;
}

std::optional<int> handle_setpriority_compat(int which, int32_t who, int32_t prio) {
  const SetpriorityCommand* command = find_setpriority_command(which);
  if (command == nullptr) return std::nullopt;
  // This must come before the writes are built: those functions convert their arguments unchecked,
  // relying on the ranges tested here.
  if (!command->accepted(who, prio)) {
    errno = EINVAL;
    return -1;
  }
  // The kernel's thread id rather than the process id, since it selects the slot whose record is
  // changed. A start time of 0 would leave that slot's extension record unstamped.
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  switch (update_config_for_tid(tid, command->writes(who, prio), current_thread_start_time())) {
    case CommandOutcome::kApplied:
      return 0;
    case CommandOutcome::kNoRegion:
      errno = EIO;
      return -1;
    case CommandOutcome::kNoRoom:
      errno = ENOSPC;
      return -1;
  }
  return 0;
}

}  // namespace quarvelix
