/*
 * Checks how R7PayloadTransform chooses the payloads it rewrites and what bytes come out. The
 * static apply_mutation is tested first, on input bytes and a hand-built record.
 * process_with_buffer is then driven mostly through CallSetup, which starts from settings that do
 * mutate, so that a test changes only what it is about. The result is a pair of the decision and
 * the new bytes, and a Mutate decision may come without new bytes. The layer carries its payload
 * count and its draws from call to call, so a test that needs a known start builds a new one.
 */
#include "layers/r7_payload_transform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace quarvelix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a record the way the layer lays it out: the inserted bytes or the search pattern start at
// data[0], the replacement bytes at data[32]. The copies check no bounds, so `data` may hold at
// most 64 bytes and `with` at most 32, and a `with` that is not empty overwrites whatever `data`
// put past its 32nd byte.
MutationRecord record(MutationKind kind, uint64_t a = 0, uint64_t b = 0, std::string_view data = {},
                      std::string_view with = {}) {
  MutationRecord r;
  r.kind = kind;
  r.param_a = a;
  r.param_b = b;
  std::copy(data.begin(), data.end(), r.data.begin());
  std::copy(with.begin(), with.end(), r.data.begin() + 32);
  return r;
}

constexpr uint64_t kNoLimit = UINT64_MAX;
const std::string k32(32, 'x');

// The limit applies to the length of the output, not of the input: inserting 2 bytes into "hello"
// gives 7 and is refused at a limit of 6, while cutting "hello" to 3 is refused only because 3 is
// above 2. A refused mutation leaves the payload whole; it is never shortened to fit.
TEST(ApplyMutation, EachKindAndItsNoChangeRules) {
  using K = MutationKind;
  struct Case {
    const char* name;
    Bytes input;
    MutationRecord record;
    uint64_t max;
    // nullopt means the payload stays as it is, while an empty Bytes is a real replacement by zero
    // bytes. Truncating to 0 gives the latter.
    ReplacementPayload expected;
  };
  // The corrupt count is a number of steps, not of changed bytes: in the first corrupt row 5 steps
  // change only the bytes at 1, 3 and 9. For a replace, param_a is the length of the pattern and
  // param_b that of its replacement, and both are cut to 32, so 500 and 500 swap exactly the 32
  // bytes between the brackets.
  const Case cases[] = {
      {"truncate", bytes("hello"), record(K::Truncate, 3), kNoLimit, bytes("hel")},
      {"truncate to 0", bytes("hello"), record(K::Truncate, 0), kNoLimit, Bytes{}},
      {"truncate to 0 with max 0", bytes("hello"), record(K::Truncate, 0), 0, Bytes{}},
      {"truncate to the length", bytes("hello"), record(K::Truncate, 5), kNoLimit, std::nullopt},
      {"truncate past the length", bytes("hello"), record(K::Truncate, 9), kNoLimit, std::nullopt},
      {"truncate above max", bytes("hello"), record(K::Truncate, 3), 2, std::nullopt},

      // Expected patterns computed independently from the LCG walk.
      {"corrupt", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, record(K::Corrupt, 5, 7), kNoLimit,
       Bytes{0, 235, 2, 201, 4, 5, 6, 7, 8, 235}},
      {"corrupt zeros", Bytes(16, 0), record(K::Corrupt, 3, 42), kNoLimit,
       Bytes{0, 0, 0, 0, 229, 0, 159, 0, 73, 0, 0, 0, 0, 0, 0, 0}},
      {"corrupt count 0", bytes("hello"), record(K::Corrupt, 0, 7), kNoLimit, std::nullopt},
      {"corrupt empty", Bytes{}, record(K::Corrupt, 5, 7), kNoLimit, std::nullopt},
      {"corrupt above max", Bytes(16, 0), record(K::Corrupt, 3, 42), 15, std::nullopt},

      {"insert at start", bytes("hello"), record(K::Insert, 0, 2, "XYZ"), kNoLimit,
       bytes("XYhello")},
      {"insert inside", bytes("hello"), record(K::Insert, 2, 3, "XYZ"), kNoLimit,
       bytes("heXYZllo")},
      {"insert at the end appends", bytes("hello"), record(K::Insert, 5, 1, "XYZ"), 6,
       bytes("helloX")},
      {"insert past the end", bytes("hello"), record(K::Insert, 6, 1, "XYZ"), kNoLimit,
       std::nullopt},
      {"insert nothing", bytes("hello"), record(K::Insert, 0, 0, "XYZ"), kNoLimit, std::nullopt},
      {"insert above max", bytes("hello"), record(K::Insert, 0, 2, "XYZ"), 6, std::nullopt},
      {"insert into empty", Bytes{}, record(K::Insert, 0, 2, "XYZ"), kNoLimit, bytes("XY")},
      {"insert length capped at 64", Bytes{1}, record(K::Insert, 1, 1'000, std::string(64, 'i')),
       65,
       [] {
         // The one input byte followed by 64 inserted ones makes 65, exactly the limit. The
         // requested 1,000 therefore has to be capped before the limit is checked; 1,001 bytes
         // would have been refused.
         Bytes b(65, 'i');
         b[0] = 1;
         return b;
       }()},

      {"replace first only", bytes("abcabc"), record(K::Replace, 2, 3, "bc", "XYZ"), kNoLimit,
       bytes("aXYZabc")},
      {"replace with nothing deletes", bytes("abcabc"), record(K::Replace, 1, 0, "c"), kNoLimit,
       bytes("ababc")},
      {"replace not found", bytes("abcabc"), record(K::Replace, 2, 1, "cb", "Z"), kNoLimit,
       std::nullopt},
      {"replace find length 0", bytes("abc"), record(K::Replace, 0, 1, "", "Z"), kNoLimit,
       std::nullopt},
      {"replace pattern longer than payload", bytes("ab"), record(K::Replace, 3, 1, "abc", "Z"),
       kNoLimit, std::nullopt},
      {"replace by itself", bytes("abc"), record(K::Replace, 1, 1, "b", "b"), kNoLimit,
       std::nullopt},
      {"replace above max", bytes("abc"), record(K::Replace, 1, 3, "b", "XYZ"), 4, std::nullopt},
      {"replace at max", bytes("abc"), record(K::Replace, 1, 2, "b", "XY"), 4, bytes("aXYc")},
      {"replace lengths capped at 32", bytes("<" + k32 + ">"),
       record(K::Replace, 500, 500, k32, std::string(32, 'y')), kNoLimit,
       bytes("<" + std::string(32, 'y') + ">")},

      {"first byte", bytes("hello"), record(K::SetFirstByte), kNoLimit,
       Bytes{0xFF, 'e', 'l', 'l', 'o'}},
      {"first byte already set", Bytes{0xFF, 1}, record(K::SetFirstByte), kNoLimit, std::nullopt},
      {"first byte of empty", Bytes{}, record(K::SetFirstByte), kNoLimit, std::nullopt},
      {"first byte above max", bytes("hello"), record(K::SetFirstByte), 4, std::nullopt},

      {"swap", bytes("hello"), record(K::Swap, 0, 4), kNoLimit, bytes("oellh")},
      {"swap equal indexes", bytes("hello"), record(K::Swap, 1, 1), kNoLimit, std::nullopt},
      {"swap equal bytes", bytes("hello"), record(K::Swap, 2, 3), kNoLimit, std::nullopt},
      {"swap index a out of range", bytes("hello"), record(K::Swap, 5, 0), kNoLimit, std::nullopt},
      {"swap index b out of range", bytes("hello"), record(K::Swap, 0, UINT64_MAX), kNoLimit,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(R7PayloadTransform::apply_mutation(c.input, c.record, c.max), c.expected);
  }
}

TEST(ApplyMutation, HugeCorruptCountFinishesAndIsCapped) {
  const Bytes input(61, 0);
  const auto capped = R7PayloadTransform::apply_mutation(
      input, record(MutationKind::Corrupt, kMaxCorruptSteps, 3), kNoLimit);
  // Without a cap, UINT64_MAX steps would not finish in practical time. Equality with the run at
  // kMaxCorruptSteps shows that the surplus steps are dropped rather than the mutation being
  // refused.
  const auto huge = R7PayloadTransform::apply_mutation(
      input, record(MutationKind::Corrupt, UINT64_MAX, 3), kNoLimit);
  // Has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size(), input.size());
  EXPECT_EQ(huge, capped);
}

// A call that every rule lets through: a 5-byte uplink send, kind SetFirstByte.
struct CallSetup {
  Config config;
  OperationKind operation = OperationKind::StreamUplink;
  Direction direction = Direction::Uplink;
  uint64_t now_ns = 1'000;
  Bytes payload = bytes("hello");
  int calls = 1;  // payloads of the descriptor so far, this one included

  CallSetup() {
    config.payload_mutation_enabled = 1;
    config.payload_mutation_ppm = 1'000'000;
    config.payload_mutation_kind = QUARVELIX_MUTATION_SET_FIRST_BYTE;
    // This has to be set, because a limit of 0 would block everything except truncation to zero
    // bytes.
    config.payload_max_output_len = kNoLimit;
  }

  // The last of `calls` payloads through a fresh, unseeded layer.
  std::pair<LayerDecision, ReplacementPayload> run() const {
    const LayerContext ctx{payload.size(), now_ns, 3, config, operation, direction};
    // A new layer restarts both the payload count and the draw counter, so two runs of an
    // unchanged setup give the same result.
    const R7PayloadTransform layer(std::nullopt);
    // Earlier payloads only advance the layer's count and their results are dropped. With calls at
    // 3 this loops twice, and the return line sends the third payload.
    for (int i = 1; i < calls; ++i) layer.process_with_buffer(ctx, payload);
    return layer.process_with_buffer(ctx, payload);
  }
};

// Looks at the decision alone; whether any bytes changed is told by the replacement next to it.
bool mutates(const LayerDecision& decision) { return std::holds_alternative<Mutate>(decision); }

TEST(ProcessWithBuffer, EligibilityRules) {
  struct Case {
    const char* name;
    std::function<void(CallSetup&)> change;
    bool mutate;
  };
  const auto op = [](OperationKind o, Direction d) {
    return [=](CallSetup& s) { s.operation = o, s.direction = d; };
  };
  const auto dir = [](uint64_t wanted, Direction d) {
    return [=](CallSetup& s) { s.config.payload_direction = wanted, s.direction = d; };
  };
  // The first stateless draw of a layer under decision seed 0x1234.
  const uint64_t draw = stateless_draw(0x1234, 0, kPayloadTransformStream) % kAlways;
  // The row for the first of every 3 payloads sets the clock to 999, a multiple of 3, to show that
  // the payload count decides and not the time. The two threshold rows use the known first draw: a
  // probability equal to the draw does not fire, one more does, so the comparison is draw <
  // probability.
  const Case cases[] = {
      {"baseline", [](CallSetup&) {}, true},
      {"empty payload", [](CallSetup& s) { s.payload.clear(); }, false},
      {"connect", op(OperationKind::Connect, Direction::Uplink), false},
      {"resolver lookup", op(OperationKind::DnsLookup, Direction::Unspecified), false},
      {"downlink stream", op(OperationKind::StreamDownlink, Direction::Downlink), true},
      {"disabled", [](CallSetup& s) { s.config.payload_mutation_enabled = 0; }, false},
      {"enabled by any non-zero", [](CallSetup& s) { s.config.payload_mutation_enabled = 7; },
       true},

      {"uplink only, uplink call", dir(QUARVELIX_PAYLOAD_UPLINK, Direction::Uplink), true},
      {"uplink only, downlink call", dir(QUARVELIX_PAYLOAD_UPLINK, Direction::Downlink), false},
      {"downlink only, uplink call", dir(QUARVELIX_PAYLOAD_DOWNLINK, Direction::Uplink), false},
      {"downlink only, downlink call", dir(QUARVELIX_PAYLOAD_DOWNLINK, Direction::Downlink), true},
      {"uplink only, unspecified", dir(QUARVELIX_PAYLOAD_UPLINK, Direction::Unspecified), false},
      {"downlink only, unspecified", dir(QUARVELIX_PAYLOAD_DOWNLINK, Direction::Unspecified),
       false},
      {"both, unspecified", dir(QUARVELIX_PAYLOAD_BOTH, Direction::Unspecified), true},
      // A raw direction byte of 3 or more is neither way nor unspecified: no rule skips it.
      {"uplink only, direction byte 5", dir(QUARVELIX_PAYLOAD_UPLINK, static_cast<Direction>(5)),
       true},
      {"downlink only, direction byte 5",
       dir(QUARVELIX_PAYLOAD_DOWNLINK, static_cast<Direction>(5)), true},

      {"every 3rd, first payload", [](CallSetup& s) { s.config.payload_every_n = 3, s.now_ns = 999; },
       false},
      {"every 3rd, third payload", [](CallSetup& s) { s.config.payload_every_n = 3, s.calls = 3; },
       true},
      {"every 3rd, sixth payload", [](CallSetup& s) { s.config.payload_every_n = 3, s.calls = 6; },
       true},
      {"every 1", [](CallSetup& s) { s.config.payload_every_n = 1; }, true},
      {"every 0", [](CallSetup& s) { s.config.payload_every_n = 0; }, true},

      {"below min length", [](CallSetup& s) { s.config.payload_min_len = 6; }, false},
      {"at min length", [](CallSetup& s) { s.config.payload_min_len = 5; }, true},
      {"above max length", [](CallSetup& s) { s.config.payload_max_len = 4; }, false},
      {"at max length", [](CallSetup& s) { s.config.payload_max_len = 5; }, true},

      {"probability 0", [](CallSetup& s) { s.config.payload_mutation_ppm = 0; }, false},
      {"probability above always", [](CallSetup& s) { s.config.payload_mutation_ppm = 5'000'000; },
       true},
      {"draw at the threshold",
       [draw](CallSetup& s) { s.config.seed = 0x1234, s.config.payload_mutation_ppm = draw; },
       false},
      {"draw below the threshold",
       [draw](CallSetup& s) { s.config.seed = 0x1234, s.config.payload_mutation_ppm = draw + 1; },
       true},

      {"no kind", [](CallSetup& s) { s.config.payload_mutation_kind = 0; }, false},
      {"kind past the last",
       [](CallSetup& s) { s.config.payload_mutation_kind = QUARVELIX_MUTATION_SWAP + 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallSetup setup;
    c.change(setup);
    const auto [decision, replacement] = setup.run();
    EXPECT_EQ(mutates(decision), c.mutate);
    if (c.mutate) {
      // This is the baseline "hello" with its first byte set, so rows that expect a mutation must
      // keep that payload and that kind.
      EXPECT_EQ(replacement, (Bytes{0xFF, 'e', 'l', 'l', 'o'}));
    } else {
      // A payload that is passed over gives a plain Continue, without a record or new bytes.
      EXPECT_EQ(decision, LayerDecision{Continue{}});
      EXPECT_FALSE(replacement);
    }
  }
}

TEST(ProcessWithBuffer, RecordIsBuiltFromTheConfiguration) {
  CallSetup setup;
  Config& c = setup.config;
  // A dry run still answers Mutate with the full record, which lets the test compare records for
  // parameters that would not fit the 5-byte payload.
  c.payload_dry_run = 1;
  c.truncate_len = 11;
  c.corrupt_count = 21;
  c.corrupt_seed = 22;
  c.insert_offset = 31;
  c.insert_len = 32;
  c.replace_find_len = 41;
  c.replace_with_len = 42;
  c.swap_index_a = 61;
  c.swap_index_b = 62;
  // The three byte ranges do not overlap (100 to 163 here, 0 to 31 and 200 to 231 below), so bytes
  // copied from the wrong field would show up in the record.
  for (size_t i = 0; i < 64; ++i) c.insert_bytes[i] = static_cast<uint8_t>(100 + i);
  for (size_t i = 0; i < 32; ++i) {
    c.replace_find[i] = static_cast<uint8_t>(i);
    c.replace_with[i] = static_cast<uint8_t>(200 + i);
  }
  MutationRecord insert = record(MutationKind::Insert, 31, 32);
  // All 64 bytes are expected although insert_len is 32: the array is copied whole and the length
  // travels in param_b.
  std::memcpy(insert.data.data(), c.insert_bytes, 64);
  // The lengths 41 and 42 are expected unchanged even though they exceed 32. Building the record
  // does not cap them; that happens in apply_mutation.
  MutationRecord replace = record(MutationKind::Replace, 41, 42);
  for (size_t i = 0; i < 32; ++i) {
    replace.data[i] = static_cast<uint8_t>(i);
    replace.data[32 + i] = static_cast<uint8_t>(200 + i);
  }
  const std::pair<uint64_t, MutationRecord> cases[] = {
      {QUARVELIX_MUTATION_TRUNCATE, record(MutationKind::Truncate, 11)},
      {QUARVELIX_MUTATION_CORRUPT, record(MutationKind::Corrupt, 21, 22)},
      {QUARVELIX_MUTATION_INSERT, insert},
      {QUARVELIX_MUTATION_REPLACE, replace},
      {QUARVELIX_MUTATION_SET_FIRST_BYTE, record(MutationKind::SetFirstByte)},
      {QUARVELIX_MUTATION_SWAP, record(MutationKind::Swap, 61, 62)},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind);
    // `c` refers to the configuration inside `setup`, so the next run uses this kind. The
    // parameters of the other kinds stay set and must not leak into the record.
    c.payload_mutation_kind = kind;
    const auto [decision, replacement] = setup.run();
    EXPECT_EQ(decision, LayerDecision{Mutate{{expected}}});
    EXPECT_FALSE(replacement) << "a dry run leaves the payload alone";
  }
}

TEST(ProcessWithBuffer, MutateEvenWhenNothingChanges) {
  CallSetup setup;
  // The first byte already has the value that the mutation would write.
  setup.payload = Bytes{0xFF, 'a'};
  auto [decision, replacement] = setup.run();
  EXPECT_TRUE(mutates(decision));
  EXPECT_FALSE(replacement);

  setup.config.payload_mutation_kind = QUARVELIX_MUTATION_TRUNCATE;
  // The payload is 2 bytes long, so truncating to 2 removes nothing.
  setup.config.truncate_len = 2;
  std::tie(decision, replacement) = setup.run();
  EXPECT_TRUE(mutates(decision));
  EXPECT_FALSE(replacement);
}

TEST(ProcessWithBuffer, MaxOutputZeroAllowsOnlyTruncationToZero) {
  CallSetup setup;
  Config& c = setup.config;
  // The settings below give the kinds something to do on "hello", such as an 'l' to find or 4
  // corrupting steps, so that the limit is what holds them back.
  c.payload_max_output_len = 0;
  c.truncate_len = 0;
  c.corrupt_count = 4;
  c.insert_len = 2;
  c.replace_find_len = 1;
  c.replace_find[0] = 'l';
  c.swap_index_b = 1;
  // The loop counts through the kind constants, so it relies on their being consecutive from
  // truncate to swap; a kind added after swap would not be covered.
  for (uint64_t kind = QUARVELIX_MUTATION_TRUNCATE; kind <= QUARVELIX_MUTATION_SWAP; ++kind) {
    SCOPED_TRACE(kind);
    c.payload_mutation_kind = kind;
    const auto [decision, replacement] = setup.run();
    EXPECT_TRUE(mutates(decision));
    // Truncation to 0 yields an engaged optional holding no bytes, which does not compare equal to
    // the nullopt of the other kinds.
    EXPECT_EQ(replacement,
              kind == QUARVELIX_MUTATION_TRUNCATE ? ReplacementPayload{Bytes{}} : std::nullopt);
  }
}

TEST(ProcessWithBuffer, CorruptionIsDeterministic) {
  CallSetup setup;
  setup.payload = Bytes(256, 0x5A);
  setup.now_ns = 123'456'789;
  setup.config.payload_mutation_kind = QUARVELIX_MUTATION_CORRUPT;
  setup.config.corrupt_count = 16;
  setup.config.seed = 0xABCD;
  setup.config.corrupt_seed = 99;

  // Each run uses its own layer, so equal results come from the settings and not from state kept
  // between the calls.
  const auto first = setup.run();
  const auto second = setup.run();
  ASSERT_TRUE(mutates(first.first));
  ASSERT_TRUE(first.second);
  EXPECT_EQ(first, second);
  EXPECT_NE(*first.second, setup.payload);

  // Only the corrupt seed changes. The decision seed stays at 0xABCD, so a different output can
  // only come from the corruption itself.
  setup.config.corrupt_seed = 100;
  const auto other = setup.run();
  ASSERT_TRUE(other.second);
  EXPECT_NE(other.second, first.second) << "the corrupt seed chooses the pattern";
}

// Which payloads are rewritten comes from the seeded draws and each descriptor's count,
// never the clock: two runs with one seed rewrite the same payloads, whenever they run.
TEST(ProcessWithBuffer, SeededRunsRewriteTheSamePayloads) {
  // Returns one character per payload, 'x' for a Mutate decision and '.' for any other, so that
  // two runs compare as strings and a failure prints the pattern.
  const auto pattern = [](std::optional<uint64_t> generator_seed, uint64_t decision_seed,
                          uint64_t every_n, uint64_t clock_start) {
    CallSetup setup;
    setup.config.payload_mutation_ppm = 500'000;
    setup.config.seed = decision_seed;
    setup.config.payload_every_n = every_n;
    // One layer serves all 64 payloads, unlike CallSetup::run, because the count and the draws
    // have to advance through the sequence.
    const R7PayloadTransform layer(generator_seed);
    std::string taken;
    for (uint64_t i = 0; i < 64; ++i) {
      const LayerContext ctx{5, clock_start + i * 7'919, 3, setup.config, setup.operation,
                             setup.direction};
      taken += mutates(layer.process_with_buffer(ctx, setup.payload).first) ? 'x' : '.';
    }
    return taken;
  };
  for (const uint64_t every_n : {1, 2}) {
    SCOPED_TRACE(every_n);
    const std::string by_decision_seed = pattern(std::nullopt, 77, every_n, 1'000);
    EXPECT_EQ(pattern(std::nullopt, 77, every_n, 123'456'789), by_decision_seed);
    // With a decision seed of 0 the draws come from the layer's own generator, seeded here with
    // 42, and that path has to be independent of the clock too.
    EXPECT_EQ(pattern(42, 0, every_n, 1'000), pattern(42, 0, every_n, 5'555));
    const auto taken = std::count(by_decision_seed.begin(), by_decision_seed.end(), 'x');
    // Half of the eligible payloads should be taken, and the bounds allow a quarter to three
    // quarters. For every_n 1 that is more than 16 and fewer than 48 of 64; for every_n 2 only 32
    // are eligible, so more than 8 and fewer than 24.
    EXPECT_GT(taken, 64 / static_cast<int>(every_n) / 4) << by_decision_seed;
    EXPECT_LT(taken, 64 / static_cast<int>(every_n) * 3 / 4) << by_decision_seed;
    if (every_n == 2) {
      // Index 0 is the first payload, so the even indexes are the odd-numbered payloads, which a
      // count of every second one passes over.
      for (size_t i = 0; i < by_decision_seed.size(); i += 2) EXPECT_EQ(by_decision_seed[i], '.') << i;
    }
  }
}

}  // namespace
}  // namespace quarvelix
