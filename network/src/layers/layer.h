// The engine's vocabulary: decisions, stages, operations, the layer interface, and the
// random draws and probability test that every probabilistic layer uses.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib.h"

namespace quarvelix {

// ---- Decisions -------------------------------------------------------------------

enum class MutationKind : uint32_t { Truncate = 0, Corrupt = 1, Insert = 2, Replace = 3, SetFirstByte = 4, Swap = 5 };

// One payload rewrite; a Mutate decision carries exactly one.
struct MutationRecord {
  MutationKind kind = MutationKind::Truncate;
  uint64_t param_a = 0;
  uint64_t param_b = 0;
  std::array<uint8_t, 64> data{};
  friend bool operator==(const MutationRecord&, const MutationRecord&) = default;
};

struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct DelayNs {
  uint64_t ns = 0;
  friend bool operator==(const DelayNs&, const DelayNs&) = default;
};
struct Drop {
  friend bool operator==(const Drop&, const Drop&) = default;
};
struct TimeoutMs {
  uint64_t ms = 0;
  friend bool operator==(const TimeoutMs&, const TimeoutMs&) = default;
};
// An inconsistency inside the engine; the text says why.
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
// A QUARVELIX_CONN_ERROR_* kind; other codes are passed on unchanged.
struct ConnectionErrorKind {
  uint64_t kind = 0;
  friend bool operator==(const ConnectionErrorKind&, const ConnectionErrorKind&) = default;
};
struct StageReorder {
  friend bool operator==(const StageReorder&, const StageReorder&) = default;
};
struct Duplicate {
  uint64_t count = 0;
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
struct Nxdomain {
  friend bool operator==(const Nxdomain&, const Nxdomain&) = default;
};
struct Mutate {
  std::vector<MutationRecord> records;
  friend bool operator==(const Mutate&, const Mutate&) = default;
};

// What should happen to one call. The alternative's index is the decision's tag, which
// counters and the decision log use: keep the order.
using LayerDecision = std::variant<Continue, DelayNs, Drop, TimeoutMs, Error, ConnectionErrorKind,
                                   StageReorder, Duplicate, Nxdomain, Mutate>;

inline constexpr size_t kDecisionTags = std::variant_size_v<LayerDecision>;
static_assert(kDecisionTags == 10);

inline uint8_t decision_tag(const LayerDecision& decision) {
  return static_cast<uint8_t>(decision.index());
}

// The tag of alternative D, such as tag_of<Drop>(): names a counter column or a log
// entry's decision where a bare number would leave the reader to count alternatives.
template <class D, size_t I = 0>
constexpr uint8_t tag_of() {
  if constexpr (std::is_same_v<D, std::variant_alternative_t<I, LayerDecision>>) {
    return static_cast<uint8_t>(I);
  } else {
    return tag_of<D, I + 1>();
  }
}

// The text an Error decision carries when it is replayed; the recorded text is not kept.
inline constexpr std::string_view kRecordReplayErrorText = "record_replay_error";

// What the decision log and the advanced metrics know of one kind of decision: one row
// per tag, in kDecisionKinds.
struct DecisionKind {
  // The "decision" text of a logged event. Stored in recordings: a file format, never
  // changed.
  std::string_view log_name;
  // The number a logged event carries: the delay, time-out, error kind or copies; 0 for
  // kinds without one.
  uint64_t (*logged_value)(const LayerDecision& decision);
  // The decision a logged event of this kind replays as. A Mutate is logged without its
  // rewrites, so it replays as Continue; an Error without its text.
  LayerDecision (*replayed)(uint64_t value);
  // Its counter in the advanced snapshot; null for Continue, which is not counted.
  uint64_t QuarvelixAdvancedMetricsSnapshot::*counter;
};

namespace decision_kind {
template <class D, auto Field>
uint64_t number(const LayerDecision& decision) {
  return std::get_if<D>(&decision)->*Field;
}
inline uint64_t no_number(const LayerDecision&) { return 0; }
template <class D, auto Field>
LayerDecision with_number(uint64_t value) {
  D decision{};
  decision.*Field = value;
  return decision;
}
template <class D>
LayerDecision plain(uint64_t) {
  return D{};
}
inline LayerDecision replayed_error(uint64_t) { return Error{std::string(kRecordReplayErrorText)}; }
}  // namespace decision_kind

// Indexed by decision tag.
inline constexpr std::array<DecisionKind, kDecisionTags> kDecisionKinds = [] {
  using namespace decision_kind;
  using Snapshot = QuarvelixAdvancedMetricsSnapshot;
  std::array<DecisionKind, kDecisionTags> kinds{};
  kinds[tag_of<Continue>()] = {"continue", no_number, plain<Continue>, nullptr};
  kinds[tag_of<DelayNs>()] = {"delay_ns", number<DelayNs, &DelayNs::ns>,
                              with_number<DelayNs, &DelayNs::ns>, &Snapshot::delay_decisions};
  kinds[tag_of<Drop>()] = {"drop", no_number, plain<Drop>, &Snapshot::drop_decisions};
  kinds[tag_of<TimeoutMs>()] = {"timeout_ms", number<TimeoutMs, &TimeoutMs::ms>,
                                with_number<TimeoutMs, &TimeoutMs::ms>,
                                &Snapshot::timeout_decisions};
  kinds[tag_of<Error>()] = {"error", no_number, replayed_error, &Snapshot::error_decisions};
  kinds[tag_of<ConnectionErrorKind>()] = {
      "connection_error_kind", number<ConnectionErrorKind, &ConnectionErrorKind::kind>,
      with_number<ConnectionErrorKind, &ConnectionErrorKind::kind>,
      &Snapshot::connection_error_decisions};
  kinds[tag_of<StageReorder>()] = {"stage_reorder", no_number, plain<StageReorder>,
                                   &Snapshot::stage_reorder_decisions};
  kinds[tag_of<Duplicate>()] = {"duplicate", number<Duplicate, &Duplicate::count>,
                                with_number<Duplicate, &Duplicate::count>,
                                &Snapshot::duplicate_decisions};
  kinds[tag_of<Nxdomain>()] = {"nxdomain", no_number, plain<Nxdomain>,
                               &Snapshot::nxdomain_decisions};
  kinds[tag_of<Mutate>()] = {"mutate", no_number, plain<Continue>, &Snapshot::mutate_decisions};
  return kinds;
}();
// A row left out has no name. (Its function pointers are not compared here: a sanitizer
// build cannot compare function addresses at compile time.)
static_assert(
    [] {
      for (const DecisionKind& kind : kDecisionKinds) {
        if (kind.log_name.empty()) return false;
      }
      return true;
    }(),
    "every decision tag has its row");

// reset_error_kind and session_error_kind: 0 leaves the kind unset, which answers as a
// reset.
inline uint64_t error_kind_or_reset(uint64_t kind) {
  return kind == 0 ? QUARVELIX_CONN_ERROR_RESET : kind;
}

// A jitter distribution other than the uniform one spreads the whole delay around the
// base latency: the timing variation layer then answers the latency too, and the chaos
// base layer leaves it out.
inline bool delay_drawn_around_latency(const Config& config) {
  if (config.jitter_ns == 0) return false;
  switch (config.jitter_distribution) {
    case QUARVELIX_JITTER_NORMAL:
    case QUARVELIX_JITTER_PARETO:
    case QUARVELIX_JITTER_PARETO_NORMAL:
      return true;
    default:
      return false;
  }
}

// Tags of the engine's own post-routing step; never produced by a pipeline layer.
inline bool is_post_routing(const LayerDecision& decision) {
  return std::holds_alternative<StageReorder>(decision) || std::holds_alternative<Duplicate>(decision);
}

// ---- Stages, operations, context --------------------------------------------------

// Rows of the engine's stage counters.
enum class LayerStage : uint8_t {
  Engine = 0,
  SessionGuard = 1,
  ChaosBase = 2,
  FlowControl = 3,
  TimingVariation = 4,
  TransportFaults = 5,
  ResolverFaults = 6,
  PayloadTransform = 7,
  PostRouting = 8,
};
inline constexpr size_t kStageCount = 9;

enum class OperationKind : uint8_t { Connect = 0, StreamUplink = 1, StreamDownlink = 2, DnsLookup = 3 };

enum class Direction : uint8_t { Uplink = 0, Downlink = 1, Unspecified = 2 };

// What one stream evaluation charged before its call. The hook says how many bytes the
// call is expected to move; the flow control reports the bits it took and the session
// guard the bytes it counted against the descriptor's budget, so that the hook can settle
// both against the bytes that really moved.
// The bandwidth limit's buckets: one for the rate both directions share, one for each
// direction that has a rate of its own.
enum class RateBucket : uint8_t { Shared = 0, Uplink = 1, Downlink = 2 };

struct FlowCharge {
  uint64_t expected_bytes = 0;  // in
  uint64_t charged_bits = 0;    // out: 0 when the bucket was not touched
  RateBucket bucket = RateBucket::Shared;  // out: the bucket charged
  uint64_t rate = 0;            // out: the bits per second it was charged at
  uint64_t burst_ns = 0;        // out: the bucket's capacity in time at that rate (0: 2 s)
  uint64_t budget_bytes = 0;    // out: counted against budget_fd's byte budget
  int32_t budget_fd = -1;       // out: -1 when no budget was charged
  Direction budget_direction = Direction::Uplink;
};

// One evaluation as the layers see it; built by the engine, valid for that evaluation.
struct LayerContext {
  uint64_t bytes = 0;   // requested length (stream), buffer length (payload), else 0
  uint64_t now_ns = 0;  // monotonic clock at the start of the evaluation, 0 if unreadable
  int32_t fd = -1;      // -1 for resolver lookups
  const Config& config;
  OperationKind operation = OperationKind::Connect;
  Direction direction = Direction::Unspecified;
  // Stream evaluations whose hook settles the flow charge; null charges `bytes`.
  FlowCharge* flow_charge = nullptr;
};

// A payload that replaces the caller's bytes, when the payload rewrite produced one.
using ReplacementPayload = std::optional<std::vector<uint8_t>>;

// A fault layer. One instance per engine, shared by every calling thread: any state a
// layer keeps is behind its own locks or atomics.
//
// The layers are named R1 to R7 (types, files r1_ ... r7_, reported names "R2_ChaosBase"
// ...), and each serves the faults a user names in the README and the command:
//   R1SessionGuard        budgets (calls, bytes, lifetime of a connection)
//   R2ChaosBase           loss and latency
//   R3FlowControl         bandwidth
//   R4TimingVariation     jitter
//   R5TransportFaults     resets, refusals, unreachable networks, timeouts
//   R6ResolverFaults      DNS faults (delay, timeout, NXDOMAIN)
//   R7PayloadTransform    payload rewrite (Mutate decisions)
// Reorder and duplicate have no layer: the engine draws them after the pipeline (the
// PostRouting counter row).
class Layer {
 public:
  virtual ~Layer() = default;
  virtual LayerStage stage() const = 0;
  virtual bool applies_to(const LayerContext& ctx) const = 0;
  virtual LayerDecision process(const LayerContext& ctx) const = 0;
  virtual std::string_view name() const = 0;
  virtual std::pair<LayerDecision, ReplacementPayload> process_with_buffer(
      const LayerContext& ctx, std::span<const uint8_t> payload) const {
    (void)payload;
    return {process(ctx), std::nullopt};
  }
};

// ---- Random draws ------------------------------------------------------------------

inline constexpr uint64_t kAlways = 1'000'000;  // probabilities at or above this always fire

// Stream constants that keep the layers' stateless draw sequences apart. Their values
// decide what a seeded run draws, so they never change, whatever their digits once
// numbered.
inline constexpr uint32_t kChaosBaseStream = 0x4C31DA05;
inline constexpr uint32_t kTimingVariationStream = 0x4C330A05;
inline constexpr uint32_t kTransportFaultsStream = 0x4C340A05;
inline constexpr uint32_t kResolverFaultsStream = 0x4C370A05;
inline constexpr uint32_t kPayloadTransformStream = 0x4C380A05;

// The stateless draw: SplitMix64's output function on seed ^ counter ^ stream, low 32 bits.
uint32_t stateless_draw(uint64_t seed, uint64_t counter, uint32_t stream);

// ChaCha with 12 rounds as a random generator: key from a 64-bit seed by the PCG32
// rule, nonce 0, block counter from 0, 32-bit outputs in keystream order. Not
// thread-safe; LayerRandom guards it.
class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(uint64_t seed);
  uint32_t next_u32();
  const std::array<uint8_t, 32>& key() const { return key_; }

 private:
  void refill();
  std::array<uint8_t, 32> key_;
  std::array<uint32_t, 16> block_{};
  uint64_t block_counter_ = 0;
  size_t next_word_ = 16;  // all of block_ used: refill before the next output
};

// Parses QUARVELIX_SEED's value: an optional "+" then decimal digits only, no overflow.
std::optional<uint64_t> parse_seed(std::string_view text);
// The seed from the environment, read at each call (layers read it once, at construction).
std::optional<uint64_t> seed_from_environment();

// A 32-bit value from this thread's generator, seeded by the operating system.
uint32_t os_random_u32();

// One layer's random source: its draw counter, stream constant and optional seeded
// generator (built from QUARVELIX_SEED when the layer is constructed).
class LayerRandom {
 public:
  LayerRandom(uint32_t stream, std::optional<uint64_t> generator_seed);
  ~LayerRandom();
  LayerRandom(const LayerRandom&) = delete;
  LayerRandom& operator=(const LayerRandom&) = delete;

  // One draw for a call whose configuration carries decision seed `seed` (0: none).
  uint32_t draw(uint64_t seed) const;
  // The probability test: 0 never, kAlways or more always, neither takes a draw.
  bool event_happens(uint64_t ppm, uint64_t seed) const;

  uint64_t draws_taken() const { return counter_.load(std::memory_order_relaxed); }
  bool seeded() const { return generator_.has_value(); }

 private:
  uint32_t stream_;
  mutable std::atomic<uint64_t> counter_{0};
  // The generator is shared by all threads; its mutex is held for one output only.
  mutable std::optional<ChaCha12Rng> generator_;
  mutable pthread_mutex_t generator_lock_ = PTHREAD_MUTEX_INITIALIZER;
};

// A pipeline layer that draws: its random source on its own stream, seeded from
// QUARVELIX_SEED (read when the layer is built) unless a test gives a seed.
class DrawingLayer : public Layer {
 public:
  const LayerRandom& random() const { return random_; }

 protected:
  DrawingLayer(uint32_t stream, std::optional<uint64_t> generator_seed)
      : random_(stream, generator_seed) {}

  LayerRandom random_;
};

}  // namespace quarvelix
