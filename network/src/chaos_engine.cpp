// The fault engine's evaluations, pipeline and stage counters.
#include "chaos_engine.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/saturating.h"
#include "observability.h"

namespace quarvelix {
namespace {

// Decides which fault, if any, a connect, lookup or stream call meets, and tallies what each stage
// answered. A stream call passes the session guard, then the pipeline of layers, then a reorder
// draw; the first answer other than Continue ends that walk, except that delays inside the
// pipeline add up. Duplicates and payload rewrites are evaluations of their own, which the caller
// asks for separately. Layers keep state per descriptor until forget clears it. Calls that were
// never evaluated go into a few compact counters, which metrics_snapshot spreads over the stage
// rows.
void override_nonzero(uint64_t& base, uint64_t group_value) {
  if (group_value != 0) base = group_value;
}

const Layer* pick(const Layer* replacement, const Layer& built_in) {
  return replacement != nullptr ? replacement : &built_in;
}

// A stream call as its direction makes it: Uplink a send, any other direction a receive
// (the operation and the configuration group).
struct StreamSide {
  OperationKind operation;
  Direction group;
};

// Settles the direction before direction_adjusted sees it, because the two treat Unspecified
// differently: here it is a receive, there it would select the uplink group.
StreamSide stream_side(Direction direction) {
  if (direction == Direction::Uplink) return {OperationKind::StreamUplink, Direction::Uplink};
  return {OperationKind::StreamDownlink, Direction::Downlink};
}

void record_final(const LayerDecision& decision) { advanced_metrics().record_decision(decision); }

std::atomic<EvaluationObserver> EVALUATION_OBSERVER{nullptr};

void observe(const Config& config) {
  // Loaded once, so the pointer tested is the pointer called. The acquire pairs with the release
  // in observe_evaluations: what the setter wrote beforehand is visible to the observer.
  if (const EvaluationObserver observer = EVALUATION_OBSERVER.load(std::memory_order_acquire)) {
    observer(config);
  }
}

}  // namespace

// Zero in a group means "not set", so a group cannot switch a base fault off: with latency_ns 5000
// and downlink_latency_ns 0, a receive keeps 5000. The group fields stay in the copy, so adjusting
// twice gives the same result as once.
Config direction_adjusted(const Config& config, Direction direction) {
  Config adjusted = config;
  if (direction == Direction::Downlink) {
    override_nonzero(adjusted.latency_ns, config.downlink_latency_ns);
    override_nonzero(adjusted.jitter_ns, config.downlink_jitter_ns);
    override_nonzero(adjusted.loss_ppm, config.downlink_loss_ppm);
    override_nonzero(adjusted.burst_len, config.downlink_burst_len);
    override_nonzero(adjusted.bandwidth_bps, config.downlink_bandwidth_bps);
  } else {
    override_nonzero(adjusted.latency_ns, config.uplink_latency_ns);
    override_nonzero(adjusted.jitter_ns, config.uplink_jitter_ns);
    override_nonzero(adjusted.loss_ppm, config.uplink_loss_ppm);
    override_nonzero(adjusted.burst_len, config.uplink_burst_len);
    override_nonzero(adjusted.bandwidth_bps, config.uplink_bandwidth_bps);
  }
  return adjusted;
}

// The pipeline holds pointers to this object's own layers, so a copied engine would run the layers
// of the first. The session guard and the payload transform have no place in it; their evaluations
// call them directly.
ChaosEngine::ChaosEngine(const TimeSource& time, const Pipeline& replacements)
    : time_(time),
      chaos_base_(),
      flow_control_(time_.now_ns()),
      timing_variation_(),
      transport_faults_(),
      session_guard_(),
      resolver_faults_(),
      payload_transform_(),
      pipeline_{pick(replacements[0], chaos_base_), pick(replacements[1], flow_control_),
                pick(replacements[2], timing_variation_), pick(replacements[3], transport_faults_),
                pick(replacements[4], resolver_faults_)} {}

void ChaosEngine::count(size_t row, size_t counter) const {
  stage_counters_.add(row * kStageCounters + counter);
}

void ChaosEngine::count(LayerStage stage, size_t counter) const {
  count(static_cast<size_t>(stage), counter);
}

// Delays of 2 ms and 3 ms from two layers come back as one DelayNs of 5 ms. If a later layer fails
// the call, only the failure comes back.
LayerDecision ChaosEngine::process_pipeline(const LayerContext& ctx) const {
  uint64_t total_delay = 0;
  for (const Layer* layer : pipeline_) {
    const auto row = static_cast<size_t>(layer->stage());
    // Every layer has a fixed stage below the row count; anything else is a broken build.
    if (row >= kStageCount) std::abort();
    if (!layer->applies_to(ctx)) {
      count(row, kNotApplicable);
      continue;
    }
    LayerDecision decision = layer->process(ctx);
    // Counted before the checks below, so a decision the pipeline rejects still stands in its
    // layer's row under its own tag, while the caller gets an Error.
    count(row, decision_tag(decision));
    if (std::holds_alternative<Continue>(decision)) continue;
    if (const auto* delay = std::get_if<DelayNs>(&decision)) {
      // Saturates, since a wrapped sum would turn a huge delay into a short one.
      total_delay = saturating_add(total_delay, delay->ns);
      continue;
    }
    // Reorder, duplicate and payload decisions belong to the engine's own steps, never
    // to the pipeline.
    if (is_post_routing(decision)) {
      return Error{std::string(layer->name()) +
                   " returned a post-routing decision in main pipeline"};
    }
    if (std::holds_alternative<Mutate>(decision)) {
      return Error{std::string(layer->name()) +
                   " returned an unsupported decision in main pipeline"};
    }
    return decision;  // a failure ends the evaluation; earlier delays are dropped
  }
  // Layers that answered a delay of zero are counted as delays in their rows, yet the evaluation
  // as a whole is Continue.
  if (total_delay != 0) return DelayNs{total_delay};
  return Continue{};
}

void observe_evaluations(EvaluationObserver observer) {
  EVALUATION_OBSERVER.store(observer, std::memory_order_release);
}

bool evaluations_observed() {
  // Relaxed is enough: the pointer is only compared with null, never followed.
  return EVALUATION_OBSERVER.load(std::memory_order_relaxed) != nullptr;
}

LayerDecision ChaosEngine::evaluate_connect(int32_t fd, const Config& config) const {
  count(LayerStage::Engine, kEvaluations);
  observe(config);
  const uint64_t now_ns = time_.now_ns();
  const Config adjusted = direction_adjusted(config, Direction::Uplink);
  const LayerContext ctx{0, now_ns, fd, adjusted, OperationKind::Connect, Direction::Uplink};
  LayerDecision decision = process_pipeline(ctx);
  record_final(decision);
  return decision;
}

LayerDecision ChaosEngine::evaluate_dns_lookup(const Config& config) const {
  count(LayerStage::Engine, kEvaluations);
  observe(config);
  const uint64_t now_ns = time_.now_ns();
  // A lookup has no descriptor and no direction, so the layers see the base fields without either
  // group put over them.
  const LayerContext ctx{0, now_ns, -1, config, OperationKind::DnsLookup, Direction::Unspecified};
  LayerDecision decision = process_pipeline(ctx);
  record_final(decision);
  return decision;
}

// Every path records one final decision; the last one does so inside reorder_draw.
LayerDecision ChaosEngine::evaluate_stream_pre(int32_t fd, const Config& config, uint64_t bytes,
                                               Direction direction, FlowCharge* flow_charge) const {
  count(LayerStage::Engine, kEvaluations);
  observe(config);
  const uint64_t now_ns = time_.now_ns();
  const StreamSide side = stream_side(direction);
  const Config adjusted = direction_adjusted(config, side.group);
  const LayerContext ctx{bytes, now_ns, fd, adjusted, side.operation, side.group, flow_charge};

  LayerDecision guard =
      session_guard_.precheck(fd, bytes, side.group, adjusted, now_ns, flow_charge);
  count(LayerStage::SessionGuard, decision_tag(guard));
  // Even a delay from the guard stops here, so neither the pipeline's layers nor the reorder draw
  // run or count for this call.
  if (!std::holds_alternative<Continue>(guard)) {
    record_final(guard);
    return guard;
  }

  LayerDecision decision = process_pipeline(ctx);
  // A delay also returns here, before the draw. The caller can still make that draw with
  // evaluate_stream_reorder.
  if (!std::holds_alternative<Continue>(decision)) {
    record_final(decision);
    return decision;
  }

  return reorder_draw(adjusted);
}

LayerDecision ChaosEngine::reorder_draw(const Config& adjusted) const {
  LayerDecision reorder = Continue{};
  if (chaos_base_.event_happens(adjusted.reorder_ppm, adjusted.seed)) reorder = StageReorder{};
  count(LayerStage::PostRouting, decision_tag(reorder));
  record_final(reorder);
  return reorder;
}

// Records a final decision of its own, so a delayed call that comes here has two: the delay, then
// the draw's result.
LayerDecision ChaosEngine::evaluate_stream_reorder(const Config& config,
                                                   Direction direction) const {
  return reorder_draw(direction_adjusted(config, stream_side(direction).group));
}

LayerDecision ChaosEngine::evaluate_stream_post(const Config& config, Direction direction) const {
  if (direction != Direction::Uplink) return Continue{};
  uint64_t fired = 0;
  // A count of 0 still gives one trial, and 1,000,000 gives 65,536.
  const uint64_t trials = std::clamp<uint64_t>(config.duplicate_max_count, 1, kMaxDuplicateTrials);
  if (config.duplicate_ppm >= kAlways) {
    // Every trial fires without a draw, so the count is the number of trials.
    fired = trials;
  } else if (config.duplicate_ppm != 0) {
    for (uint64_t i = 0; i < trials; ++i) {
      // Each trial is a separate draw: with three trials of which two fire, the result is
      // Duplicate{2}.
      if (chaos_base_.event_happens(config.duplicate_ppm, config.seed)) ++fired;
    }
  }
  LayerDecision decision = Continue{};
  if (fired != 0) decision = Duplicate{fired};
  count(LayerStage::PostRouting, decision_tag(decision));
  record_final(decision);
  return decision;
}

std::pair<LayerDecision, ReplacementPayload> ChaosEngine::evaluate_r7_with_buffer(
    int32_t fd, const Config& config, Direction direction, uint64_t bytes,
    std::span<const uint8_t> payload) const {
  // The switched-off transform answers Continue whatever the call: every stream call of
  // a configuration without rewrites comes here, so it skips building the context.
  if (config.payload_mutation_enabled == 0) {
    count(LayerStage::PayloadTransform, tag_of<Continue>());
    return {Continue{}, std::nullopt};
  }
  const uint64_t now_ns = time_.now_ns();
  const StreamSide side = stream_side(direction);
  const Config adjusted = direction_adjusted(config, side.group);
  const LayerContext ctx{bytes, now_ns, fd, adjusted, side.operation, side.group};
  auto result = payload_transform_.process_with_buffer(ctx, payload);
  count(LayerStage::PayloadTransform, decision_tag(result.first));
  // Continue is counted in the stage row but not recorded as a final decision, which matches the
  // early return above.
  if (!std::holds_alternative<Continue>(result.first)) record_final(result.first);
  return result;
}

// evaluate_stream_pre hands the same charge to the guard and, through the context, to the
// pipeline, so both must hear how many bytes moved.
void ChaosEngine::settle_charge(const FlowCharge& charge, uint64_t moved_bytes) const {
  flow_control_.settle(charge, moved_bytes);
  session_guard_.settle(charge, moved_bytes);
}

// Costs one to three additions per call instead of one for each stage; metrics_snapshot does the
// spreading.
[[gnu::hot]]
void ChaosEngine::count_skipped(Direction direction, bool payload, bool post) const {
  stage_counters_.add(direction == Direction::Uplink ? kSkippedUplinkPre : kSkippedDownlinkPre);
  if (payload) stage_counters_.add(kSkippedPayload);
  if (post) stage_counters_.add(kSkippedPost);
}

[[gnu::hot]]
void ChaosEngine::record_stream_bytes(int32_t fd, uint64_t bytes) const {
  transport_faults_.record_stream_bytes(fd, bytes);
}

// The system reuses descriptor numbers, so a layer left out here would carry the old descriptor's
// state over to the next one with that number. A layer that gains such state needs its call added.
void ChaosEngine::forget(int fd, LifeEnd) noexcept {
  transport_faults_.clear_fd_state(fd);
  session_guard_.clear_fd_state(fd);
  timing_variation_.clear_fd_state(fd);
  chaos_base_.clear_fd_state(fd);
  payload_transform_.clear_fd_state(fd);
}

// The counters are summed one after another, so calls running meanwhile may show in some rows and
// not yet in others.
std::array<ChaosEngine::StageCounts, kStageCount> ChaosEngine::metrics_snapshot() const {
  std::array<StageCounts, kStageCount> rows;
  for (size_t row = 0; row < kStageCount; ++row) {
    rows[row].stage = static_cast<LayerStage>(row);
    for (size_t t = 0; t < kStageCounters; ++t) {
      rows[row].counters[t] = stage_counters_.sum(row * kStageCounters + t);
    }
  }
  const auto add = [&rows](LayerStage stage, size_t counter, uint64_t n) {
    rows[static_cast<size_t>(stage)].counters[counter] += n;
  };
  const auto add_row = [&rows](size_t row, size_t counter, uint64_t n) {
    // A replacement layer may report a stage outside the table. process_pipeline aborts on that,
    // but skipped calls never ran it, so the row is checked here before it is used as an index.
    if (row < kStageCount) rows[row].counters[counter] += n;
  };
  // A skipped pre-call evaluation, as evaluate_stream_pre counts one that decides nothing.
  const Config none{};
  for (const Direction direction : {Direction::Uplink, Direction::Downlink}) {
    const uint64_t n = stage_counters_.sum(direction == Direction::Uplink ? kSkippedUplinkPre
                                                                          : kSkippedDownlinkPre);
    if (n == 0) continue;
    add(LayerStage::Engine, kEvaluations, n);
    add(LayerStage::SessionGuard, tag_of<Continue>(), n);
    const StreamSide side = stream_side(direction);
    // Only the direction of a skipped call was kept, so applies_to is asked with a default
    // configuration, no bytes and no descriptor.
    const LayerContext ctx{0, 0, -1, none, side.operation, side.group};
    for (const Layer* layer : pipeline_) {
      add_row(static_cast<size_t>(layer->stage()), layer->applies_to(ctx) ? tag_of<Continue>() : kNotApplicable,
              n);
    }
    // Stands for the reorder draw. Ten skipped sends add 10 here, and 10 more below if each would
    // also have made its post-send evaluation.
    add(LayerStage::PostRouting, tag_of<Continue>(), n);
  }
  add(LayerStage::PayloadTransform, tag_of<Continue>(), stage_counters_.sum(kSkippedPayload));
  add(LayerStage::PostRouting, tag_of<Continue>(), stage_counters_.sum(kSkippedPost));
  return rows;
}

// The skipped counters live in the same storage, so they restart too and a later snapshot does not
// bring old calls back.
void ChaosEngine::reset_metrics() const { stage_counters_.reset(); }

}  // namespace quarvelix
