// Jitter: a draw reduced to 0..jitter_ns inclusive.
#include "r4_timing_variation.h"

namespace quarvelix {

bool R4TimingVariation::applies_to(const LayerContext& ctx) const {
  return ctx.operation != OperationKind::DnsLookup;
}

LayerDecision R4TimingVariation::process(const LayerContext& ctx) const {
  const uint64_t jitter = ctx.config.jitter_ns;
  if (jitter == 0) return Continue{};
  const uint64_t r = random_.draw(ctx.config.seed);
  // jitter + 1 would wrap at the largest value; every 32-bit draw is below it anyway.
  if (jitter == UINT64_MAX) return DelayNs{r};
  return DelayNs{r % (jitter + 1)};
}

}  // namespace quarvelix
