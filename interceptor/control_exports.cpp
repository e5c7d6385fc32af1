// The exported control interface and the setpriority hook. None of these use the hook
// frame: they never start the library or attach the region.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <quarvelix/quarvelix.h>

#include "exports.h"
#include "frame.h"
#include "lib.h"
#include "observability.h"
#include "process.h"
#include "real_functions.h"
#include "setpriority_compat.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

// The text quarvelix_get_policy_name last handed to this thread: one buffer per thread, so
// a call on one thread never overwrites what another still reads. Trivial, so a thread's
// end has nothing to release; the default TLS model, since a host may load the library
// late (dlopen) and this is no hot path.
thread_local char POLICY_NAME[QUARVELIX_TEXT_FIELD_SIZE + 1];

const char* get_policy_name() noexcept {
  const auto name = get_current_policy_name();
  if (!name) return nullptr;
  const size_t size = std::min(name->size(), sizeof POLICY_NAME - 1);
  char* text = POLICY_NAME;
  std::memcpy(text, name->data(), size);
  text[size] = '\0';
  return text;
}

bool metrics_snapshot(QuarvelixMetricsSnapshot* out) noexcept {
  if (out == nullptr) return false;
  *out = global_fault_osi_metrics_snapshot();
  return true;
}

bool advanced_snapshot(QuarvelixAdvancedMetricsSnapshot* out) noexcept {
  if (out == nullptr) return false;
  *out = advanced_metrics_snapshot();
  return true;
}

void metrics_reset() noexcept { reset_global_fault_osi_metrics(); }

int setpriority_hook(__priority_which_t which, id_t who, int prio) noexcept {
  if (const auto result = handle_setpriority_compat(which, static_cast<int32_t>(who), prio)) {
    return *result;
  }
  const setpriority_fn real = find_real_setpriority();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(which, who, prio);
}

}  // namespace
}  // namespace quarvelix

extern "C" {

QX_EXPORT int setpriority(__priority_which_t which, id_t who, int prio) __THROW {
  return quarvelix::setpriority_hook(which, who, prio);
}

QX_EXPORT bool quarvelix_metrics_snapshot(QuarvelixMetricsSnapshot* out) {
  return quarvelix::metrics_snapshot(out);
}

QX_EXPORT bool quarvelix_advanced_metrics_snapshot(QuarvelixAdvancedMetricsSnapshot* out) {
  return quarvelix::advanced_snapshot(out);
}

QX_EXPORT void quarvelix_metrics_reset(void) { quarvelix::metrics_reset(); }

QX_EXPORT const char* quarvelix_get_policy_name(void) { return quarvelix::get_policy_name(); }

QX_EXPORT bool quarvelix_interceptor_is_active(void) { return true; }

}  // extern "C"
