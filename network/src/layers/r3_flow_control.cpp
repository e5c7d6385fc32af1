// Token-bucket bandwidth limit. The capacity is not stored: it is two seconds' worth of
// bits at the calling configuration's rate, recomputed per call.
#include "r3_flow_control.h"

#include <cmath>

namespace quarvelix {
namespace {

// The bucket's arithmetic is defined in IEEE doubles. The x87 unit of a plain i386 build
// keeps intermediates in 80-bit registers, which moves truncated results by a nanosecond
// or a bit; rounding each step through memory keeps both builds alike.
double in_double(double value) {
#if defined(__i386__) && !defined(__SSE2_MATH__)
  volatile double stored = value;
  return stored;
#else
  return value;
#endif
}

double to_double(uint64_t value) { return in_double(static_cast<double>(value)); }

// Truncates towards zero; below 0 (and NaN) gives 0, beyond the range the largest value.
uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

bool R3FlowControl::applies_to(const LayerContext& ctx) const {
  return ctx.operation == OperationKind::StreamUplink ||
         ctx.operation == OperationKind::StreamDownlink;
}

LayerDecision R3FlowControl::process(const LayerContext& ctx) const {
  const uint64_t rate = ctx.config.bandwidth_bps;
  if (rate == 0) return Continue{};
  const uint64_t needed = ctx.bytes > UINT64_MAX / 8 ? UINT64_MAX : ctx.bytes * 8;
  refill(ctx.now_ns, rate);

  uint64_t tokens = tokens_.load(std::memory_order_relaxed);
  while (tokens >= needed) {
    if (tokens_.compare_exchange_weak(tokens, tokens - needed, std::memory_order_relaxed)) {
      return Continue{};
    }
  }
  // A delayed call takes nothing from the bucket.
  const double seconds = in_double(to_double(needed - tokens) / to_double(rate));
  const uint64_t delay = saturating_u64(in_double(seconds * 1e9));
  if (delay == 0) return Continue{};
  return DelayNs{delay};
}

void R3FlowControl::refill(uint64_t now_ns, uint64_t rate) const {
  MutexGuard hold(refill_lock_);
  if (now_ns <= last_refill_ns_) return;  // no time has passed (or the clock failed)
  const uint64_t elapsed_ns = now_ns - last_refill_ns_;
  const double fraction = in_double(to_double(elapsed_ns % 1'000'000'000) / 1e9);
  const double elapsed = in_double(to_double(elapsed_ns / 1'000'000'000) + fraction);
  last_refill_ns_ = now_ns;
  const double capacity = in_double(2.0 * to_double(rate));
  const double added = in_double(elapsed * to_double(rate));
  // Takers subtract without this lock, so the refill is a compare-and-swap too: a take
  // landing between our read and our write is never overwritten.
  uint64_t tokens = tokens_.load(std::memory_order_relaxed);
  uint64_t refilled;
  do {
    const double filled = in_double(to_double(tokens) + added);
    refilled = saturating_u64(std::fmin(capacity, filled));
  } while (!tokens_.compare_exchange_weak(tokens, refilled, std::memory_order_relaxed));
}

}  // namespace quarvelix
