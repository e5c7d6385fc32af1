/*
 * Runs ChaosEngine through its connect, lookup, stream and payload calls on a hand-set clock and
 * checks the returned decision together with the counters and random draws it leaves behind. Fake
 * layers can replace built-in ones by position, to record the context they are given or to answer
 * something a real layer would not. Expected random outcomes are recomputed with stateless_draw
 * from the configured seed, a running count and a per-layer stream, so chance cases still have
 * exact answers. Per-engine counters start fresh with each engine, while the advanced metrics and
 * the seed variable belong to the process and have to be reset between tests.
 */
#include "chaos_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_time.h"
#include "observability.h"
#include "observed_names.h"

namespace quarvelix {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

// The engine's clock in these tests; moved by hand, never by sleeping.

using Table = std::array<std::array<uint64_t, kStageCounters>, kStageCount>;
// One expected increment. Naming the same cell twice in a list stands for a count of two.
struct Cell {
  LayerStage row;
  size_t counter;
};

// Reads the engine's counters into a plain table. The check that row i belongs to stage i is what
// lets the tests index the table by a cast LayerStage.
Table counters(const ChaosEngine& engine) {
  Table table{};
  const auto rows = engine.metrics_snapshot();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].stage, static_cast<LayerStage>(i));
    table[i] = rows[i].counters;
  }
  return table;
}

// Builds an expected table from zeros, adding one for each cell listed. Tests compare whole
// tables, so a counter left out of the list must be zero, and an unexpected count fails as surely
// as a missing one.
Table table_of(std::initializer_list<Cell> cells) {
  Table table{};
  for (const Cell& cell : cells) ++table[static_cast<size_t>(cell.row)][cell.counter];
  return table;
}

constexpr auto kEngine = LayerStage::Engine;
constexpr auto kGuard = LayerStage::SessionGuard;
constexpr auto kBase = LayerStage::ChaosBase;
constexpr auto kFlow = LayerStage::FlowControl;
constexpr auto kTiming = LayerStage::TimingVariation;
constexpr auto kTransport = LayerStage::TransportFaults;
constexpr auto kResolver = LayerStage::ResolverFaults;
constexpr auto kPayload = LayerStage::PayloadTransform;
constexpr auto kPost = LayerStage::PostRouting;
// The column counted when the pipeline passes over a layer that does not apply to the operation. A
// layer that was never reached because the pipeline ended earlier gets no count at all.
constexpr size_t kNA = kNotApplicable;

// Counter columns.
constexpr size_t kContinue = tag_of<Continue>();
// A decision's column is its position in the LayerDecision variant, so tests can also use index()
// of an expected decision as the column.
constexpr size_t kDelayNs = tag_of<DelayNs>();
constexpr size_t kDrop = tag_of<Drop>();
constexpr size_t kTimeoutMs = tag_of<TimeoutMs>();
constexpr size_t kStageReorder = tag_of<StageReorder>();
constexpr size_t kDuplicate = tag_of<Duplicate>();
constexpr size_t kNxdomain = tag_of<Nxdomain>();

// Stands in for a pipeline layer: answers a fixed decision and remembers what it saw.
class FakeLayer final : public Layer {
 public:
  // With applies false the engine should pass the layer over without calling process, which a test
  // can see from asked staying 0.
  FakeLayer(LayerStage stage, std::string name, LayerDecision answer, bool applies = true)
      : stage_(stage), name_(std::move(name)), answer_(std::move(answer)), applies_(applies) {}
  LayerStage stage() const override { return stage_; }
  bool applies_to(const LayerContext&) const override { return applies_; }
  LayerDecision process(const LayerContext& ctx) const override {
    ++asked;
    // Keeps its own copy of the configuration, so a test can look at it after the evaluation has
    // returned.
    seen = Seen{ctx.bytes, ctx.now_ns, ctx.fd, ctx.config, ctx.operation, ctx.direction};
    return answer_;
  }
  std::string_view name() const override { return name_; }

  struct Seen {
    uint64_t bytes;
    uint64_t now_ns;
    int32_t fd;
    Config config;
    OperationKind operation;
    Direction direction;
  };
  // Mutable because process is const. Neither this count nor seen is synchronised, so a fake layer
  // belongs in tests that evaluate from one thread.
  mutable int asked = 0;
  // Empty until process runs. A test that evaluates more than once resets it, to tell a new call
  // from an old one.
  mutable std::optional<Seen> seen;

 private:
  LayerStage stage_;
  std::string name_;
  LayerDecision answer_;
  bool applies_;
};

// Gives each test a hand-set clock, no seed in the environment and zeroed advanced metrics. Tests
// that need none of these use plain TEST.
class ChaosEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // Engines read this variable when they are built, so a value left in the environment would
    // seed their generators.
    unsetenv("QUARVELIX_SEED");
    reset_advanced_metrics();
  }
  // Runs even when a fatal assertion ends the test early, so a seed set there cannot reach the
  // next test.
  void TearDown() override { unsetenv("QUARVELIX_SEED"); }

  // The clock of every engine a test makes.
  FakeTime time_{100 * kSecond};
};

// Checks the decision and the complete counter table of one evaluation per case. The rows also
// show the control flow: a delay lets the pipeline go on to later layers, while a drop or a
// timeout ends it. Connect, lookup and stream-pre calls count an engine evaluation; stream-post
// and payload calls count just their own stage's row, or nothing for downlink post.
TEST_F(ChaosEngineTest, CountsEachEvaluationAsItsRowsSay) {
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
    std::function<LayerDecision(const ChaosEngine&, const Config&)> evaluate;
    LayerDecision expected;
    Table counts;
  };
  const auto connect = [](const ChaosEngine& e, const Config& c) {
    return e.evaluate_connect(3, c);
  };
  const auto lookup = [](const ChaosEngine& e, const Config& c) {
    return e.evaluate_dns_lookup(c);
  };
  const auto up = [](const ChaosEngine& e, const Config& c) {
    return e.evaluate_stream_pre(3, c, 100, Direction::Uplink);
  };
  const auto down = [](const ChaosEngine& e, const Config& c) {
    return e.evaluate_stream_pre(3, c, 100, Direction::Downlink);
  };
  const auto post_up = [](const ChaosEngine& e, const Config& c) {
    return e.evaluate_stream_post(c, Direction::Uplink);
  };
  const auto post_down = [](const ChaosEngine& e, const Config& c) {
    return e.evaluate_stream_post(c, Direction::Downlink);
  };
  // Only the decision, the first part of the result, is compared. The length argument 3 matches
  // the three bytes in the local array, which has to live until the call returns.
  const auto payload = [](const ChaosEngine& e, const Config& c) {
    const uint8_t bytes[] = {1, 2, 3};
    return e.evaluate_r7_with_buffer(3, c, Direction::Uplink, 3, bytes).first;
  };
  const auto none = [](Config&) {};
  const Case cases[] = {
      {"lookup, nothing configured", none, lookup, Continue{},
       table_of({{kEngine, kEvaluations},
                 {kBase, kNA},
                 {kFlow, kNA},
                 {kTiming, kNA},
                 {kTransport, kNA},
                 {kResolver, kContinue}})},
      {"lookup timed out", [](Config& c) { c.dns_timeout_ms = 5; }, lookup, TimeoutMs{5},
       table_of({{kEngine, kEvaluations},
                 {kBase, kNA},
                 {kFlow, kNA},
                 {kTiming, kNA},
                 {kTransport, kNA},
                 {kResolver, kTimeoutMs}})},
      {"connect, nothing configured", none, connect, Continue{},
       table_of({{kEngine, kEvaluations},
                 {kBase, kContinue},
                 {kFlow, kNA},
                 {kTiming, kContinue},
                 {kTransport, kContinue},
                 {kResolver, kNA}})},
      {"connect dropped: later layers not asked", [](Config& c) { c.loss_ppm = 1'000'000; },
       connect, Drop{}, table_of({{kEngine, kEvaluations}, {kBase, kDrop}})},
      {"connect timed out: earlier delay dropped, resolver not asked",
       [](Config& c) {
         // ChaosBase answers this delay and its row counts it, but the later timeout becomes the
         // result on its own: TimeoutMs{3'000}, with no trace of the 9 ns.
         c.latency_ns = 9;
         c.connect_timeout_ms = 3'000;
       },
       connect, TimeoutMs{3'000},
       table_of({{kEngine, kEvaluations},
                 {kBase, kDelayNs},
                 {kFlow, kNA},
                 {kTiming, kContinue},
                 {kTransport, kTimeoutMs}})},
      {"uplink stream passes everything, reorder draw made", none, up, Continue{},
       table_of({{kEngine, kEvaluations},
                 {kGuard, kContinue},
                 {kBase, kContinue},
                 {kFlow, kContinue},
                 {kTiming, kContinue},
                 {kTransport, kContinue},
                 {kResolver, kNA},
                 {kPost, kContinue}})},
      {"delayed stream: no reorder draw", [](Config& c) { c.latency_ns = 9; }, down, DelayNs{9},
       table_of({{kEngine, kEvaluations},
                 {kGuard, kContinue},
                 {kBase, kDelayNs},
                 {kFlow, kContinue},
                 {kTiming, kContinue},
                 {kTransport, kContinue},
                 {kResolver, kNA}})},
      {"downlink reordered", [](Config& c) { c.reorder_ppm = 1'000'000; }, down, StageReorder{},
       table_of({{kEngine, kEvaluations},
                 {kGuard, kContinue},
                 {kBase, kContinue},
                 {kFlow, kContinue},
                 {kTiming, kContinue},
                 {kTransport, kContinue},
                 {kResolver, kNA},
                 {kPost, kStageReorder}})},
      {"receive timeout on downlink", [](Config& c) { c.recv_timeout_ms = 7; }, down, TimeoutMs{7},
       table_of({{kEngine, kEvaluations},
                 {kGuard, kContinue},
                 {kBase, kContinue},
                 {kFlow, kContinue},
                 {kTiming, kContinue},
                 {kTransport, kTimeoutMs}})},
      {"uplink post, no duplicates", none, post_up, Continue{}, table_of({{kPost, kContinue}})},
      {"downlink post counts nothing", [](Config& c) { c.duplicate_ppm = 1'000'000; }, post_down,
       Continue{}, table_of({})},
      {"payload transform counts its own row only", none, payload, Continue{},
       table_of({{kPayload, kContinue}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case starts its counters at zero, so the tables do not build up from
    // case to case.
    const ChaosEngine engine(time_);
    Config config;
    c.configure(config);
    EXPECT_EQ(c.evaluate(engine, config), c.expected);
    EXPECT_EQ(counters(engine), c.counts);
  }
}

// Checks that the pipeline returns the sum of its layers' delays: fixed latency, then a bandwidth
// wait for streams, then jitter drawn from the configured seed.
TEST_F(ChaosEngineTest, DelaysOfLayersAdd) {
  const ChaosEngine engine(time_);  // the bucket is empty at this instant
  Config config;
  config.seed = 4242;
  config.latency_ns = 5'000'000;
  config.jitter_ns = 3'000'000;
  // The divisor is jitter_ns + 1, so the jitter runs from 0 to 3,000,000 ns with both ends
  // included. Count 0 is the first draw of the timing stream.
  const uint64_t jitter0 = stateless_draw(4242, 0, kTimingVariationStream) % 3'000'001;
  EXPECT_EQ(engine.evaluate_connect(3, config), LayerDecision{DelayNs{5'000'000 + jitter0}});

  // A stream call adds the flow-control delay: 1,000 bytes at 8,000 bit/s from empty.
  config.bandwidth_bps = 8'000;
  // The second evaluation takes count 1 of the same stream. The bandwidth part is 1,000 bytes * 8
  // = 8,000 bits at 8,000 bit/s, exactly one second.
  const uint64_t jitter1 = stateless_draw(4242, 1, kTimingVariationStream) % 3'000'001;
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1'000, Direction::Uplink),
            LayerDecision{DelayNs{5'000'000 + kSecond + jitter1}});
  // No reorder draw after a delay.
  EXPECT_EQ(engine.chaos_base().random().draws_taken(), 0u);

  // These metrics see the final decision of an evaluation, so the two calls give two delay samples
  // although several layers contributed to each.
  const auto advanced = advanced_metrics_snapshot();
  EXPECT_EQ(advanced.delay_decisions, 2u);
  EXPECT_EQ(advanced.delay_samples, 2u);
  // The first delay lies between 5,000,000 and 8,000,000 ns. Which of the two buckets takes it
  // depends on the jitter drawn, so the test accepts either.
  EXPECT_EQ(advanced.bucket_counts[1] + advanced.bucket_counts[2], 1u);  // 5..8 ms
  EXPECT_EQ(advanced.bucket_counts[8], 1u);                              // just over 1 s
}

TEST_F(ChaosEngineTest, ContextOfEachEvaluation) {
  // A recording layer in the resolver position sees every evaluation that gets that far.
  FakeLayer recorder(LayerStage::ResolverFaults, "recorder", Continue{});
  // An unusual instant, so that finding 777 in the context proves it came from this clock.
  time_.now = 777;
  // The five pointers stand for chaos base, flow control, timing, transport and resolver, in that
  // order; null keeps the built-in layer. The engine holds a pointer to the fake, so the fake is
  // declared first and outlives it.
  const ChaosEngine engine(time_, {nullptr, nullptr, nullptr, nullptr, &recorder});
  Config config;
  config.latency_ns = 0;
  config.uplink_jitter_ns = 0;
  // The base bandwidth stays 0, so the values 0, 11 and 22 tell an unadjusted configuration, the
  // uplink group and the downlink group apart.
  config.uplink_bandwidth_bps = 11;
  config.downlink_bandwidth_bps = 22;

  struct Case {
    std::string name;
    std::function<void()> evaluate;
    uint64_t bytes;
    int32_t fd;
    OperationKind operation;
    Direction direction;
    uint64_t bandwidth_bps;  // shows which group the copy took
  };
  const Case cases[] = {
      {"connect", [&] { engine.evaluate_connect(7, config); }, 0, 7, OperationKind::Connect,
       Direction::Uplink, 11},
      {"lookup: configuration unchanged", [&] { engine.evaluate_dns_lookup(config); }, 0, -1,
       OperationKind::DnsLookup, Direction::Unspecified, 0},
      {"uplink stream", [&] { engine.evaluate_stream_pre(8, config, 0, Direction::Uplink); }, 0, 8,
       OperationKind::StreamUplink, Direction::Uplink, 11},
      {"downlink stream", [&] { engine.evaluate_stream_pre(9, config, 0, Direction::Downlink); }, 0,
       9, OperationKind::StreamDownlink, Direction::Downlink, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an evaluation that never reached the recorder would be checked against the
    // context of the case before.
    recorder.seen.reset();
    c.evaluate();
    // Fatal on purpose: the checks below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(recorder.seen.has_value());
    EXPECT_EQ(recorder.seen->bytes, c.bytes);
    EXPECT_EQ(recorder.seen->now_ns, 777u);
    EXPECT_EQ(recorder.seen->fd, c.fd);
    EXPECT_EQ(recorder.seen->operation, c.operation);
    EXPECT_EQ(recorder.seen->direction, c.direction);
    EXPECT_EQ(recorder.seen->config.bandwidth_bps, c.bandwidth_bps);
  }
}

// Gives the main pipeline decisions that it does not accept from a layer. It must answer with an
// Error naming that layer and stop, instead of passing the decision on.
TEST_F(ChaosEngineTest, MisbehavingLayersBecomeErrors) {
  struct Case {
    LayerDecision answer;
    std::string text;
  };
  const Case cases[] = {
      {StageReorder{}, "Fake_Layer returned a post-routing decision in main pipeline"},
      {Duplicate{2}, "Fake_Layer returned a post-routing decision in main pipeline"},
      {Mutate{{MutationRecord{}}}, "Fake_Layer returned an unsupported decision in main pipeline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // SetUp runs once for the whole test, not per case, and these metrics are shared by the
    // process. Without the reset, the second case would see two errors.
    reset_advanced_metrics();
    FakeLayer odd(LayerStage::TimingVariation, "Fake_Layer", c.answer);
    FakeLayer after(LayerStage::TransportFaults, "After", Continue{});
    const ChaosEngine engine(time_, {nullptr, nullptr, &odd, &after, nullptr});
    Config config;
    config.latency_ns = 5;  // a delay gathered before is dropped with the error
    EXPECT_EQ(engine.evaluate_connect(3, config), LayerDecision{Error{c.text}});
    // An error ends the pipeline just as a drop does, so the layer in the next position is never
    // asked.
    EXPECT_EQ(after.asked, 0);
    // The layer's row counts what it answered; the final decision counts as an error.
    EXPECT_EQ(counters(engine), table_of({{kEngine, kEvaluations},
                                          {kBase, kDelayNs},
                                          {kFlow, kNA},
                                          {kTiming, c.answer.index()}}));
    const auto advanced = advanced_metrics_snapshot();
    EXPECT_EQ(advanced.error_decisions, 1u);
    // The 5 ns delay and the rejected answer show up in the layer rows alone; none of them may
    // reach the metrics of final decisions.
    EXPECT_EQ(advanced.delay_decisions + advanced.stage_reorder_decisions +
                  advanced.duplicate_decisions + advanced.mutate_decisions,
              0u);
  }
}

// Adding 5 to UINT64_MAX - 1 would wrap round to 3 and turn a huge delay into almost none. The
// total has to stay at UINT64_MAX instead.
TEST_F(ChaosEngineTest, PipelineDelayTotalSaturates) {
  // The built-in flow control does not apply to a connect, so a fake that claims to apply is
  // needed to get a delay from this position.
  FakeLayer big(LayerStage::FlowControl, "Big", DelayNs{UINT64_MAX - 1}, true);
  FakeLayer more(LayerStage::TimingVariation, "More", DelayNs{5});
  // Would end the pipeline with a drop if it were asked. The delay result and the zero count show
  // that applies_to is honoured.
  FakeLayer skipped(LayerStage::ResolverFaults, "Skipped", Drop{}, false);
  const ChaosEngine engine(time_, {nullptr, &big, &more, nullptr, &skipped});
  EXPECT_EQ(engine.evaluate_connect(3, Config{}), LayerDecision{DelayNs{UINT64_MAX}});
  EXPECT_EQ(skipped.asked, 0);
}

// A group field of 0 means unset, so a direction cannot use 0 to switch off a non-zero base value.
TEST(DirectionAdjusted, NonZeroGroupFieldsReplaceTheBase) {
  Config base;
  base.latency_ns = 1;
  base.jitter_ns = 2;
  base.loss_ppm = 3;
  base.burst_len = 4;
  base.bandwidth_bps = 5;
  base.uplink_latency_ns = 10;  // the rest of the uplink group is 0 and keeps the base
  base.uplink_bandwidth_bps = 50;
  base.downlink_jitter_ns = 20;
  base.downlink_loss_ppm = 30;
  base.downlink_burst_len = 40;

  const Config up = direction_adjusted(base, Direction::Uplink);
  // Latency and bandwidth come from the uplink group; 2, 3 and 4 are the base values, because the
  // uplink fields for them are 0.
  EXPECT_EQ((std::array{up.latency_ns, up.jitter_ns, up.loss_ppm, up.burst_len, up.bandwidth_bps}),
            (std::array<uint64_t, 5>{10, 2, 3, 4, 50}));
  const Config down = direction_adjusted(base, Direction::Downlink);
  EXPECT_EQ((std::array{down.latency_ns, down.jitter_ns, down.loss_ppm, down.burst_len,
                        down.bandwidth_bps}),
            (std::array<uint64_t, 5>{1, 20, 30, 40, 5}));
  // Nothing else changes.
  Config expected = base;
  // The copy keeps its group fields as they were, uplink_latency_ns included. Comparing the
  // complete Config catches a change to any other field.
  expected.latency_ns = 10;
  expected.bandwidth_bps = 50;
  EXPECT_EQ(up, expected);
}

// A connect takes the uplink group just as an uplink stream does. The group value replaces the
// base one, giving 6,000 and not 10,000, and downlink keeps 4,000.
TEST_F(ChaosEngineTest, UplinkLatencyOverridesOnlyWhenSet) {
  const ChaosEngine engine(time_);
  Config config;
  config.latency_ns = 4'000;
  EXPECT_EQ(engine.evaluate_connect(3, config), LayerDecision{DelayNs{4'000}});
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1, Direction::Uplink),
            LayerDecision{DelayNs{4'000}});
  config.uplink_latency_ns = 6'000;
  EXPECT_EQ(engine.evaluate_connect(3, config), LayerDecision{DelayNs{6'000}});
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1, Direction::Uplink),
            LayerDecision{DelayNs{6'000}});
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1, Direction::Downlink),
            LayerDecision{DelayNs{4'000}});
}

// With a seed in the configuration, draw number n is a pure function of seed, n and stream, so the
// test can predict each of the 20 outcomes.
TEST_F(ChaosEngineTest, ReorderDrawUsesTheChaosBaseSource) {
  const ChaosEngine engine(time_);
  Config config;
  config.seed = 99;
  config.reorder_ppm = 500'000;
  for (uint64_t counter = 0; counter < 20; ++counter) {
    // A chance in ppm fires when the draw modulo 1,000,000 is below it, here for half of the
    // possible values.
    const bool fires = stateless_draw(99, counter, kChaosBaseStream) % 1'000'000 < 500'000;
    // Directions alternate while the expected count runs straight on, which shows that both take
    // from one sequence.
    EXPECT_EQ(engine.evaluate_stream_pre(
                  3, config, 10, counter % 2 == 0 ? Direction::Uplink : Direction::Downlink),
              fires ? LayerDecision{StageReorder{}} : LayerDecision{Continue{}});
  }
  // One draw per call: with no loss configured, the chaos base layer itself takes nothing from the
  // source it shares with reordering.
  EXPECT_EQ(engine.chaos_base().random().draws_taken(), 20u);
  // auto copies the row out, since the table returned by counters is a temporary.
  const auto post = counters(engine)[static_cast<size_t>(kPost)];
  EXPECT_EQ(post[kContinue] + post[kStageReorder], 20u);
  EXPECT_EQ(advanced_metrics_snapshot().stage_reorder_decisions, post[kStageReorder]);
}

// Covers chances that need no randomness: 0 never fires, and 1,000,000 or more always does. A
// maximum of 0 still allows one copy.
TEST_F(ChaosEngineTest, DuplicateTrials) {
  struct Case {
    uint64_t ppm;
    uint64_t max_count;
    LayerDecision expected;
    uint64_t draws;
  };
  const Case cases[] = {
      {0, 5, Continue{}, 0},
      {1'000'000, 0, Duplicate{1}, 0},
      {1'000'000, 3, Duplicate{3}, 0},
      {2'000'000, 3, Duplicate{3}, 0},
      // Always firing takes no draws; the copies are bounded like the trials.
      {1'000'000, UINT64_MAX, Duplicate{kMaxDuplicateTrials}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, max " << c.max_count);
    const ChaosEngine engine(time_);
    Config config;
    config.seed = 5;
    config.duplicate_ppm = c.ppm;
    config.duplicate_max_count = c.max_count;
    EXPECT_EQ(engine.evaluate_stream_post(config, Direction::Uplink), c.expected);
    EXPECT_EQ(engine.chaos_base().random().draws_taken(), c.draws);
    // The post-routing row is the sole count, with no engine evaluation beside it.
    EXPECT_EQ(counters(engine), table_of({{kPost, c.expected.index()}}));
  }
}

// Each of the eight possible copies is a trial of its own with its own draw, and the result is the
// number that fired, not the position of the first miss.
TEST_F(ChaosEngineTest, UncertainDuplicatesCountFiredTrials) {
  const ChaosEngine engine(time_);
  Config config;
  config.seed = 17;
  config.duplicate_ppm = 500'000;
  config.duplicate_max_count = 8;
  uint64_t expected = 0;
  for (uint64_t counter = 0; counter < 8; ++counter) {
    expected += stateless_draw(17, counter, kChaosBaseStream) % 1'000'000 < 500'000;
  }
  // Guards the choice of seed: with no trial fired, the comparison below would ask for
  // Duplicate{0}.
  ASSERT_GT(expected, 0u);
  EXPECT_EQ(engine.evaluate_stream_post(config, Direction::Uplink),
            LayerDecision{Duplicate{expected}});
  EXPECT_EQ(engine.chaos_base().random().draws_taken(), 8u);
  // Read before the next post call, which may add a second duplicate decision.
  EXPECT_EQ(advanced_metrics_snapshot().duplicate_decisions, 1u);

  // An unbounded count is held to a bounded number of trials.
  config.duplicate_max_count = UINT64_MAX;
  const auto capped = engine.evaluate_stream_post(config, Direction::Uplink);
  ASSERT_TRUE(std::holds_alternative<Duplicate>(capped));
  // The exact count depends on the draws, so the test sets an upper bound here. The draw total
  // below is exact: the first 8 plus one for each trial up to the limit.
  EXPECT_LE(std::get<Duplicate>(capped).count, kMaxDuplicateTrials);
  EXPECT_EQ(engine.chaos_base().random().draws_taken(), 8 + kMaxDuplicateTrials);
}

// The byte total belongs to a descriptor and is shared by both directions. It outlives a metrics
// reset and ends when the descriptor is forgotten.
TEST_F(ChaosEngineTest, DescriptorStateForwardsToTransportFaults) {
  ChaosEngine engine(time_);
  Config config;
  config.reset_after_bytes = 100;
  // The 100 recorded bytes meet the configured limit of 100, so the next evaluation on descriptor
  // 3 answers with a reset.
  engine.record_stream_bytes(3, 100);
  const LayerDecision reset = ConnectionErrorKind{QUARVELIX_CONN_ERROR_RESET};
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1, Direction::Downlink), reset);
  engine.reset_metrics();  // counters only: the byte total stays
  EXPECT_EQ(counters(engine), Table{});
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1, Direction::Uplink), reset);
  engine.forget(3, LifeEnd::Closed);
  EXPECT_EQ(engine.evaluate_stream_pre(3, config, 1, Direction::Uplink), LayerDecision{Continue{}});
}

// A burst and the two-state channel belong to one descriptor: a new one with the number
// neither owes drops nor starts in the bad state.
TEST_F(ChaosEngineTest, LossHistoryEndsWithItsDescriptor) {
  ChaosEngine engine(time_);
  Config lossy;
  lossy.loss_ppm = 1'000'000;
  // A loss that fires starts a run of two drops: the one returned at once and one owed to the next
  // evaluation on the same descriptor.
  lossy.burst_len = 2;
  EXPECT_EQ(engine.evaluate_connect(3, lossy), LayerDecision{Drop{}});
  // This configuration has no loss of its own, so the drop can only come from the burst begun by
  // the connect.
  EXPECT_EQ(engine.evaluate_stream_pre(3, Config{}, 1, Direction::Uplink), LayerDecision{Drop{}})
      << "owed";
  EXPECT_EQ(engine.evaluate_connect(3, lossy), LayerDecision{Drop{}});
  engine.forget(3, LifeEnd::Closed);
  EXPECT_EQ(engine.evaluate_stream_pre(3, Config{}, 1, Direction::Uplink),
            LayerDecision{Continue{}});

  Config two_state;
  two_state.ge_enabled = 1;
  // The move to the bad state is certain and happens before the loss is decided, so the very first
  // connect is already dropped.
  two_state.ge_p_good_to_bad_ppm = 1'000'000;
  two_state.ge_loss_bad_ppm = 1'000'000;
  EXPECT_EQ(engine.evaluate_connect(3, two_state), LayerDecision{Drop{}});
  // Now nothing can lead into the bad state. A drop after this shows that the state was
  // remembered, and a pass after forget shows that it was cleared.
  two_state.ge_p_good_to_bad_ppm = 0;
  EXPECT_EQ(engine.evaluate_connect(3, two_state), LayerDecision{Drop{}}) << "still bad";
  engine.forget(3, LifeEnd::Closed);
  EXPECT_EQ(engine.evaluate_connect(3, two_state), LayerDecision{Continue{}});
}

TEST_F(ChaosEngineTest, EachLayerReadsTheSeedAtConstruction) {
  // A leading plus sign is accepted and the value is 42. The engine must be built while the
  // variable is set.
  setenv("QUARVELIX_SEED", "+42", 1);
  const ChaosEngine seeded(time_);
  unsetenv("QUARVELIX_SEED");  // read once: later changes do not matter
  EXPECT_TRUE(seeded.chaos_base().random().seeded());
  EXPECT_TRUE(seeded.timing_variation().random().seeded());
  EXPECT_TRUE(seeded.transport_faults().random().seeded());
  EXPECT_TRUE(seeded.resolver_faults().random().seeded());
  // Same value, no per-layer offset: the jitter comes from ChaCha12(42) like the others would.
  Config config;
  config.jitter_ns = 1'000;
  // config.seed is left unset here, so the jitter uses the generator seeded from the environment.
  // It is the first 32-bit output modulo 1,001, which gives 0 to 1,000 ns.
  EXPECT_EQ(seeded.evaluate_connect(3, config),
            LayerDecision{DelayNs{ChaCha12Rng(42).next_u32() % 1'001}});

  // A minus sign, a leading space, empty text and 2^64, one more than a 64-bit value can hold.
  // Each leaves the engine unseeded instead of giving it a partly read number.
  for (const char* rejected : {"-1", " 42", "", "18446744073709551616"}) {
    SCOPED_TRACE(rejected);
    setenv("QUARVELIX_SEED", rejected, 1);
    const ChaosEngine unseeded(time_);
    EXPECT_FALSE(unseeded.chaos_base().random().seeded());
    EXPECT_FALSE(unseeded.timing_variation().random().seeded());
    EXPECT_FALSE(unseeded.transport_faults().random().seeded());
    EXPECT_FALSE(unseeded.resolver_faults().random().seeded());
  }
}

// Four threads share one engine, and no count or draw may be lost or taken twice. The totals are
// exact, although which thread gets which draw is not.
TEST_F(ChaosEngineTest, ConcurrentEvaluationsAddUp) {
  const ChaosEngine engine(time_);
  Config config;
  config.seed = 31;
  config.reorder_ppm = 500'000;
  config.duplicate_ppm = 1'000'000;
  config.dns_nxdomain_ppm = 500'000;
  constexpr int kThreads = 4, kRounds = 2'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        engine.evaluate_connect(t, config);
        engine.evaluate_stream_pre(t, config, 10,
                                   i % 2 == 0 ? Direction::Uplink : Direction::Downlink);
        engine.evaluate_stream_post(config, Direction::Uplink);
        engine.evaluate_dns_lookup(config);
      }
    });
  }
  // Counters are compared only after the joins, when no evaluation is still running.
  for (auto& thread : threads) thread.join();

  constexpr uint64_t n = kThreads * kRounds;
  const Table t = counters(engine);
  const auto row = [&](LayerStage s) { return t[static_cast<size_t>(s)]; };
  // With n = 4 * 2,000 = 8,000 this is 24,000: connect, stream-pre and lookup count as
  // evaluations, and the post call does not.
  EXPECT_EQ(row(kEngine)[kEvaluations], 3 * n);
  EXPECT_EQ(row(kGuard)[kContinue], n);
  // The base layer applies to the connect and the stream call of each round but not to the lookup;
  // flow control applies to the stream call alone.
  EXPECT_EQ(row(kBase)[kContinue], 2 * n);
  EXPECT_EQ(row(kBase)[kNA], n);
  EXPECT_EQ(row(kFlow)[kContinue], n);
  EXPECT_EQ(row(kFlow)[kNA], 2 * n);
  EXPECT_EQ(row(kResolver)[kContinue] + row(kResolver)[kNxdomain], n);
  EXPECT_EQ(row(kResolver)[kNA], 2 * n);
  // These two come from the reorder draws alone: duplicates are certain here, so the post calls
  // all land in the duplicate column.
  EXPECT_EQ(row(kPost)[kContinue] + row(kPost)[kStageReorder], n);
  EXPECT_EQ(row(kPost)[kDuplicate], n);
  // Every reorder draw took exactly one count of the shared stateless sequence.
  EXPECT_EQ(engine.chaos_base().random().draws_taken(), n);
  EXPECT_EQ(engine.resolver_faults().random().draws_taken(), n);
  // The draws taken are exactly counts 0 to n - 1, in whatever order the threads took them, so
  // summing over that range gives the right totals.
  uint64_t expected_reorders = 0, expected_nxdomains = 0;
  for (uint64_t c = 0; c < n; ++c) {
    expected_reorders += stateless_draw(31, c, kChaosBaseStream) % 1'000'000 < 500'000;
    expected_nxdomains += stateless_draw(31, c, kResolverFaultsStream) % 1'000'000 < 500'000;
  }
  EXPECT_EQ(row(kPost)[kStageReorder], expected_reorders);
  EXPECT_EQ(row(kResolver)[kNxdomain], expected_nxdomains);
  const auto advanced = advanced_metrics_snapshot();
  EXPECT_EQ(advanced.stage_reorder_decisions, expected_reorders);
  EXPECT_EQ(advanced.nxdomain_decisions, expected_nxdomains);
  EXPECT_EQ(advanced.duplicate_decisions, n);
}

TEST(GlobalEngine, OneInstanceForAllThreads) {
  // Sized before the threads start, so each one writes its own slot and no lock is needed.
  std::vector<const ChaosEngine*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &global_fault_osi_engine(); });
  }
  for (auto& thread : threads) thread.join();
  for (const ChaosEngine* engine : seen) EXPECT_EQ(engine, &global_fault_osi_engine());
}

}  // namespace
}  // namespace quarvelix
