// Types and process-wide accessors shared by the core's modules.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <quarvelix/quarvelix.h>

#include "shm_contract.h"
#include "socket_runtime.h"

namespace quarvelix {

// ---- Small shared helpers ------------------------------------------------------------

// The functions on the path of every data call are marked [[gnu::hot]]: the compiler
// places them together, so a call that passes through touches few pages of code.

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


// A process-wide object: made by its first user, never destroyed (hooks run during
// process exit too), and renewed in a child made by fork, where the old one may be
// half-way through an update by a thread that did not come along (its locks held for
// ever). Constant-initialised, so it needs no load-time constructor.
template <typename T>
class ProcessWide {
 public:
  constexpr ProcessWide() = default;
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  // The object, made by make() (a new T) when there is none yet; racing first users
  // wait for the one that makes it.
  template <typename Make>
  T& get(Make make) {
    if (T* made = instance_.load(std::memory_order_acquire)) return *made;
    MutexGuard hold(create_lock_);
    T* made = instance_.load(std::memory_order_relaxed);
    if (made == nullptr) {
      made = make();
      instance_.store(made, std::memory_order_release);
    }
    return *made;
  }
  T& get() {
    return get([] { return new T(); });
  }
  bool made() const { return instance_.load(std::memory_order_acquire) != nullptr; }

  // For the child of a fork only, while it has one thread: the old object is left as it
  // is (not freed: its state may be torn) and the next use makes a new one.
  void renew_after_fork() {
    pthread_mutex_init(&create_lock_, nullptr);
    instance_.store(nullptr, std::memory_order_relaxed);
  }

 private:
  std::atomic<T*> instance_{nullptr};
  // Guards making the object; held only while the first user makes it.
  pthread_mutex_t create_lock_ = PTHREAD_MUTEX_INITIALIZER;
};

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

// How many forks lie between this process and the one whose start-up registered the
// handler: 0 there. Per-thread caches keep the value they were filled under. Written only
// by the child handler; inline, since every resolved call reads it.
inline constinit std::atomic<uint32_t> FORK_GENERATION{0};
inline uint32_t fork_generation() { return FORK_GENERATION.load(std::memory_order_relaxed); }

// True in a process made by fork from one where the library had started, from the
// fork on: such a child reads the shared region but keeps its own descriptor bindings.
bool forked_child();

// Steps 1 to 3 above. Only for the fork's child handler, while the child has one thread.
void renew_process_state_after_fork();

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

// The same for a callable that takes arguments: FunctionRef<ssize_t(const IoView&)>.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function reference
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* target, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(target))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  void* target_;
  R (*call_)(void*, Args...);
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

// The configuration as it applies at monotonic time now_ns under its schedule: unchanged
// without a schedule, without faults before its start and in an off phase, and during a
// ramp with every fault grown from none to full strength.
Config runtime_filtered(const Config& config, uint64_t now_ns);

// True when the first `bits` bits of a and b agree; 0 bits always agree. More than 128
// bits compare 128.
bool prefix_match(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b, uint32_t bits);

// This thread's shard of the sharded counters: threads take shards in turn, so that a few
// threads never share one.
size_t counter_shard() noexcept;
inline constexpr size_t kCounterShards = 16;

// Counters that threads add to without sharing a cache line with other threads (most of
// the time: shards are taken in turn and a 17th thread shares the first one's); a read
// sums the shards. Reads and resets are not atomic with respect to concurrent adds.
template <size_t N>
class ShardedCounters {
 public:
  void add(size_t counter, uint64_t n = 1) noexcept {
    shards_[counter_shard()].values[counter].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t sum(size_t counter) const noexcept {
    uint64_t total = 0;
    for (const Shard& shard : shards_) total += shard.values[counter].load(std::memory_order_relaxed);
    return total;
  }
  void reset() noexcept {
    for (Shard& shard : shards_) {
      for (auto& value : shard.values) value.store(0, std::memory_order_relaxed);
    }
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, N> values{};
  };
  std::array<Shard, kCounterShards> shards_{};
};

// One sharded counter, with the operations of the atomic it replaces.
class ShardedCounter {
 public:
  void fetch_add(uint64_t n, std::memory_order = std::memory_order_relaxed) noexcept { counters_.add(0, n); }
  ShardedCounter& operator+=(uint64_t n) noexcept {
    counters_.add(0, n);
    return *this;
  }
  uint64_t load(std::memory_order = std::memory_order_relaxed) const noexcept { return counters_.sum(0); }
  // The counter reads `value` afterwards, when nothing adds meanwhile.
  void store(uint64_t value, std::memory_order = std::memory_order_relaxed) noexcept {
    counters_.reset();
    counters_.add(0, value);
  }

 private:
  ShardedCounters<1> counters_;
};

// RELOAD_APPLIED_TOTAL: calls whose configuration came through a selected target rule.
// RELOAD_RETRY_TOTAL: record and rule set read again because they did not belong together.
// Created on first use, never destroyed.
ShardedCounter& reload_applied_total();
ShardedCounter& reload_retry_total();

// The 888-byte engine snapshot record: the global engine's stage rows (the engine is built
// on first use), then the two reload counters.
QuarvelixMetricsSnapshot global_fault_osi_metrics_snapshot();
// Zeroes the global engine's stage counters, the two reload counters and then the
// advanced metrics.
void reset_global_fault_osi_metrics();

}  // namespace quarvelix
