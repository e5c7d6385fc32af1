// Memory probes: the kernel copies one byte of every page of the range, and says EFAULT
// where one is missing. Raw system calls, so that no hook of the library sees them.
#include "base/readable_memory.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/errno_keeper.h"

namespace quarvelix {
namespace {

constexpr size_t kBatch = 64;  // pages asked about per system call

size_t page_size() {
  static const size_t size = [] {
    const long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<size_t>(value) : size_t{4096};
  }();
  return size;
}

// The first byte of each page the range touches, kBatch at a time, through `copy`: it
// answers how many of the `count` one-byte pieces it could read.
template <typename Copy>
bool every_page(uintptr_t start, uintptr_t last, Copy copy) {
  const uintptr_t page = page_size();
  const uintptr_t last_page = last & ~(page - 1);
  uintptr_t at = start;
  for (;;) {
    iovec pieces[kBatch];
    size_t count = 0;
    bool done = false;
    while (count < kBatch && !done) {
      pieces[count++] = {reinterpret_cast<void*>(at), 1};
      const uintptr_t this_page = at & ~(page - 1);
      if (this_page == last_page) {
        done = true;
      } else {
        at = this_page + page;
      }
    }
    if (copy(pieces, count) != static_cast<long>(count)) return false;
    if (done) return true;
  }
}

// The kernel reads the pieces into a buffer of our own, as it would read another
// process's memory. Refused where process_vm_readv is not there (an emulator, a filter).
long copy_across(const iovec* pieces, size_t count, bool& unsupported) {
  char sink[kBatch];
  const iovec local{sink, count};
  const long copied = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1L,
                              pieces, static_cast<unsigned long>(count), 0L);
  if (copied < 0 && errno != EFAULT) unsupported = true;
  return copied;
}

// The same through a pipe of the probe's own: a write from a missing page fails.
long copy_through_pipe(int pipe_ends[2], const iovec* pieces, size_t count) {
  char sink[kBatch];
  for (size_t i = 0; i < count; ++i) {
    if (syscall(SYS_write, pipe_ends[1], pieces[i].iov_base, 1L) != 1) return static_cast<long>(i);
    if (syscall(SYS_read, pipe_ends[0], sink, 1L) != 1) return static_cast<long>(i);
  }
  return static_cast<long>(count);
}

}  // namespace

bool readable(const void* p, size_t length) noexcept {
  if (length == 0) return true;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t last = start + (length - 1);
  if (last < start) return false;  // wraps around the address space
  ErrnoKeeper keep_errno;
  // Once refused, always refused: later probes go through the pipe at once. A
  // process-wide fact, the same after fork.
  static std::atomic<bool> cross_copy_refused{false};
  if (!cross_copy_refused.load(std::memory_order_relaxed)) {
    bool unsupported = false;
    const bool answer = every_page(start, last, [&](const iovec* pieces, size_t count) {
      return unsupported ? 0L : copy_across(pieces, count, unsupported);
    });
    if (!unsupported) return answer;
    cross_copy_refused.store(true, std::memory_order_relaxed);
  }
  int pipe_ends[2];
  if (syscall(SYS_pipe2, pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const bool through_pipe = every_page(start, last, [&](const iovec* pieces, size_t count) {
    return copy_through_pipe(pipe_ends, pieces, count);
  });
  syscall(SYS_close, pipe_ends[0]);
  syscall(SYS_close, pipe_ends[1]);
  return through_pipe;
}

}  // namespace quarvelix
