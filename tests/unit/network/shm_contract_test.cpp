/*
 * Checks which raw QuarvelixConfig records is_valid accepts, what to_config makes of them, and
 * when text_field yields text. Each record test starts from a zeroed record that holds just the
 * magic and then changes the fields under test, so a changed result can be traced to those fields.
 * Two tables drive the range checks: kBounds for fields whose excess makes a record invalid, and
 * kTailBounds for fields whose excess merely reads as 0. The tail fields count once the record
 * carries the extension marker, which with_tail_marker sets by hand and mark_tail_fields sets as a
 * controller would.
 */
#include "shm_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "lib.h"

namespace quarvelix {
namespace {

// Builds the smallest record that is_valid accepts. memset clears padding as well as fields, and 0
// lies within each bound in kBounds, so a later failure comes from the field a test sets.
QuarvelixConfig magic_only() {
  QuarvelixConfig c;
  std::memset(&c, 0, sizeof c);
  c.magic = QUARVELIX_CONFIG_MAGIC;
  return c;
}

// Writes all eight bytes at the given offset, so the offset must be that of a 64-bit field. A byte
// offset lets one loop reach any table entry without a typed pointer per field.
void set_field(QuarvelixConfig& c, size_t offset, uint64_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(&c) + offset, &value, sizeof value);
}

// The magic must match exactly: 0 is refused, and so is a value one too large, while the remaining
// fields may all be zero.
TEST(IsValid, MagicDecides) {
  QuarvelixConfig zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_FALSE(is_valid(zero));
  EXPECT_TRUE(is_valid(magic_only()));
  QuarvelixConfig off_by_one = magic_only();
  off_by_one.magic = QUARVELIX_CONFIG_MAGIC + 1;
  EXPECT_FALSE(is_valid(off_by_one));
}

// One row of a range table. The bound is the largest value still accepted, not the first one
// refused.
struct Bound {
  const char* field;
  size_t offset;
  uint64_t bound;
};

// The label and the offset both come from the one field name, so a row cannot report one field
// while testing another.
#define QX_BOUND(name, value) {#name, offsetof(QuarvelixConfig, name), value}
// Enumerated fields use their highest accepted enumerator as the bound, and on/off fields use 1.
// target_prefix_len is absent because its limit depends on target_family;
// PrefixLengthDependsOnFamily covers it.
const Bound kBounds[] = {
    QX_BOUND(latency_ns, 60'000'000'000ull),
    QX_BOUND(jitter_ns, 60'000'000'000ull),
    QX_BOUND(loss_ppm, 1'000'000),
    QX_BOUND(burst_len, 1'000'000),
    QX_BOUND(bandwidth_bps, 100'000'000'000ull),
    QX_BOUND(uplink_latency_ns, 60'000'000'000ull),
    QX_BOUND(uplink_jitter_ns, 60'000'000'000ull),
    QX_BOUND(uplink_loss_ppm, 1'000'000),
    QX_BOUND(uplink_burst_len, 1'000'000),
    QX_BOUND(uplink_bandwidth_bps, 100'000'000'000ull),
    QX_BOUND(downlink_latency_ns, 60'000'000'000ull),
    QX_BOUND(downlink_jitter_ns, 60'000'000'000ull),
    QX_BOUND(downlink_loss_ppm, 1'000'000),
    QX_BOUND(downlink_burst_len, 1'000'000),
    QX_BOUND(downlink_bandwidth_bps, 100'000'000'000ull),
    QX_BOUND(ge_p_good_to_bad_ppm, 1'000'000),
    QX_BOUND(ge_p_bad_to_good_ppm, 1'000'000),
    QX_BOUND(ge_loss_good_ppm, 1'000'000),
    QX_BOUND(ge_loss_bad_ppm, 1'000'000),
    QX_BOUND(conn_error_kind, QUARVELIX_CONN_ERROR_UNREACHABLE),
    QX_BOUND(conn_error_ppm, 1'000'000),
    QX_BOUND(reset_error_kind, QUARVELIX_CONN_ERROR_UNREACHABLE),
    QX_BOUND(duplicate_ppm, 1'000'000),
    QX_BOUND(reorder_ppm, 1'000'000),
    QX_BOUND(reorder_window, 1'000'000),
    QX_BOUND(dns_delay_ns, 60'000'000'000ull),
    QX_BOUND(dns_nxdomain_ppm, 1'000'000),
    QX_BOUND(target_rule_count, 8),
    QX_BOUND(target_address_match, QUARVELIX_ADDRESS_MATCH_PREFIX),
    QX_BOUND(target_port, 65'535),
    QX_BOUND(target_protocol, QUARVELIX_PROTOCOL_DATAGRAM),
    QX_BOUND(schedule_mode, QUARVELIX_SCHEDULE_CYCLE),
    QX_BOUND(target_family, QUARVELIX_FAMILY_IPV6),
    QX_BOUND(session_guard_enabled, 1),
    QX_BOUND(session_action, QUARVELIX_SESSION_ACTION_ERROR),
    QX_BOUND(session_error_kind, QUARVELIX_CONN_ERROR_UNREACHABLE),
    QX_BOUND(payload_mutation_ppm, 1'000'000),
    QX_BOUND(payload_mutation_kind, QUARVELIX_MUTATION_SWAP),
    QX_BOUND(payload_direction, QUARVELIX_PAYLOAD_DOWNLINK),
    QX_BOUND(payload_dry_run, 1),
};
// The extensions of the record's tail: bounded, yet never a reason to refuse a record.
const Bound kTailBounds[] = {
    QX_BOUND(loss_model, QUARVELIX_LOSS_MODEL_NETWORK),
    QX_BOUND(loss_rto_ns, 60'000'000'000ull),
    QX_BOUND(loss_give_up, 1'000'000),
    QX_BOUND(jitter_distribution, QUARVELIX_JITTER_PARETO_NORMAL),
    QX_BOUND(jitter_correlation_ppm, 1'000'000),
    QX_BOUND(timeout_mode, QUARVELIX_TIMEOUT_WAIT),
    QX_BOUND(bandwidth_burst_ns, 60'000'000'000ull),
};
#undef QX_BOUND

// Tries each field at its bound, one above it, with a bit set in the upper word, and at the 64-bit
// maximum. For target_port, 65535 passes while 65536 and 4295032831 (2^32 + 65535) fail.
TEST(IsValid, EveryBoundIsInclusiveAndComparesAllSixtyFourBits) {
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.field);
    QuarvelixConfig c = magic_only();
    set_field(c, b.offset, b.bound);
    EXPECT_TRUE(is_valid(c));
    set_field(c, b.offset, b.bound + 1);
    EXPECT_FALSE(is_valid(c));
    // Larger bounds must skip this step. Both 60'000'000'000 and 100'000'000'000 already have bit
    // 32 set, so the OR would give back the bound itself, which is valid.
    if (b.bound < (uint64_t{1} << 32)) {
      // The lower word alone would pass.
      set_field(c, b.offset, (uint64_t{1} << 32) | b.bound);
      EXPECT_FALSE(is_valid(c));
    }
    set_field(c, b.offset, UINT64_MAX);
    EXPECT_FALSE(is_valid(c));
  }
}

// The limit on the prefix is 128 for IPv6 and 32 for IPv4, and a record that names no family gets
// the limit of 32 too.
TEST(IsValid, PrefixLengthDependsOnFamily) {
  struct Case {
    uint64_t family;
    uint64_t prefix;
    bool valid;
  };
  constexpr uint64_t kNone = QUARVELIX_FAMILY_NONE;
  constexpr uint64_t kIpv4 = QUARVELIX_FAMILY_IPV4;
  constexpr uint64_t kIpv6 = QUARVELIX_FAMILY_IPV6;
  // The last row pairs an unknown family with prefix 0, so the family alone must cause the
  // refusal, and then tries a prefix of 2^32, whose lower word is 0 and would pass a 32-bit
  // comparison.
  const Case cases[] = {
      {kNone, 32, true},     {kNone, 33, false},
      {kIpv4, 32, true},     {kIpv4, 33, false},
      {kIpv6, 128, true},    {kIpv6, 129, false},
      {kIpv6 + 1, 0, false}, {kIpv6, uint64_t{1} << 32, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "family " << k.family << " prefix " << k.prefix);
    QuarvelixConfig c = magic_only();
    c.target_family = k.family;
    c.target_prefix_len = k.prefix;
    EXPECT_EQ(is_valid(c), k.valid);
  }
}

// is_valid judges content, not whether a write is in progress: UINT64_MAX is an odd sequence and
// still passes here. read_stable_config is what turns odd sequences away.
TEST(IsValid, UncheckedAreasMayHoldAnything) {
  QuarvelixConfig c = magic_only();
  c.header_reserved = UINT64_MAX;
  c.target_reserved = UINT64_MAX;
  c.schedule_reserved = UINT64_MAX;
  c.sequence_pad = UINT32_MAX;
  c.sequence = UINT64_MAX;
  c.connect_timeout_ms = UINT64_MAX;
  c.seed = UINT64_MAX;
  std::memset(c.target_hostname, 0xFF, sizeof c.target_hostname);  // not UTF-8
  std::memset(c.insert_bytes, 0x80, sizeof c.insert_bytes);
  EXPECT_TRUE(is_valid(c));
}

// Takes the record by value and returns the marked copy, so the caller's record keeps its own
// marker. Passing other flags lets a test set the magic without the tail's bit.
QuarvelixConfig with_tail_marker(QuarvelixConfig c, uint32_t flags = QUARVELIX_EXTENSION_TAIL_FIELDS) {
  c.extension_magic = QUARVELIX_EXTENSION_MAGIC;
  c.extension_flags = flags;
  return c;
}

// The list macro expands to one comparison per tail field, so a name outside that list fails the
// test and yields 0 instead of being passed over.
uint64_t config_field(const Config& config, const char* name) {
#define QX_LOOK_UP(field, bound) \
  if (std::string_view(name) == #field) return config.field;
  QX_CONFIG_TAIL_FIELDS(QX_LOOK_UP)
#undef QX_LOOK_UP
  ADD_FAILURE() << "no tail field " << name;
  return 0;
}

// A controller that takes the record's last 64 bytes for reserved may leave anything
// there: its record stays valid and reads as one without extensions. Under the marker
// each extension counts, and a value past its bound reads as 0.
TEST(Extensions, CountOnlyUnderTheirMarkerAndNeverInvalidateARecord) {
  QuarvelixConfig junk = magic_only();
  // Bytes of 0xAB make each 64-bit tail field far larger than its bound in kTailBounds, so a valid
  // result shows that those bounds do not take part in is_valid.
  std::memset(reinterpret_cast<uint8_t*>(&junk) + offsetof(QuarvelixConfig, loss_model), 0xAB, 64);
  ASSERT_TRUE(is_valid(junk));
  EXPECT_FALSE(tail_fields_set(junk));
  EXPECT_EQ(to_config(junk), to_config(magic_only()));

  struct Case {
    const char* name;
    QuarvelixConfig (*marked)(QuarvelixConfig);
    bool counts;
  };
  const Case cases[] = {
      {"marker", [](QuarvelixConfig c) { return with_tail_marker(c); }, true},
      {"marker with other bits too",
       [](QuarvelixConfig c) { return with_tail_marker(c, 0xFFFF'FFFFu); }, true},
      {"no marker", [](QuarvelixConfig c) { return c; }, false},
      {"the magic without the tail's bit",
       [](QuarvelixConfig c) { return with_tail_marker(c, 0xFFFF'FFFEu); }, false},
      {"the bit without the magic",
       [](QuarvelixConfig c) {
         c = with_tail_marker(c);
         // Flipping one bit leaves the flags right and the magic wrong, which shows that both
         // halves of the marker are needed.
         c.extension_magic ^= 1;
         return c;
       },
       false},
  };
  for (const Case& k : cases) {
    for (const Bound& b : kTailBounds) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << b.field);
      // An excess value is dropped, not clamped: under the marker a loss_give_up of 1'000'000
      // reads back as is, while 1'000'001 reads as 0.
      for (const uint64_t value : {b.bound, b.bound + 1, UINT64_MAX}) {
        QuarvelixConfig c = magic_only();
        set_field(c, b.offset, value);
        c = k.marked(c);
        EXPECT_TRUE(is_valid(c));
        const uint64_t read = k.counts && value <= b.bound ? value : 0;
        EXPECT_EQ(config_field(to_config(c), b.field), read) << value;
      }
    }
  }
}

// What a controller writes back after reading a record: the tail as the library read it,
// marked, so that the record keeps its meaning.
TEST(Extensions, MarkingKeepsWhatTheLibraryRead) {
  // Without the magic the library reads loss_model as 0, so marking must store that 0. Otherwise
  // the leftover value would start to count. The stray flags 0xF0 are replaced for the same
  // reason, not merged.
  QuarvelixConfig junk = magic_only();
  junk.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  junk.extension_flags = 0xF0;
  QuarvelixConfig marked = junk;
  mark_tail_fields(marked);
  EXPECT_TRUE(tail_fields_set(marked));
  EXPECT_EQ(marked.loss_model, 0u);
  EXPECT_EQ(marked.extension_flags, QUARVELIX_EXTENSION_TAIL_FIELDS);
  EXPECT_EQ(to_config(marked), to_config(junk));

  // Here the marker already stands, so loss_model keeps its value, and timeout_mode, one past its
  // bound, is stored as the 0 it was read as.
  QuarvelixConfig set = with_tail_marker(magic_only(), QUARVELIX_EXTENSION_TAIL_FIELDS | 0x4);
  set.loss_model = QUARVELIX_LOSS_MODEL_NETWORK;
  set.timeout_mode = QUARVELIX_TIMEOUT_WAIT + 1;
  marked = set;
  mark_tail_fields(marked);
  EXPECT_EQ(marked.loss_model, QUARVELIX_LOSS_MODEL_NETWORK);
  EXPECT_EQ(marked.timeout_mode, 0u);
  EXPECT_EQ(marked.extension_flags, QUARVELIX_EXTENSION_TAIL_FIELDS | 0x4);  // later areas stay
  EXPECT_EQ(to_config(marked), to_config(set));
}

// The last bytes of the arrays are set because a copy that stops short would still get the first
// ones right.
TEST(ToConfig, CopiesEveryCarriedField) {
  QuarvelixConfig c = magic_only();
  c.latency_ns = 5;
  c.payload_max_output_len = 7;
  c.sequence = 42;
  c.target_address[15] = 9;
  c.replace_with[31] = 'z';
  const Config config = to_config(c);
  EXPECT_EQ(config.latency_ns, 5u);
  EXPECT_EQ(config.payload_max_output_len, 7u);
  EXPECT_EQ(config.sequence, 42u);
  EXPECT_EQ(config.target_address[15], 9);
  EXPECT_EQ(config.replace_with[31], 'z');
}

TEST(TextField, EndsAtNulAndRequiresUtf8) {
  struct Case {
    std::string bytes;
    const char* expected;  // null: no text
  };
  // An empty field gives no value, not an empty string. Thirty-two letters come back whole, and
  // one malformed sequence rejects the entire text rather than shortening it.
  const Case cases[] = {
      {"", nullptr},
      {"api.example", "api.example"},
      {std::string(32, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xC3", nullptr},            // truncated sequence
      {"\xC0\x80", nullptr},           // overlong NUL
      {"\xED\xA0\x80", nullptr},       // surrogate
      {"\xF4\x90\x80\x80", nullptr},   // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& k : cases) {
    // Zeroed anew for each case, so shorter bytes are followed by a NUL and nothing remains of the
    // case before.
    uint8_t field[QUARVELIX_TEXT_FIELD_SIZE] = {};
    std::memcpy(field, k.bytes.data(), k.bytes.size());
    const auto text = text_field(field);
    if (k.expected == nullptr) {
      EXPECT_FALSE(text.has_value()) << k.bytes;
    } else {
      ASSERT_TRUE(text.has_value()) << k.bytes;
      EXPECT_EQ(*text, k.expected);
    }
  }
}

}  // namespace
}  // namespace quarvelix
