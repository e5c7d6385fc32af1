// R6 resolver faults (the README's "DNS faults"), the only layer that judges name
// lookups: timeout, no-such-name or delay.
#pragma once

#include <cstdint>
#include <optional>

#include "layer.h"

namespace quarvelix {

class R6ResolverFaults final : public DrawingLayer {
 public:
  explicit R6ResolverFaults(std::optional<uint64_t> generator_seed = seed_from_environment())
      : DrawingLayer(kResolverFaultsStream, generator_seed) {}

  LayerStage stage() const override { return LayerStage::ResolverFaults; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R6_ResolverFaults"; }
};

}  // namespace quarvelix
