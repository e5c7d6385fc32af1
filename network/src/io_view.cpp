// The bytes of a call: gathering, scattering and shortening views.
#include "io_view.h"

#include <limits.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace quarvelix {

// A null pointer keeps its size but counts as having no bytes, so contiguous() and copy_in()
// return before they touch it. The const is cast away only because iovec has no const base;
// copy_in() writes through it.
[[gnu::hot]]
IoView IoView::buffer(const void* data, size_t size) {
  IoView view;
  view.single_ = iovec{const_cast<void*>(data), size};
  view.count_ = 1;
  view.size_ = size;
  view.bytes_ = data != nullptr;
  return view;
}

std::optional<IoView> IoView::vector(const iovec* iov, int count) {
  if (count < 0 || count > IOV_MAX || (iov == nullptr && count > 0)) return std::nullopt;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    // Compared by subtraction because adding first could wrap; total never exceeds SSIZE_MAX, so
    // the difference cannot underflow.
    if (iov[i].iov_len > static_cast<size_t>(SSIZE_MAX) - total) return std::nullopt;
    total += iov[i].iov_len;
  }
  IoView view;
  view.vector_ = iov;
  view.count_ = count;
  view.size_ = total;
  view.bytes_ = true;
  return view;
}

std::optional<IoView> IoView::message(const msghdr& message) {
  // Must come before the cast: a length of 2^32 + 1 would narrow to a count of 1.
  if (message.msg_iovlen > static_cast<size_t>(IOV_MAX)) return std::nullopt;
  return vector(message.msg_iov, static_cast<int>(message.msg_iovlen));
}

IoView IoView::length_only(size_t size) {
  IoView view;
  view.size_ = size;
  return view;
}

std::span<const uint8_t> IoView::contiguous(std::vector<uint8_t>& scratch, size_t limit) const {
  if (!bytes_) return {};
  const size_t wanted = std::min(limit, size_);
  // Scratch stays untouched here; in the gathered case the span points into it and ends with its
  // next change.
  if (vector_ == nullptr) return {static_cast<const uint8_t*>(single_.iov_base), wanted};
  scratch.clear();
  scratch.reserve(wanted);
  for (int i = 0; i < count_ && scratch.size() < wanted; ++i) {
    const auto* base = static_cast<const uint8_t*>(vector_[i].iov_base);
    const size_t take = std::min(vector_[i].iov_len, wanted - scratch.size());
    scratch.insert(scratch.end(), base, base + take);
  }
  return {scratch.data(), scratch.size()};
}

size_t IoView::copy_in(std::span<const uint8_t> bytes) const {
  if (!bytes_) return 0;
  size_t copied = 0;
  const iovec* entries = iov();
  for (int i = 0; i < count_ && copied < bytes.size(); ++i) {
    const size_t take = std::min(entries[i].iov_len, bytes.size() - copied);
    // An empty entry may have a null base, which memcpy must not be given even for zero bytes.
    if (take != 0) std::memcpy(entries[i].iov_base, bytes.data() + copied, take);
    copied += take;
  }
  return copied;
}

IoView IoView::prefix(size_t n, std::vector<iovec>& storage) const {
  if (n >= size_) return *this;
  IoView shorter = *this;
  shorter.size_ = n;
  if (vector_ == nullptr) {
    shorter.single_.iov_len = n;
    return shorter;
  }
  storage.clear();
  // Entries of 5, 10 and 20 bytes with n = 8 become 5 and 3. The result points into storage, which
  // must outlive it unchanged.
  for (int i = 0; i < count_ && n != 0; ++i) {
    const size_t take = std::min(vector_[i].iov_len, n);
    storage.push_back(iovec{vector_[i].iov_base, take});
    n -= take;
  }
  shorter.vector_ = storage.data();
  shorter.count_ = static_cast<int>(storage.size());
  return shorter;
}

}  // namespace quarvelix
