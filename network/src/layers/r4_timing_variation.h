// Third pipeline layer: a random jitter on connects and stream calls, added by the
// pipeline to the other layers' delays.
#pragma once

#include <cstdint>
#include <optional>

#include "layer.h"

namespace quarvelix {

class R4TimingVariation final : public DrawingLayer {
 public:
  explicit R4TimingVariation(std::optional<uint64_t> generator_seed = seed_from_environment())
      : DrawingLayer(kTimingVariationStream, generator_seed) {}

  LayerStage stage() const override { return LayerStage::TimingVariation; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R4_TimingVariation"; }
};

}  // namespace quarvelix
