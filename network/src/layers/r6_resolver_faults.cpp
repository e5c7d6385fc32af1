// Name-lookup faults: a lookup is failed or delayed, never both; the timeout wins.
#include "r6_resolver_faults.h"

namespace quarvelix {

bool R6ResolverFaults::applies_to(const LayerContext& ctx) const {
  return ctx.operation == OperationKind::DnsLookup;
}

LayerDecision R6ResolverFaults::process(const LayerContext& ctx) const {
  const Config& config = ctx.config;
  // Grown in by a ramp as a chance to fire (always outside one, without a draw).
  if (config.dns_timeout_ms != 0 && random_.event_happens(config.ramp_ppm, config.seed)) {
    return TimeoutMs{config.dns_timeout_ms};
  }
  if (random_.event_happens(config.dns_nxdomain_ppm, config.seed)) return Nxdomain{};
  if (config.dns_delay_ns != 0) return DelayNs{config.dns_delay_ns};
  return Continue{};
}

}  // namespace quarvelix
