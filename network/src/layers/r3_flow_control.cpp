// Token-bucket bandwidth limit. The capacity is not stored: it is two seconds' worth of
// bits at the calling configuration's rate, recomputed per call.
#include "r3_flow_control.h"

#include <cmath>

namespace quarvelix {
namespace {

constexpr double kNanosPerSecond = 1e9;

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

// Truncates towards zero, saturating at both ends of the signed range.
int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

double capacity_of(uint64_t rate) { return in_double(2.0 * to_double(rate)); }

}  // namespace

bool R3FlowControl::applies_to(const LayerContext& ctx) const {
  return ctx.operation == OperationKind::StreamUplink ||
         ctx.operation == OperationKind::StreamDownlink;
}

LayerDecision R3FlowControl::process(const LayerContext& ctx) const {
  const uint64_t rate = ctx.config.bandwidth_bps;
  if (rate == 0) return Continue{};
  const uint64_t bytes = ctx.flow_charge != nullptr ? ctx.flow_charge->expected_bytes : ctx.bytes;
  const uint64_t needed = bytes > UINT64_MAX / 8 ? UINT64_MAX : bytes * 8;
  refill(ctx.now_ns, rate);
  if (needed == 0) return Continue{};

  // The call takes its bits whether or not they are there; what is missing is the time
  // the call waits, and the debt that later calls wait for.
  const double take = to_double(needed);
  int64_t tokens = tokens_.load(std::memory_order_relaxed);
  int64_t taken;
  do {
    taken = saturating_i64(in_double(static_cast<double>(tokens) - take));
  } while (!tokens_.compare_exchange_weak(tokens, taken, std::memory_order_relaxed));
  if (ctx.flow_charge != nullptr) {
    ctx.flow_charge->charged_bits = needed;
    ctx.flow_charge->rate = rate;
  }
  if (tokens >= 0 && static_cast<uint64_t>(tokens) >= needed) return Continue{};
  const double deficit = in_double(take - static_cast<double>(tokens));
  const double seconds = in_double(deficit / to_double(rate));
  const uint64_t delay = saturating_u64(in_double(seconds * kNanosPerSecond));
  if (delay == 0) return Continue{};
  return DelayNs{delay};
}

void R3FlowControl::settle(const FlowCharge& charge, uint64_t moved_bytes) const {
  if (charge.charged_bits == 0 || charge.rate == 0) return;
  const uint64_t moved = moved_bytes > UINT64_MAX / 8 ? UINT64_MAX : moved_bytes * 8;
  if (moved == charge.charged_bits) return;
  if (moved < charge.charged_bits) {
    add_tokens(to_double(charge.charged_bits - moved), capacity_of(charge.rate));
  } else {
    add_tokens(-to_double(moved - charge.charged_bits), std::nullopt);
  }
}

void R3FlowControl::refill(uint64_t now_ns, uint64_t rate) const {
  MutexGuard hold(refill_lock_);
  if (now_ns <= last_refill_ns_) return;  // no time has passed (or the clock failed)
  const uint64_t elapsed_ns = now_ns - last_refill_ns_;
  const double fraction = in_double(to_double(elapsed_ns % 1'000'000'000) / kNanosPerSecond);
  const double elapsed = in_double(to_double(elapsed_ns / 1'000'000'000) + fraction);
  last_refill_ns_ = now_ns;
  const double earned = in_double(in_double(elapsed * to_double(rate)) + refill_fraction_);
  const double whole = std::floor(earned);
  refill_fraction_ = in_double(earned - whole);
  add_tokens(whole, capacity_of(rate));
}

void R3FlowControl::add_tokens(double delta, std::optional<double> capacity) const {
  // Takers subtract without the refill lock, so this is a compare-and-swap too: a take
  // landing between our read and our write is never overwritten.
  int64_t tokens = tokens_.load(std::memory_order_relaxed);
  int64_t updated;
  do {
    double filled = in_double(static_cast<double>(tokens) + delta);
    if (capacity) filled = std::fmin(*capacity, filled);
    updated = saturating_i64(filled);
  } while (!tokens_.compare_exchange_weak(tokens, updated, std::memory_order_relaxed));
}

}  // namespace quarvelix
