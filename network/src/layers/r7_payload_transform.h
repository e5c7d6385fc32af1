#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "layer.h"

namespace quarvelix {

class R7PayloadTransform {
 public:
  std::pair<LayerDecision, ReplacementPayload> process_with_buffer(const LayerContext&,
                                                                   std::span<const uint8_t>) const {
    return {Continue{}, std::nullopt};
  }
};

}  // namespace quarvelix
