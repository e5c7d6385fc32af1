// Payload transform: rewrites the bytes of stream calls (truncate, corrupt, insert,
// replace, mark the first byte, swap). Stateless; whether a payload is rewritten depends
// only on the call and its configuration.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "layers/layer.h"

namespace quarvelix {

// Most corruption steps taken for one payload; larger counts are cut to this so that a
// configuration value cannot stall a call.
inline constexpr uint64_t kMaxCorruptSteps = uint64_t{1} << 20;

class R7PayloadTransform {
 public:
  // Continue with no replacement, or Mutate carrying the one record built from the
  // configuration, with the rewritten bytes when they differ from `payload` and fit
  // payload_max_output_len (never in a dry run).
  std::pair<LayerDecision, ReplacementPayload> process_with_buffer(
      const LayerContext& ctx, std::span<const uint8_t> payload) const;

  // `payload` rewritten by `record`, or nothing when the rewrite changes nothing, does
  // not apply, or would be longer than `max_output_len`.
  static ReplacementPayload apply_mutation(std::span<const uint8_t> payload,
                                           const MutationRecord& record, uint64_t max_output_len);
};

}  // namespace quarvelix
