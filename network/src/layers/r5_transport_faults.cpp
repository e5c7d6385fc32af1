// Transport-level failures.
#include "r5_transport_faults.h"

#include "base/descriptor_slots.h"
#include "base/locks.h"
#include "base/saturating.h"

namespace quarvelix {

bool R5TransportFaults::applies_to(const LayerContext& ctx) const {
  return ctx.operation != OperationKind::DnsLookup;
}

// A reset after a byte total and the time-outs have no strength to grow during a ramp:
// they fire with the ramp's chance (always outside one, without a draw).
LayerDecision R5TransportFaults::process(const LayerContext& ctx) const {
  const Config& config = ctx.config;
  const auto ramped_in = [&] { return random_.event_happens(config.ramp_ppm, config.seed); };
  if (ctx.operation != OperationKind::Connect && config.reset_after_bytes != 0 &&
      bytes_of(ctx.fd) >= config.reset_after_bytes && ramped_in()) {
    return ConnectionErrorKind{error_kind_or_reset(config.reset_error_kind)};
  }
  if (config.conn_error_kind != QUARVELIX_CONN_ERROR_NONE &&
      random_.event_happens(config.conn_error_ppm, config.seed)) {
    return ConnectionErrorKind{config.conn_error_kind};
  }
  if (ctx.operation == OperationKind::Connect && config.connect_timeout_ms != 0 && ramped_in()) {
    return TimeoutMs{config.connect_timeout_ms};
  }
  if (ctx.operation == OperationKind::StreamDownlink && config.recv_timeout_ms != 0 &&
      ramped_in()) {
    return TimeoutMs{config.recv_timeout_ms};
  }
  return Continue{};
}

namespace {

bool in_slots(int32_t fd) {
  return fd >= 0 && static_cast<uint32_t>(fd) < DescriptorSlots<int>::kCapacity;
}

}  // namespace

[[gnu::hot]]
void R5TransportFaults::record_stream_bytes(int32_t fd, uint64_t n) const {
  if (fd < 0 || n == 0) return;
  if (in_slots(fd)) {
    auto* entry = bytes_by_fd_.find(fd, true);
    if (entry == nullptr) return;
    std::atomic<uint64_t>* total = &entry->value;  // out of memory: the total is not kept
    // One add on every stream call; the total only wraps after 2^64 bytes, and then it
    // is put back at the largest value.
    const uint64_t before = total->fetch_add(n, std::memory_order_relaxed);
    if (before > UINT64_MAX - n) total->store(UINT64_MAX, std::memory_order_relaxed);
    return;
  }
  MutexGuard hold(bytes_lock_);
  uint64_t& total = large_bytes_by_fd_[fd];
  total = saturating_add(total, n);
}

void R5TransportFaults::clear_fd_state(int32_t fd) const {
  if (fd < 0) return;
  if (in_slots(fd)) {
    if (auto* entry = bytes_by_fd_.find(fd, false)) entry->value.store(0, std::memory_order_relaxed);
    return;
  }
  MutexGuard hold(bytes_lock_);
  large_bytes_by_fd_.erase(fd);
}

uint64_t R5TransportFaults::bytes_of(int32_t fd) const {
  if (in_slots(fd)) {
    const auto* entry = bytes_by_fd_.find(fd, false);
    return entry == nullptr ? 0 : entry->value.load(std::memory_order_relaxed);
  }
  MutexGuard hold(bytes_lock_);
  const auto it = large_bytes_by_fd_.find(fd);
  return it == large_bytes_by_fd_.end() ? 0 : it->second;
}

}  // namespace quarvelix
