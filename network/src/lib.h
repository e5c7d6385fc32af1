// Types and process-wide accessors shared by the core's modules.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include <quarvelix/quarvelix.h>

#include "shm_contract.h"
#include "socket_runtime.h"

namespace quarvelix {

// ---- Small shared helpers ------------------------------------------------------------

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// Holds a pthread mutex for one scope. The library's locks are pthread mutexes because
// they initialise statically and are never torn down.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexGuard() { pthread_mutex_unlock(&mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// Restores errno at the end of a scope: the hooks report the real call's errno, never
// one left by the library's own bookkeeping.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};


// A borrowed callable, for the lifetime of one call: cheaper than std::function and never
// allocating.
template <typename R>
class FunctionRef {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function reference
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* target) -> R { return (*static_cast<std::remove_reference_t<F>*>(target))(); }) {}
  R operator()() const { return call_(target_); }

 private:
  void* target_;
  R (*call_)(void*);
};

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

// The configuration as it applies at monotonic time now_ns under its schedule: unchanged
// before the start or without a schedule, scaled during a ramp, fault fields cleared in
// an off phase. The endpoint is accepted for callers' symmetry and not used.
Config runtime_filtered(const Config& config, const std::optional<Endpoint>& endpoint,
                        uint64_t now_ns);

// True when the first `bits` bits of a and b agree; 0 bits always agree. More than 128
// bits compare 128.
bool prefix_match(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b, uint32_t bits);

// RELOAD_APPLIED_TOTAL: calls whose configuration came through a selected target rule.
// RELOAD_RETRY_TOTAL: record and rule set read again because they did not belong together.
// Created on first use, never destroyed.
std::atomic<uint64_t>& reload_applied_total();
std::atomic<uint64_t>& reload_retry_total();

// The 888-byte engine snapshot record: the global engine's stage rows (the engine is built
// on first use), then the two reload counters.
QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot();
// Zeroes the global engine's stage counters, the two reload counters and then the
// advanced metrics.
void reset_global_fault_osi_metrics();

}  // namespace quarvelix
