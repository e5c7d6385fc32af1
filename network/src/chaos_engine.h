// The process-wide fault engine: owns the fault layers, runs them in a fixed order for
// every evaluation, adds its own reorder and duplicate draws and counts every decision.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

#include <quarvelix/quarvelix.h>

#include "base/sharded_counters.h"
#include "base/time_source.h"
#include "descriptor_table.h"
#include "layers/layer.h"
#include "layers/r1_session_guard.h"
#include "layers/r2_chaos_base.h"
#include "layers/r3_flow_control.h"
#include "layers/r4_timing_variation.h"
#include "layers/r5_transport_faults.h"
#include "layers/r6_resolver_faults.h"
#include "layers/r7_payload_transform.h"
#include "socket_runtime.h"

namespace quarvelix {

// Counters per stage row: one per decision tag, then "did not apply".
inline constexpr size_t kStageCounters = kDecisionTags + 1;
inline constexpr size_t kNotApplicable = kDecisionTags;
// The Engine row counts every evaluation, in its Continue column.
inline constexpr size_t kEvaluations = tag_of<Continue>();
static_assert(kStageCounters == QUARVELIX_STAGE_COUNTERS && kStageCount == QUARVELIX_STAGE_COUNT);

// The post-send duplicate draw runs at most this many trials, and so asks for at most this
// many copies. duplicate_max_count has no bound; one trial (and one copy) per unit would
// stall a send for as long as the count says.
inline constexpr uint64_t kMaxDuplicateTrials = 65'536;

// The call's configuration with the five fields of the direction's group (uplink for
// anything but Downlink) put over the base fields where the group's value is non-zero.
Config direction_adjusted(const Config& config, Direction direction);

class ChaosEngine final : public DescriptorState {
 public:
  static constexpr size_t kPipelineLength = 5;
  // The main pipeline, in order: chaos base, flow control, timing variation, transport
  // faults, resolver faults.
  using Pipeline = std::array<const Layer*, kPipelineLength>;

  struct StageCounts {
    LayerStage stage;
    std::array<uint64_t, kStageCounters> counters;

    friend bool operator==(const StageCounts&, const StageCounts&) = default;
  };

  // `time` gives every evaluation its instant and must outlive the engine.
  explicit ChaosEngine(const TimeSource& time) : ChaosEngine(time, Pipeline{}) {}
  // For tests: a non-null entry takes the place of the built-in layer at that position.
  // The engine does not own it; it must outlive the engine.
  ChaosEngine(const TimeSource& time, const Pipeline& replacements);
  ChaosEngine(const ChaosEngine&) = delete;
  ChaosEngine& operator=(const ChaosEngine&) = delete;

  LayerDecision evaluate_connect(int32_t fd, const Config& config) const;
  LayerDecision evaluate_dns_lookup(const Config& config) const;
  // A stream call: Uplink a send, any other direction a receive. With `flow_charge`, the
  // flow control and the session guard's byte budgets charge its expected_bytes instead of
  // `bytes` and report the charge, which the caller settles with settle_charge once it
  // knows how many bytes moved.
  LayerDecision evaluate_stream_pre(int32_t fd, const Config& config, uint64_t bytes,
                                    Direction direction, FlowCharge* flow_charge = nullptr) const;
  void settle_charge(const FlowCharge& charge, uint64_t moved_bytes) const;
  // Continue or Duplicate(k); counts and decides nothing for a receive.
  LayerDecision evaluate_stream_post(const Config& config, Direction direction) const;
  // StageReorder or Continue: the reorder draw of a stream call whose pre-call decision was
  // a delay (a delay and a reorder combine), counted as evaluate_stream_pre counts its own.
  LayerDecision evaluate_stream_reorder(const Config& config, Direction direction) const;
  std::pair<LayerDecision, ReplacementPayload> evaluate_r7_with_buffer(
      int32_t fd, const Config& config, Direction direction, uint64_t bytes,
      std::span<const uint8_t> payload) const;

  // The counts of a stream call whose configuration injects nothing (injects_nothing)
  // and so was not evaluated: its pre-call evaluation, and its payload and post-send
  // evaluations when the call would have made them. Counted as they would have counted:
  // each Continue, and "did not apply" for the layers that do not serve the call.
  void count_skipped(Direction direction, bool payload, bool post) const;

  void record_stream_bytes(int32_t fd, uint64_t bytes) const;
  // A part of the descriptor table: the transport faults layer's byte total, the session
  // guard's budget, the timing variation's correlation, the chaos base layer's loss
  // history and the payload transform's counts forget the descriptor, however its life
  // ended. A clone starts with none of them.
  void forget(int fd, LifeEnd how) noexcept override;

  std::array<StageCounts, kStageCount> metrics_snapshot() const;
  // Zeroes the 99 stage counters; no layer state is touched.
  void reset_metrics() const;

  const R2ChaosBase& chaos_base() const { return chaos_base_; }
  const R3FlowControl& flow_control() const { return flow_control_; }
  const R4TimingVariation& timing_variation() const { return timing_variation_; }
  const R5TransportFaults& transport_faults() const { return transport_faults_; }
  const R6ResolverFaults& resolver_faults() const { return resolver_faults_; }
  const R7PayloadTransform& payload_transform() const { return payload_transform_; }

 private:
  LayerDecision process_pipeline(const LayerContext& ctx) const;
  // The post-routing reorder draw on the call's direction-adjusted configuration.
  LayerDecision reorder_draw(const Config& adjusted) const;
  void count(LayerStage stage, size_t counter) const;
  void count(size_t row, size_t counter) const;

  // Declared in construction order: the flow control bucket's clock starts after the
  // chaos base layer and before the other layers are built.
  const TimeSource& time_;
  R2ChaosBase chaos_base_;
  R3FlowControl flow_control_;
  R4TimingVariation timing_variation_;
  R5TransportFaults transport_faults_;
  R1SessionGuard session_guard_;
  R6ResolverFaults resolver_faults_;
  R7PayloadTransform payload_transform_;
  Pipeline pipeline_;
  // Row per LayerStage, counter per decision tag plus kNotApplicable, at
  // row * kStageCounters + counter; then the skipped evaluations (kSkipped...), which a
  // snapshot spreads over the rows. Sharded, so threads seldom write one cache line.
  static constexpr size_t kSkippedUplinkPre = kStageCount * kStageCounters;
  static constexpr size_t kSkippedDownlinkPre = kSkippedUplinkPre + 1;
  static constexpr size_t kSkippedPayload = kSkippedUplinkPre + 2;
  static constexpr size_t kSkippedPost = kSkippedUplinkPre + 3;
  mutable ShardedCounters<kSkippedPost + 1> stage_counters_;
};

// Sees the configuration of every connect, stream and lookup evaluation of every engine,
// as the call handed it over; for tests that check which configurations were applied
// (null: nobody looks). Called on the evaluating thread.
using EvaluationObserver = void (*)(const Config& config);
void observe_evaluations(EvaluationObserver observer);
// True while an observer is set.
bool evaluations_observed();

// GLOBAL_ENGINE, the process's engine (Process::engine), for the core's modules below the
// process object: built by the first caller (concurrent first callers get the same one),
// never destroyed; a new one in the child of a fork.
const ChaosEngine& global_fault_osi_engine();

}  // namespace quarvelix
