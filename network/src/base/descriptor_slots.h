// Lock-free per-descriptor storage: an entry per descriptor number, reached without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace quarvelix {

// A value alone on its cache line: per-descriptor state that every call writes, so that
// threads working on neighbouring descriptors do not take the line from each other.
template <typename T>
struct alignas(64) CacheLinePadded {
  T value{};
};

// Per-descriptor entries for descriptors 0..131,071, allocated a chunk at a time on
// first use and kept as long as the table, so an entry stays valid and reaching it takes
// no lock (the process-wide owners are never destroyed). Entries start value-initialised.
template <typename Entry>
class DescriptorSlots {
 public:
  static constexpr uint32_t kCapacity = 131072;
  static constexpr uint32_t kChunkEntries = 1024;

  DescriptorSlots() = default;
  ~DescriptorSlots() {
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
  }
  DescriptorSlots(const DescriptorSlots&) = delete;
  DescriptorSlots& operator=(const DescriptorSlots&) = delete;

  // The descriptor's entry; null for a number outside the range, or when `create` is
  // false and its chunk was never needed (or memory ran out).
  Entry* find(int fd, bool create) {
    if (fd < 0 || static_cast<uint32_t>(fd) >= kCapacity) return nullptr;
    std::atomic<Entry*>& chunk = chunks_[static_cast<uint32_t>(fd) / kChunkEntries];
    Entry* entries = chunk.load(std::memory_order_acquire);
    if (entries == nullptr) {
      if (!create) return nullptr;
      Entry* fresh = new (std::nothrow) Entry[kChunkEntries]();
      if (fresh == nullptr) return nullptr;
      if (chunk.compare_exchange_strong(entries, fresh, std::memory_order_acq_rel)) {
        entries = fresh;
      } else {
        delete[] fresh;  // another thread installed its chunk first
      }
    }
    return &entries[static_cast<uint32_t>(fd) % kChunkEntries];
  }

  // Calls visit(fd, entry) for every entry of first..last (inclusive) whose chunk exists.
  template <typename Visit>
  void for_each(unsigned first, unsigned last, Visit visit) {
    if (first > last || first >= kCapacity) return;
    if (last >= kCapacity) last = kCapacity - 1;
    for (unsigned fd = first; fd <= last;) {
      Entry* entries = chunks_[fd / kChunkEntries].load(std::memory_order_acquire);
      if (entries == nullptr) {
        fd = (fd / kChunkEntries + 1) * kChunkEntries;
        continue;
      }
      visit(static_cast<int>(fd), entries[fd % kChunkEntries]);
      ++fd;
    }
  }

 private:
  std::atomic<Entry*> chunks_[kCapacity / kChunkEntries] = {};
};

}  // namespace quarvelix
