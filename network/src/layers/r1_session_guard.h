#pragma once

#include <cstdint>

#include "layer.h"

namespace quarvelix {

class R1SessionGuard {
 public:
  LayerDecision precheck(int32_t, uint64_t, uint8_t, const Config&, uint64_t) const { return Continue{}; }
  void clear_fd_state(int32_t) const {}
};

}  // namespace quarvelix
