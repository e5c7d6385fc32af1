// R5 transport faults (the README's "resets", "refusals", "timeouts"): a reset once a
// descriptor has carried a byte total, random connection errors, and connect and receive
// timeouts. Keeps the per-descriptor totals.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/descriptor_slots.h"
#include "layer.h"
#include "socket_runtime.h"

namespace quarvelix {

class R5TransportFaults final : public DrawingLayer {
 public:
  explicit R5TransportFaults(std::optional<uint64_t> generator_seed = seed_from_environment())
      : DrawingLayer(kTransportFaultsStream, generator_seed) {}

  LayerStage stage() const override { return LayerStage::TransportFaults; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R5_TransportFaults"; }

  // Adds n (saturating) to the descriptor's total; nothing for fd < 0 or n == 0.
  void record_stream_bytes(int32_t fd, uint64_t n) const;
  // Forgets the descriptor's total; a reused number starts again from 0.
  void clear_fd_state(int32_t fd) const;

 private:
  uint64_t bytes_of(int32_t fd) const;

  // Bytes sent and received so far per descriptor, both directions together: lock-free
  // for descriptors up to 131,071 (every stream call adds to them), a map beyond.
  mutable DescriptorSlots<CacheLinePadded<std::atomic<uint64_t>>> bytes_by_fd_;
  // Guards large_bytes_by_fd_, held for one lookup, update or removal.
  mutable pthread_mutex_t bytes_lock_ = PTHREAD_MUTEX_INITIALIZER;
  mutable std::unordered_map<int32_t, uint64_t> large_bytes_by_fd_;
};

}  // namespace quarvelix
