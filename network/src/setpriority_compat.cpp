// The setpriority command channel.
#include "setpriority_compat.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <quarvelix/quarvelix.h>

#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

// A value beyond its field's bound would make the whole record invalid, and with it every
// fault of the thread: such a command is refused and the record left as it is.
bool arguments_accepted(int which, int32_t who, int32_t prio) {
  switch (which) {
    case QUARVELIX_SETPRIORITY_LATENCY_LOSS:
      return who >= 0 && prio >= 0 &&
             static_cast<uint64_t>(who) * 1'000'000 <= FieldBounds::latency_ns &&
             static_cast<uint64_t>(prio) <= FieldBounds::loss_ppm;
    case QUARVELIX_SETPRIORITY_BANDWIDTH:
      return prio >= 0 && static_cast<uint64_t>(prio) * 1024 <= FieldBounds::bandwidth_bps;
    default:  // QUARVELIX_SETPRIORITY_TIMEOUTS
      return who >= -1 && prio >= -1;
  }
}

}  // namespace

std::optional<int> handle_setpriority_compat(int which, int32_t who, int32_t prio) {
  if (which != QUARVELIX_SETPRIORITY_LATENCY_LOSS && which != QUARVELIX_SETPRIORITY_BANDWIDTH &&
      which != QUARVELIX_SETPRIORITY_TIMEOUTS) {
    return std::nullopt;
  }
  if (!arguments_accepted(which, who, prio)) {
    errno = EINVAL;
    return -1;
  }
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  switch (update_config_for_tid(tid, SetpriorityCommand{which, who, prio})) {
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
