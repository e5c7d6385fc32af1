// Scoped holding of the library's locks.
#pragma once

#include <pthread.h>

namespace quarvelix {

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

}  // namespace quarvelix
