// The supervisor's reach into a program process: copies of its descriptors (pidfd_getfd)
// and its memory (process_vm_readv, process_vm_writev). Both need ptrace's permission over
// the process, which a parent has over its child (under Yama's ptrace_scope 0 and 1).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarvelix::notify {

// A descriptor of the supervisor's own, closed when this ends.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// One program process (a thread group), reached by a pidfd, which stays valid when its
// process id is used again.
class ProgramAccess {
 public:
  // Nothing when the process is gone.
  static std::optional<ProgramAccess> open(pid_t process);

  int pidfd() const { return pidfd_.get(); }
  // A copy of the process's descriptor fd (the same open file): an empty one when fd is
  // not open or the process is gone. It must be closed soon: it keeps the file open.
  OwnedFd take(int fd) const;

 private:
  explicit ProgramAccess(OwnedFd pidfd) : pidfd_(std::move(pidfd)) {}
  OwnedFd pidfd_;
};

// The program's memory, read and written through the thread that made a call. Each is
// whole or fails: an address the program gave that is not mapped is its own fault, which
// the caller answers with EFAULT.
bool read_memory(pid_t thread, uint64_t address, void* into, size_t size);
bool write_memory(pid_t thread, uint64_t address, const void* from, size_t size);

// A program's I/O vector, read from its memory: at most `max_entries` entries (the kernel's
// IOV_MAX), each with the program's addresses.
std::optional<std::vector<iovec>> read_vector(pid_t thread, uint64_t address, uint64_t count);

// The bytes of a program's buffers, gathered, at most `limit` of them.
std::optional<std::vector<uint8_t>> gather(pid_t thread, std::span<const iovec> buffers,
                                           size_t limit);
// Scatters `bytes` over the program's buffers from their start; the count written, or
// nothing when a buffer could not be written.
std::optional<size_t> scatter(pid_t thread, std::span<const iovec> buffers,
                              std::span<const uint8_t> bytes);

}  // namespace quarvelix::notify
