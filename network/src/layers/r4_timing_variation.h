// Third pipeline layer: a random jitter on connects and stream calls, added by the
// pipeline to the other layers' delays.
#pragma once

#include <cstdint>
#include <optional>

#include "layer.h"

namespace quarvelix {

class R4TimingVariation final : public Layer {
 public:
  // Seeded generator from QUARVELIX_SEED, read now.
  R4TimingVariation();
  explicit R4TimingVariation(std::optional<uint64_t> generator_seed);

  LayerStage stage() const override { return LayerStage::TimingVariation; }
  bool applies_to(const LayerContext& ctx) const override;
  LayerDecision process(const LayerContext& ctx) const override;
  std::string_view name() const override { return "R4_TimingVariation"; }

  const LayerRandom& random() const { return random_; }

 private:
  LayerRandom random_;
};

}  // namespace quarvelix
