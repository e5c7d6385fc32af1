// R7 payload transform (the README's "payload rewrite"): rewrites the bytes of stream
// calls (truncate, corrupt, insert, replace, mark the first byte, swap). Which payloads it
// takes comes from the layer's random source and a count of each descriptor's payloads,
// never the clock, so that a seeded run rewrites the same payloads every time.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "layers/layer.h"

namespace quarvelix {

// Most corruption steps taken for one payload; larger counts are cut to this so that a
// configuration value cannot stall a call.
inline constexpr uint64_t kMaxCorruptSteps = uint64_t{1} << 20;

class R7PayloadTransform {
 public:
  explicit R7PayloadTransform(std::optional<uint64_t> generator_seed = seed_from_environment())
      : random_(kPayloadTransformStream, generator_seed) {}
  R7PayloadTransform(const R7PayloadTransform&) = delete;
  R7PayloadTransform& operator=(const R7PayloadTransform&) = delete;

  // Continue with no replacement, or Mutate carrying the one record built from the
  // configuration, with the rewritten bytes when they differ from `payload` and fit
  // payload_max_output_len (never in a dry run). With payload_every_n above 1, only every
  // n-th payload of the descriptor in the call's direction that passes the direction and
  // size rules is a candidate; payload_mutation_ppm is drawn from the layer's random source.
  std::pair<LayerDecision, ReplacementPayload> process_with_buffer(
      const LayerContext& ctx, std::span<const uint8_t> payload) const;

  // Forgets the descriptor's payload counts (it is closed, replaced or made anew).
  void clear_fd_state(int32_t fd) const;
  const LayerRandom& random() const { return random_; }

  // `payload` rewritten by `record`, or nothing when the rewrite changes nothing, does
  // not apply, or would be longer than `max_output_len`.
  static ReplacementPayload apply_mutation(std::span<const uint8_t> payload,
                                           const MutationRecord& record, uint64_t max_output_len);

 private:
  bool eligible(const LayerContext& ctx, std::span<const uint8_t> payload) const;
  // True for every n-th call of this one on its descriptor and direction.
  bool on_stride(const LayerContext& ctx, uint64_t n) const;

  LayerRandom random_;
  // Guards payload_counts_; held for one count.
  mutable pthread_mutex_t counts_lock_ = PTHREAD_MUTEX_INITIALIZER;
  // Descriptor -> payloads counted for the stride, uplink and downlink.
  mutable std::unordered_map<int32_t, std::array<uint64_t, 2>> payload_counts_;
};

}  // namespace quarvelix
