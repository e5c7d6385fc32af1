// Keeping the caller's errno across the library's own work.
#pragma once

#include <cerrno>

namespace quarvelix {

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

}  // namespace quarvelix
