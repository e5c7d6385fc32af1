// Token-bucket bandwidth limit. The capacity is not stored: it is the calling
// configuration's burst (two seconds by default) worth of bits at its rate, recomputed
// per call.
#include "r3_flow_control.h"

#include <algorithm>
#include <cmath>

#include "base/locks.h"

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

constexpr uint64_t kDefaultBurstNs = 2'000'000'000;
constexpr uint64_t kShortestBurstNs = 1'000'000;

// The bucket holds burst_ns worth of bits at `rate`: two seconds' worth for 0, never less
// than a millisecond's.
double capacity_of(uint64_t rate, uint64_t burst_ns) {
  if (burst_ns == 0) return in_double(2.0 * to_double(rate));
  const double seconds = in_double(to_double(std::max(burst_ns, kShortestBurstNs)) / kNanosPerSecond);
  return in_double(seconds * to_double(rate));
}

// A direction's own rate takes its own bucket; without one the call shares the
// process's. The engine has already put the direction's rate in bandwidth_bps.
RateBucket bucket_for(const LayerContext& ctx) {
  if (ctx.operation == OperationKind::StreamUplink && ctx.config.uplink_bandwidth_bps != 0) {
    return RateBucket::Uplink;
  }
  if (ctx.operation == OperationKind::StreamDownlink && ctx.config.downlink_bandwidth_bps != 0) {
    return RateBucket::Downlink;
  }
  return RateBucket::Shared;
}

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
  const uint64_t burst_ns = ctx.config.bandwidth_burst_ns;
  const RateBucket which = bucket_for(ctx);
  Bucket& bucket = bucket_of(which);
  bucket.refill(ctx.now_ns, capacity_of(rate, burst_ns), rate);
  if (needed == 0) return Continue{};

  // The call takes its bits whether or not they are there; what is missing is the time
  // the call waits, and the debt that later calls wait for.
  const double take = to_double(needed);
  int64_t tokens = bucket.tokens.load(std::memory_order_relaxed);
  int64_t taken;
  do {
    taken = saturating_i64(in_double(static_cast<double>(tokens) - take));
  } while (!bucket.tokens.compare_exchange_weak(tokens, taken, std::memory_order_relaxed));
  if (ctx.flow_charge != nullptr) {
    ctx.flow_charge->charged_bits = needed;
    ctx.flow_charge->bucket = which;
    ctx.flow_charge->rate = rate;
    ctx.flow_charge->burst_ns = burst_ns;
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
  Bucket& bucket = bucket_of(charge.bucket);
  if (moved < charge.charged_bits) {
    bucket.add_tokens(to_double(charge.charged_bits - moved),
                      capacity_of(charge.rate, charge.burst_ns));
  } else {
    bucket.add_tokens(-to_double(moved - charge.charged_bits), std::nullopt);
  }
}

void R3FlowControl::Bucket::refill(uint64_t now_ns, double capacity, uint64_t rate) {
  MutexGuard hold(refill_lock);
  if (now_ns <= last_refill_ns) return;  // no time has passed (or the clock failed)
  const uint64_t elapsed_ns = now_ns - last_refill_ns;
  const double fraction = in_double(to_double(elapsed_ns % 1'000'000'000) / kNanosPerSecond);
  const double elapsed = in_double(to_double(elapsed_ns / 1'000'000'000) + fraction);
  last_refill_ns = now_ns;
  const double earned = in_double(in_double(elapsed * to_double(rate)) + refill_fraction);
  const double whole = std::floor(earned);
  refill_fraction = in_double(earned - whole);
  add_tokens(whole, capacity);
}

void R3FlowControl::Bucket::add_tokens(double delta, std::optional<double> capacity) {
  // Takers subtract without the refill lock, so this is a compare-and-swap too: a take
  // landing between our read and our write is never overwritten.
  int64_t current = tokens.load(std::memory_order_relaxed);
  int64_t updated;
  do {
    double filled = in_double(static_cast<double>(current) + delta);
    if (capacity) filled = std::fmin(*capacity, filled);
    updated = saturating_i64(filled);
  } while (!tokens.compare_exchange_weak(current, updated, std::memory_order_relaxed));
}

}  // namespace quarvelix
