// The calling thread's id, cached per thread.
#include "base/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "base/fork_generation.h"

namespace quarvelix {

namespace {

// The fork generation tells a stale copy: the one thread of a forked child has a new id,
// while its thread-local copy of the old one came along with the memory.
struct CachedTid {
  uint32_t tid = 0;  // 0: not read yet (no thread has id 0)
  uint32_t generation = 0;
};
thread_local CachedTid CACHED_TID __attribute__((tls_model("initial-exec")));

}  // namespace

// A system call costs as much as a small send, so the id is asked once per thread.
[[gnu::hot]]
uint32_t current_tid() {
  const uint32_t generation = fork_generation();
  CachedTid& cached = CACHED_TID;
  if (cached.tid == 0 || cached.generation != generation) {
    cached.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    cached.generation = generation;
  }
  return cached.tid;
}

}  // namespace quarvelix
