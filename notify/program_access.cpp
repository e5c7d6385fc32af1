// pidfds and the program's memory.
#include "program_access.h"

#include <errno.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace quarvelix::notify {

// Copies descriptors and bytes between a program process and the supervisor. A pidfd opened once
// serves each later descriptor copy, and an OwnedFd closes what it holds exactly once, since a
// move empties its source. The vector functions build on the plain memory ones: read_vector
// fetches the program's iovec array, whose entries gather and scatter then walk in order, so one
// failed transfer fails the whole call.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

std::optional<ProgramAccess> ProgramAccess::open(pid_t process) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
  if (fd < 0) return std::nullopt;
  return ProgramAccess(OwnedFd(fd));
}

OwnedFd ProgramAccess::take(int fd) const {
  // A failed syscall returns -1, which OwnedFd holds as empty and does not close.
  return OwnedFd(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd_.get(), fd, 0)));
}

bool read_memory(pid_t thread, uint64_t address, void* into, size_t size) {
  if (size == 0) return true;
  const iovec local{into, size};
  const iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  // A transfer that stops partway returns a short count, which counts as failure here, though
  // `into` may already be partly filled.
  return process_vm_readv(thread, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool write_memory(pid_t thread, uint64_t address, const void* from, size_t size) {
  if (size == 0) return true;
  const iovec local{const_cast<void*>(from), size};
  const iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  return process_vm_writev(thread, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

std::optional<std::vector<iovec>> read_vector(pid_t thread, uint64_t address, uint64_t count) {
  // Checked before the allocation, because the program chooses count.
  if (count > IOV_MAX) return std::nullopt;
  std::vector<iovec> entries(count);
  if (!read_memory(thread, address, entries.data(), count * sizeof(iovec))) return std::nullopt;
  return entries;
}

std::optional<std::vector<uint8_t>> gather(pid_t thread, std::span<const iovec> buffers,
                                           size_t limit) {
  std::vector<uint8_t> bytes;
  for (const iovec& buffer : buffers) {
    // The size never passes limit, so the subtraction cannot wrap: buffers of 10 and 20 bytes with
    // limit 16 give 10, then 6.
    const size_t take = std::min(buffer.iov_len, limit - bytes.size());
    if (take == 0) continue;
    const size_t at = bytes.size();
    bytes.resize(at + take);
    if (!read_memory(thread, reinterpret_cast<uint64_t>(buffer.iov_base), bytes.data() + at,
                     take)) {
      return std::nullopt;
    }
    if (bytes.size() == limit) break;
  }
  return bytes;
}

std::optional<size_t> scatter(pid_t thread, std::span<const iovec> buffers,
                              std::span<const uint8_t> bytes) {
  size_t written = 0;
  for (const iovec& buffer : buffers) {
    const size_t take = std::min(buffer.iov_len, bytes.size() - written);
    if (take == 0) continue;
    if (!write_memory(thread, reinterpret_cast<uint64_t>(buffer.iov_base), bytes.data() + written,
                      take)) {
      // Buffers filled before this one keep their new bytes.
      return std::nullopt;
    }
    written += take;
    if (written == bytes.size()) break;
  }
  return written;
}

}  // namespace quarvelix::notify
