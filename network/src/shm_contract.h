// The shared configuration record: its field table and its validation. (lib turns a valid
// record into the per-call Config.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <quarvelix/quarvelix.h>

namespace quarvelix {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "shared records are little-endian and copied as they lie in memory");

// Marks a 64-bit field that is_valid does not check.
inline constexpr uint64_t kNoBound = UINT64_MAX;

// The 64-bit fields before the extensions, in record order, with their inclusive upper
// bounds; a numbered field's bound is its largest named value in the public header. A
// record with one of them out of its bound is not valid. target_prefix_len has a bound
// that depends on target_family; is_valid checks it apart.
#define QX_CONFIG_BASE_FIELDS(X) \
  X(latency_ns, 60000000000ull) \
  X(jitter_ns, 60000000000ull) \
  X(loss_ppm, 1000000ull) \
  X(burst_len, 1000000ull) \
  X(bandwidth_bps, 100000000000ull) \
  X(connect_timeout_ms, kNoBound) \
  X(recv_timeout_ms, kNoBound) \
  X(uplink_latency_ns, 60000000000ull) \
  X(uplink_jitter_ns, 60000000000ull) \
  X(uplink_loss_ppm, 1000000ull) \
  X(uplink_burst_len, 1000000ull) \
  X(uplink_bandwidth_bps, 100000000000ull) \
  X(downlink_latency_ns, 60000000000ull) \
  X(downlink_jitter_ns, 60000000000ull) \
  X(downlink_loss_ppm, 1000000ull) \
  X(downlink_burst_len, 1000000ull) \
  X(downlink_bandwidth_bps, 100000000000ull) \
  X(ge_enabled, kNoBound) \
  X(ge_p_good_to_bad_ppm, 1000000ull) \
  X(ge_p_bad_to_good_ppm, 1000000ull) \
  X(ge_loss_good_ppm, 1000000ull) \
  X(ge_loss_bad_ppm, 1000000ull) \
  X(conn_error_kind, QUARVELIX_CONN_ERROR_UNREACHABLE) \
  X(conn_error_ppm, 1000000ull) \
  X(reset_after_bytes, kNoBound) \
  X(reset_error_kind, QUARVELIX_CONN_ERROR_UNREACHABLE) \
  X(duplicate_ppm, 1000000ull) \
  X(duplicate_max_count, kNoBound) \
  X(reorder_ppm, 1000000ull) \
  X(reorder_max_delay_ns, kNoBound) \
  X(reorder_window, 1000000ull) \
  X(dns_delay_ns, 60000000000ull) \
  X(dns_timeout_ms, kNoBound) \
  X(dns_nxdomain_ppm, 1000000ull) \
  X(target_rule_count, 8ull) \
  X(target_address_match, QUARVELIX_ADDRESS_MATCH_PREFIX) \
  X(target_reserved, kNoBound) \
  X(target_prefix_len, kNoBound) \
  X(target_port, 65535ull) \
  X(target_protocol, QUARVELIX_PROTOCOL_DATAGRAM) \
  X(schedule_mode, QUARVELIX_SCHEDULE_CYCLE) \
  X(schedule_a_ns, kNoBound) \
  X(schedule_b_ns, kNoBound) \
  X(schedule_reserved, kNoBound) \
  X(schedule_start_ns, kNoBound) \
  X(sequence, kNoBound) \
  X(target_family, QUARVELIX_FAMILY_IPV6) \
  X(session_guard_enabled, 1ull) \
  X(session_max_uplink_bytes, kNoBound) \
  X(session_max_downlink_bytes, kNoBound) \
  X(session_max_operations, kNoBound) \
  X(session_max_duration_ms, kNoBound) \
  X(session_action, QUARVELIX_SESSION_ACTION_ERROR) \
  X(session_timeout_ms, kNoBound) \
  X(session_error_kind, QUARVELIX_CONN_ERROR_UNREACHABLE) \
  X(seed, kNoBound) \
  X(payload_mutation_enabled, kNoBound) \
  X(payload_mutation_ppm, 1000000ull) \
  X(payload_mutation_kind, QUARVELIX_MUTATION_SWAP) \
  X(payload_direction, QUARVELIX_PAYLOAD_DOWNLINK) \
  X(truncate_len, kNoBound) \
  X(corrupt_count, kNoBound) \
  X(corrupt_seed, kNoBound) \
  X(insert_offset, kNoBound) \
  X(insert_len, kNoBound) \
  X(replace_find_len, kNoBound) \
  X(replace_with_len, kNoBound) \
  X(swap_index_a, kNoBound) \
  X(swap_index_b, kNoBound) \
  X(payload_min_len, kNoBound) \
  X(payload_max_len, kNoBound) \
  X(payload_every_n, kNoBound) \
  X(payload_dry_run, 1ull) \
  X(payload_max_output_len, kNoBound)

// The extension fields of the record's tail (offsets 816..872), with their bounds: read
// only under the extensions' marker, a value out of its bound as 0, never making a record
// invalid.
#define QX_CONFIG_TAIL_FIELDS(X) \
  X(loss_model, QUARVELIX_LOSS_MODEL_NETWORK) \
  X(loss_rto_ns, 60000000000ull) \
  X(loss_give_up, 1000000ull) \
  X(jitter_distribution, QUARVELIX_JITTER_PARETO_NORMAL) \
  X(jitter_correlation_ppm, 1000000ull) \
  X(timeout_mode, QUARVELIX_TIMEOUT_WAIT) \
  X(bandwidth_burst_ns, 60000000000ull)

// Every 64-bit field a Config carries, in record order.
#define QX_CONFIG_U64_FIELDS(X) QX_CONFIG_BASE_FIELDS(X) QX_CONFIG_TAIL_FIELDS(X)

// Byte-array fields a Config carries: name and width.
#define QX_CONFIG_BYTE_FIELDS(X) \
  X(target_address, 16) \
  X(target_hostname, 32) \
  X(target_sni, 32) \
  X(insert_bytes, 64) \
  X(replace_find, 32) \
  X(replace_with, 32)

// Each 64-bit field's bound as a constant, FieldBounds::latency_ns and so on: for code that
// must keep a value it writes within the record's bounds.
struct FieldBounds {
#define QX_DECLARE_BOUND(name, bound) static constexpr uint64_t name = bound;
  QX_CONFIG_U64_FIELDS(QX_DECLARE_BOUND)
#undef QX_DECLARE_BOUND
};

// True when the record carries the magic, every bounded field before the extensions is
// within its bound (full 64-bit comparison) and the prefix length fits the address family.
// What lies in the extensions never makes a record invalid.
bool is_valid(const QuarvelixConfig& record);

// True when the record's switchboard announces its tail fields (816..872): the magic and
// QUARVELIX_EXTENSION_TAIL_FIELDS. Without it they mean nothing, whatever they hold.
bool tail_fields_set(const QuarvelixConfig& record);

// The record as a controller that knows the extensions writes it: its tail fields as the
// library reads them (as they are under the marker, each out of its bound as 0; all 0
// without the marker), then marked. A record read from a controller that did not know
// them keeps its meaning when it is written back.
void mark_tail_fields(QuarvelixConfig& record);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text of a 32-byte text field: the bytes up to the first NUL (all 32 when there is
// none); nothing when that is empty or not UTF-8.
std::optional<std::string_view> text_field(const uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]);

}  // namespace quarvelix
