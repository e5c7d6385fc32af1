// The bytes of one call as the kernel sees them: a buffer, an I/O vector, or only a
// length. A view over the caller's memory, copied only when asked.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarvelix {

// The bytes one call moves, as the kernel sees them: one buffer or an I/O vector, or only
// a length for data that never passes through the program (sendfile). A view: the
// caller's memory stays where it is, and nothing is copied unless asked for.
class IoView {
 public:
  IoView() = default;
  static IoView buffer(const void* data, size_t size);
  // Nothing when the kernel would refuse the vector without reading it (a count outside
  // 0..IOV_MAX, a null array with entries, a total beyond SSIZE_MAX): such a call is
  // passed on as it is.
  static std::optional<IoView> vector(const iovec* iov, int count);
  // A message's I/O vector, as vector() takes it.
  static std::optional<IoView> message(const msghdr& message);
  static IoView length_only(size_t size);

  size_t size() const { return size_; }
  // False for a length-only view and for a null buffer: no bytes to read or rewrite.
  bool has_bytes() const { return bytes_; }
  const iovec* iov() const { return vector_ != nullptr ? vector_ : &single_; }
  int count() const { return count_; }

  // The first `limit` bytes (all by default) as one span: in place for a single buffer,
  // gathered into `scratch` otherwise. Empty without bytes.
  std::span<const uint8_t> contiguous(std::vector<uint8_t>& scratch, size_t limit = SIZE_MAX) const;
  // Copies `bytes` into the view's buffers from their start, as far as they reach; the
  // count copied.
  size_t copy_in(std::span<const uint8_t> bytes) const;
  // The first n bytes; `storage` holds the shortened vector when one is needed.
  IoView prefix(size_t n, std::vector<iovec>& storage) const;

 private:
  iovec single_{};
  const iovec* vector_ = nullptr;  // null: the one buffer in single_
  int count_ = 0;
  size_t size_ = 0;
  bool bytes_ = false;
};

}  // namespace quarvelix
