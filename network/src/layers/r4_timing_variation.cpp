// Jitter: a draw reduced to 0..jitter_ns inclusive, or a delay drawn around the latency
// from a queueing discipline's distribution, optionally correlated with the descriptor's
// previous delay.
#include "r4_timing_variation.h"

#include <algorithm>
#include <cmath>

#include "base/locks.h"

namespace quarvelix {
namespace {

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kSqrt2Pi = 2.50662827463100050242;

// The distribution tables of queueing disciplines hold values of at most four spreads
// either way (16-bit entries, 8192 to the spread); the distributions here keep that
// limit, which also keeps the Pareto tail's moments finite.
constexpr double kMostSpreads = 4.0;

// A 32-bit draw as a probability strictly between 0 and 1.
double open_unit(uint32_t draw) { return (static_cast<double>(draw) + 0.5) / kTwoTo32; }

// The standard normal distribution function.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / kSqrt2); }

// The standard normal quantile: Acklam's rational approximation (relative error below
// 1.2e-9), then one Halley step against the distribution function.
double normal_quantile(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  double x;
  if (p < kLow) {
    x = tail(std::sqrt(-2.0 * std::log(p)));
  } else if (p > 1.0 - kLow) {
    x = -tail(std::sqrt(-2.0 * std::log1p(-p)));
  } else {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  const double e = normal_cdf(x) - p;
  const double u = e * kSqrt2Pi * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

// The Pareto distribution of queueing disciplines at probability p, in spreads: shape 3,
// shifted and scaled as their table is ((x - 1.5) * 4/3 for x = (1 - p)^(-1/3)), so it
// starts at -2/3 and has its heavy tail upwards.
double pareto_spreads(double p) {
  const double x = std::pow(1.0 - p, -1.0 / 3.0);
  return std::min((x - 1.5) * 4.0 / 3.0, kMostSpreads);
}

double clamp_spreads(double value) { return std::clamp(value, -kMostSpreads, kMostSpreads); }

// The delay's offset from the latency in spreads, for the distribution's probability p
// and its standard normal value z (z is the normal quantile of p).
double spreads(uint64_t distribution, double p, double z) {
  switch (distribution) {
    case QUARVELIX_JITTER_NORMAL:
      return clamp_spreads(z);
    case QUARVELIX_JITTER_PARETO:
      return pareto_spreads(p);
    default:  // QUARVELIX_JITTER_PARETO_NORMAL: both at the same probability
      return clamp_spreads(0.25 * clamp_spreads(z) + 0.75 * pareto_spreads(p));
  }
}

// Truncated towards zero; below zero gives 0, beyond the range the largest value.
uint64_t whole_ns(double ns) {
  if (!(ns > 0.0)) return 0;
  if (ns >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(ns);
}

// latency + jitter * offset (in spreads) to the nearest nanosecond, never below zero.
uint64_t delay_around(uint64_t latency, uint64_t jitter, double offset) {
  return whole_ns(static_cast<double>(latency) + static_cast<double>(jitter) * offset + 0.5);
}

}  // namespace

bool R4TimingVariation::applies_to(const LayerContext& ctx) const {
  return ctx.operation != OperationKind::DnsLookup;
}

LayerDecision R4TimingVariation::process(const LayerContext& ctx) const {
  const Config& config = ctx.config;
  const uint64_t jitter = config.jitter_ns;
  if (jitter == 0) return Continue{};
  const uint64_t rho_ppm = std::min(config.jitter_correlation_ppm, kAlways);
  const bool around_latency = delay_drawn_around_latency(config);

  if (!around_latency && rho_ppm == 0) {
    if (jitter <= UINT32_MAX) return DelayNs{random_.draw(config.seed) % (jitter + 1)};
    // Beyond a 32-bit draw: two of them, so that long jitters reach their whole range.
    const uint64_t r = draw64(config.seed);
    return DelayNs{jitter == UINT64_MAX ? r : r % (jitter + 1)};
  }

  const double p_fresh = open_unit(random_.draw(config.seed));
  double z = normal_quantile(p_fresh);
  double p = p_fresh;
  if (rho_ppm != 0) {
    z = correlated(ctx.fd, z, static_cast<double>(rho_ppm) / static_cast<double>(kAlways));
    p = normal_cdf(z);
  }
  if (!around_latency) {
    // Uniform over 0..jitter, as without correlation.
    return DelayNs{std::min(jitter, whole_ns(p * (static_cast<double>(jitter) + 1.0)))};
  }
  return DelayNs{delay_around(config.latency_ns, jitter, spreads(config.jitter_distribution, p, z))};
}

uint64_t R4TimingVariation::draw64(uint64_t seed) const {
  const uint64_t high = random_.draw(seed);
  return high << 32 | random_.draw(seed);
}

double R4TimingVariation::correlated(int32_t fd, double fresh, double rho) const {
  MutexGuard hold(correlation_lock_);
  correlating_.store(true, std::memory_order_relaxed);
  double value = fresh;
  try {
    const auto [it, first] = last_normal_.try_emplace(fd, fresh);
    if (!first) {
      value = rho * it->second + std::sqrt(1.0 - rho * rho) * fresh;
      it->second = value;
    }
  } catch (...) {
    // Out of memory: this delay is drawn without its predecessor.
  }
  return value;
}

void R4TimingVariation::clear_fd_state(int32_t fd) const {
  if (!correlating_.load(std::memory_order_relaxed)) return;
  MutexGuard hold(correlation_lock_);
  last_normal_.erase(fd);
}

}  // namespace quarvelix
