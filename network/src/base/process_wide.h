// A process-wide object made by its first user, never destroyed, and renewed in the
// child of a fork.
#pragma once

#include <pthread.h>

#include <atomic>

#include "base/locks.h"

namespace quarvelix {

// Made by its first user, never destroyed (hooks run during process exit too), and
// renewed in a child made by fork, where the old one may be half-way through an update by
// a thread that did not come along (its locks held for ever). Constant-initialised, so it
// needs no load-time constructor.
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
  // The object when it has been made; null before.
  T* if_made() const { return instance_.load(std::memory_order_acquire); }
  bool made() const { return if_made() != nullptr; }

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

}  // namespace quarvelix
