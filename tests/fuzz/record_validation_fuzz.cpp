// libFuzzer target: is_valid and to_config on any 880-byte record, against a statement of
// the record written out here field by field (byte offsets and bounds as numbers, not
// taken from the library's field table). Any disagreement aborts: a record accepted or
// refused against the bounds, or a field converted from the wrong bytes. The tail's
// extensions never make a record invalid: they are taken under their marker (bytes 872..876
// the extension magic, bit 0 of 876..880 set), each past its bound as 0, and are 0 without.
//
// Input: the record's bytes, zero-filled to 880 bytes; longer inputs are cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib.h"
#include "shm_contract.h"

namespace quarvelix {
namespace {

constexpr uint64_t kAny = UINT64_MAX;  // no bound
constexpr uint64_t k60s = 60'000'000'000ull;
constexpr uint64_t kPpm = 1'000'000;
constexpr uint64_t k100G = 100'000'000'000ull;

struct U64Field {
  const char* name;
  size_t offset;
  uint64_t bound;  // inclusive
  uint64_t Config::*member;
};

// clang-format off
#define QX_FIELD(name, offset, bound) {#name, offset, bound, &Config::name}
// clang-format on
// Every 64-bit field a Config carries, in record order.
constexpr U64Field kU64Fields[] = {
    QX_FIELD(latency_ns, 12, k60s),
    QX_FIELD(jitter_ns, 20, k60s),
    QX_FIELD(loss_ppm, 28, kPpm),
    QX_FIELD(burst_len, 36, kPpm),
    QX_FIELD(bandwidth_bps, 44, k100G),
    QX_FIELD(connect_timeout_ms, 52, kAny),
    QX_FIELD(recv_timeout_ms, 60, kAny),
    QX_FIELD(uplink_latency_ns, 68, k60s),
    QX_FIELD(uplink_jitter_ns, 76, k60s),
    QX_FIELD(uplink_loss_ppm, 84, kPpm),
    QX_FIELD(uplink_burst_len, 92, kPpm),
    QX_FIELD(uplink_bandwidth_bps, 100, k100G),
    QX_FIELD(downlink_latency_ns, 108, k60s),
    QX_FIELD(downlink_jitter_ns, 116, k60s),
    QX_FIELD(downlink_loss_ppm, 124, kPpm),
    QX_FIELD(downlink_burst_len, 132, kPpm),
    QX_FIELD(downlink_bandwidth_bps, 140, k100G),
    QX_FIELD(ge_enabled, 148, kAny),
    QX_FIELD(ge_p_good_to_bad_ppm, 156, kPpm),
    QX_FIELD(ge_p_bad_to_good_ppm, 164, kPpm),
    QX_FIELD(ge_loss_good_ppm, 172, kPpm),
    QX_FIELD(ge_loss_bad_ppm, 180, kPpm),
    QX_FIELD(conn_error_kind, 188, 3),
    QX_FIELD(conn_error_ppm, 196, kPpm),
    QX_FIELD(reset_after_bytes, 204, kAny),
    QX_FIELD(reset_error_kind, 212, 3),
    QX_FIELD(duplicate_ppm, 220, kPpm),
    QX_FIELD(duplicate_max_count, 228, kAny),
    QX_FIELD(reorder_ppm, 236, kPpm),
    QX_FIELD(reorder_max_delay_ns, 244, kAny),
    QX_FIELD(reorder_window, 252, kPpm),
    QX_FIELD(dns_delay_ns, 260, k60s),
    QX_FIELD(dns_timeout_ms, 268, kAny),
    QX_FIELD(dns_nxdomain_ppm, 276, kPpm),
    QX_FIELD(target_rule_count, 284, 8),
    QX_FIELD(target_address_match, 292, 2),
    QX_FIELD(target_reserved, 300, kAny),
    QX_FIELD(target_prefix_len, 308, kAny),  // bounded by the family, checked apart
    QX_FIELD(target_port, 316, 65535),
    QX_FIELD(target_protocol, 324, 2),
    QX_FIELD(schedule_mode, 332, 3),
    QX_FIELD(schedule_a_ns, 340, kAny),
    QX_FIELD(schedule_b_ns, 348, kAny),
    QX_FIELD(schedule_reserved, 356, kAny),
    QX_FIELD(schedule_start_ns, 364, kAny),
    QX_FIELD(sequence, 376, kAny),
    QX_FIELD(target_family, 384, 2),
    QX_FIELD(session_guard_enabled, 472, 1),
    QX_FIELD(session_max_uplink_bytes, 480, kAny),
    QX_FIELD(session_max_downlink_bytes, 488, kAny),
    QX_FIELD(session_max_operations, 496, kAny),
    QX_FIELD(session_max_duration_ms, 504, kAny),
    QX_FIELD(session_action, 512, 3),
    QX_FIELD(session_timeout_ms, 520, kAny),
    QX_FIELD(session_error_kind, 528, 3),
    QX_FIELD(seed, 536, kAny),
    QX_FIELD(payload_mutation_enabled, 544, kAny),
    QX_FIELD(payload_mutation_ppm, 552, kPpm),
    QX_FIELD(payload_mutation_kind, 560, 6),
    QX_FIELD(payload_direction, 568, 2),
    QX_FIELD(truncate_len, 576, kAny),
    QX_FIELD(corrupt_count, 584, kAny),
    QX_FIELD(corrupt_seed, 592, kAny),
    QX_FIELD(insert_offset, 600, kAny),
    QX_FIELD(insert_len, 672, kAny),
    QX_FIELD(replace_find_len, 712, kAny),
    QX_FIELD(replace_with_len, 752, kAny),
    QX_FIELD(swap_index_a, 760, kAny),
    QX_FIELD(swap_index_b, 768, kAny),
    QX_FIELD(payload_min_len, 776, kAny),
    QX_FIELD(payload_max_len, 784, kAny),
    QX_FIELD(payload_every_n, 792, kAny),
    QX_FIELD(payload_dry_run, 800, 1),
    QX_FIELD(payload_max_output_len, 808, kAny),
};
// The extensions of the record's tail.
constexpr U64Field kTailFields[] = {
    QX_FIELD(loss_model, 816, 1),
    QX_FIELD(loss_rto_ns, 824, k60s),
    QX_FIELD(loss_give_up, 832, kPpm),
    QX_FIELD(jitter_distribution, 840, 3),
    QX_FIELD(jitter_correlation_ppm, 848, kPpm),
    QX_FIELD(timeout_mode, 856, 1),
    QX_FIELD(bandwidth_burst_ns, 864, k60s),
};
#undef QX_FIELD

struct ByteField {
  const char* name;
  size_t offset;
  size_t width;
  const uint8_t* (*in)(const Config&);
};

// clang-format off
#define QX_FIELD(name, offset) \
  {#name, offset, sizeof(Config::name), [](const Config& c) -> const uint8_t* { return c.name; }}
// clang-format on
constexpr ByteField kByteFields[] = {
    QX_FIELD(target_address, 392), QX_FIELD(target_hostname, 408), QX_FIELD(target_sni, 440),
    QX_FIELD(insert_bytes, 608),   QX_FIELD(replace_find, 680),    QX_FIELD(replace_with, 720),
};
#undef QX_FIELD

// The tables cover every byte of the record once, apart from the magic, the extensions'
// switchboard and the areas nothing reads (header_reserved, sequence_pad).
constexpr bool covers_record() {
  int owners[QUARVELIX_CONFIG_SIZE] = {};
  auto mark = [&owners](size_t offset, size_t width) {
    for (size_t i = offset; i < offset + width; ++i) ++owners[i];
  };
  mark(0, 4 + 8);
  mark(372, 4);
  mark(872, 8);
  for (const auto& f : kU64Fields) mark(f.offset, 8);
  for (const auto& f : kTailFields) mark(f.offset, 8);
  for (const auto& f : kByteFields) mark(f.offset, f.width);
  for (const int n : owners) {
    if (n != 1) return false;
  }
  return true;
}
static_assert(covers_record());

uint64_t le64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

uint32_t le32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24;
}

// What to_config makes of a tail field.
uint64_t expected_tail(const uint8_t* bytes, const U64Field& f) {
  const bool marked = le32(bytes + 872) == 0x0B7E7A11u && (le32(bytes + 876) & 1) != 0;
  const uint64_t value = le64(bytes + f.offset);
  return marked && value <= f.bound ? value : 0;
}

[[noreturn]] void mismatch(const char* what, const char* field) {
  std::fprintf(stderr, "%s: %s\n", what, field);
  std::abort();
}

bool expected_valid(const uint8_t* bytes) {
  if (le32(bytes) != 0x0B7E3A51u) return false;
  for (const auto& f : kU64Fields) {
    if (le64(bytes + f.offset) > f.bound) return false;
  }
  // Prefix length: 128 bits for IPv6 (family 2), 32 for every other family.
  const uint64_t prefix_bound = le64(bytes + 384) == 2 ? 128 : 32;
  return le64(bytes + 308) <= prefix_bound;
}

}  // namespace
}  // namespace quarvelix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvelix;
  uint8_t bytes[QUARVELIX_CONFIG_SIZE] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  QuarvelixConfig record;
  std::memcpy(&record, bytes, sizeof record);

  const bool valid = is_valid(record);
  if (valid != expected_valid(bytes)) {
    mismatch("is_valid disagrees", valid ? "accepted" : "refused");
  }
  if (!valid) return 0;
  const Config config = to_config(record);
  for (const auto& f : kU64Fields) {
    if (config.*f.member != le64(bytes + f.offset)) mismatch("to_config copied", f.name);
  }
  for (const auto& f : kTailFields) {
    if (config.*f.member != expected_tail(bytes, f)) mismatch("to_config took", f.name);
  }
  for (const auto& f : kByteFields) {
    if (std::memcmp(f.in(config), bytes + f.offset, f.width) != 0) {
      mismatch("to_config copied", f.name);
    }
  }
  return 0;
}
