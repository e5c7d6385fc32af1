// R7 payload transform: which payloads are rewritten, the rewrite record (MutationRecord),
// and the six rewrites.
#include "layers/r7_payload_transform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "base/locks.h"

namespace quarvelix {
namespace {

// The 64-bit LCG multiplier of the corruption walk.
constexpr uint64_t kLcgMultiplier = 6364136223846793005ull;
// Replace keeps its pattern in data[0, 32) and its replacement in data[32, 64).
constexpr size_t kFindBytes = 32;

// Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus. The added 1 keeps a
// zero state from staying at zero: 0 steps to 1.
uint64_t lcg_step(uint64_t state) { return state * kLcgMultiplier + 1; }

// The context keeps the raw direction byte of the call: each of the three named values
// can rule a payload out, any other byte is left in.
bool direction_selected(const Config& config, Direction direction) {
  // Tested before the direction itself, so this setting admits even an Unspecified payload, which
  // a one-way setting refuses below.
  if (config.payload_direction == QUARVELIX_PAYLOAD_BOTH) return true;
  switch (direction) {
    case Direction::Unspecified:
      return false;
    case Direction::Uplink:
      return config.payload_direction == QUARVELIX_PAYLOAD_UPLINK;
    case Direction::Downlink:
      return config.payload_direction == QUARVELIX_PAYLOAD_DOWNLINK;
  }
  return true;
}

// Copies lengths, offsets and indices as configured, without range checks; each rewrite bounds
// them against the payload it gets. An unknown kind gives nothing, which process_with_buffer turns
// into Continue.
std::optional<MutationRecord> build_record(const Config& config) {
  MutationRecord record;
  switch (config.payload_mutation_kind) {
    case QUARVELIX_MUTATION_TRUNCATE:
      record.kind = MutationKind::Truncate;
      record.param_a = config.truncate_len;
      break;
    case QUARVELIX_MUTATION_CORRUPT:
      record.kind = MutationKind::Corrupt;
      record.param_a = config.corrupt_count;
      record.param_b = config.corrupt_seed;
      break;
    case QUARVELIX_MUTATION_INSERT:
      record.kind = MutationKind::Insert;
      record.param_a = config.insert_offset;
      record.param_b = config.insert_len;
      // The whole array is copied whatever insert_len says; insert_data takes only the first
      // param_b bytes of it.
      std::memcpy(record.data.data(), config.insert_bytes, sizeof config.insert_bytes);
      break;
    case QUARVELIX_MUTATION_REPLACE:
      record.kind = MutationKind::Replace;
      record.param_a = config.replace_find_len;
      record.param_b = config.replace_with_len;
      // The two asserts tie the configuration arrays to the halves of data: resizing either one
      // stops the build instead of letting the copies below overlap or run past the record.
      static_assert(sizeof config.replace_find == kFindBytes);
      static_assert(sizeof config.replace_with == sizeof record.data - kFindBytes);
      std::memcpy(record.data.data(), config.replace_find, kFindBytes);
      std::memcpy(record.data.data() + kFindBytes, config.replace_with, sizeof config.replace_with);
      break;
    case QUARVELIX_MUTATION_SET_FIRST_BYTE:
      record.kind = MutationKind::SetFirstByte;
      break;
    case QUARVELIX_MUTATION_SWAP:
      record.kind = MutationKind::Swap;
      record.param_a = config.swap_index_a;
      record.param_b = config.swap_index_b;
      break;
    default:
      return std::nullopt;
  }
  return record;
}

using Bytes = std::vector<uint8_t>;

// Each rewrite returns the candidate result, or nothing for "no change". The common
// length and equality checks follow in apply_mutation.

std::optional<Bytes> truncate_to(std::span<const uint8_t> in, const MutationRecord& r) {
  // A length of 5 keeps bytes 0 to 4 of a 10-byte payload, while 10 or more changes nothing. A
  // length of 0 yields an empty result, which is a real replacement and not the same as no result.
  if (r.param_a >= in.size()) return std::nullopt;
  return Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(r.param_a));
}

// Each round steps the generator twice: the low 32 bits of the first value pick the position, the
// low byte of the second is the XOR mask. The result depends only on payload, seed and count.
// Positions may repeat, so fewer bytes than steps may change, and two hits on one byte can cancel
// out.
std::optional<Bytes> corrupt_bytes(std::span<const uint8_t> in, const MutationRecord& r) {
  if (r.param_a == 0 || in.empty()) return std::nullopt;
  Bytes out(in.begin(), in.end());
  const uint64_t n = out.size();
  const uint64_t steps = std::min(r.param_a, kMaxCorruptSteps);
  uint64_t state = lcg_step(r.param_b);
  for (uint64_t i = 0; i < steps; ++i) {
    const uint64_t s1 = lcg_step(state);
    const uint64_t s2 = lcg_step(s1);
    out[static_cast<size_t>((s1 & 0xFFFFFFFFu) % n)] ^= static_cast<uint8_t>(s2);
    state = s2;
  }
  return out;
}

std::optional<Bytes> insert_data(std::span<const uint8_t> in, const MutationRecord& r,
                                 uint64_t max_output_len) {
  const uint64_t n = in.size();
  const uint64_t count = std::min<uint64_t>(r.param_b, r.data.size());
  // An offset equal to the payload's length is valid and appends. The limit is checked before
  // anything is allocated: 4 bytes into a 10-byte payload pass with a limit of 14 and are refused
  // with 13.
  if (r.param_a > n || r.param_b == 0 || n + count > max_output_len) return std::nullopt;
  const auto at = in.begin() + static_cast<ptrdiff_t>(r.param_a);
  Bytes out;
  out.reserve(static_cast<size_t>(n + count));
  out.insert(out.end(), in.begin(), at);
  out.insert(out.end(), r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(count));
  out.insert(out.end(), at, in.end());
  return out;
}

std::optional<Bytes> replace_first(std::span<const uint8_t> in, const MutationRecord& r) {
  // Both lengths are cut to 32, so the pattern cannot run into the replacement's half, nor the
  // replacement past the record.
  const size_t find_len = static_cast<size_t>(std::min<uint64_t>(r.param_a, kFindBytes));
  const size_t with_len = static_cast<size_t>(std::min<uint64_t>(r.param_b, kFindBytes));
  // Only an empty pattern is refused; a replacement length of 0 deletes the match. With find_len
  // no longer than the input, the subtraction in the reserve below cannot wrap.
  if (r.param_a == 0 || find_len > in.size()) return std::nullopt;
  const auto pattern = r.data.begin();
  // Only the first match is replaced: "ab" to "xyz" turns "cabab" into "cxyzab", 5 - 2 + 3 = 6
  // bytes.
  const auto match = std::search(in.begin(), in.end(), pattern, pattern + find_len);
  if (match == in.end()) return std::nullopt;
  const auto with = r.data.begin() + kFindBytes;
  Bytes out;
  out.reserve(in.size() - find_len + with_len);
  out.insert(out.end(), in.begin(), match);
  out.insert(out.end(), with, with + with_len);
  out.insert(out.end(), match + static_cast<ptrdiff_t>(find_len), in.end());
  return out;
}

std::optional<Bytes> set_first_byte(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  Bytes out(in.begin(), in.end());
  // A payload that already starts with 0xFF comes out identical, and apply_mutation then reports
  // no change.
  out[0] = 0xFF;
  return out;
}

std::optional<Bytes> swap_bytes(std::span<const uint8_t> in, const MutationRecord& r) {
  const uint64_t n = in.size();
  if (r.param_a >= n || r.param_b >= n || r.param_a == r.param_b) return std::nullopt;
  Bytes out(in.begin(), in.end());
  std::swap(out[static_cast<size_t>(r.param_a)], out[static_cast<size_t>(r.param_b)]);
  return out;
}

// Only the insert needs the limit up front. A replace can grow the payload too, by at most 31
// bytes (1 found, 32 put in), and is left to the length check in apply_mutation.
std::optional<Bytes> rewrite(std::span<const uint8_t> in, const MutationRecord& r,
                             uint64_t max_output_len) {
  switch (r.kind) {
    case MutationKind::Truncate:
      return truncate_to(in, r);
    case MutationKind::Corrupt:
      return corrupt_bytes(in, r);
    case MutationKind::Insert:
      return insert_data(in, r, max_output_len);
    case MutationKind::Replace:
      return replace_first(in, r);
    case MutationKind::SetFirstByte:
      return set_first_byte(in);
    case MutationKind::Swap:
      return swap_bytes(in, r);
  }
  return std::nullopt;
}

}  // namespace

// Whether this call's payload is a candidate at all: operation, switch, direction, size
// window, sampling stride and the probability draw, in that order.
bool R7PayloadTransform::eligible(const LayerContext& ctx, std::span<const uint8_t> payload) const {
  const Config& config = ctx.config;
  if (payload.empty()) return false;
  if (ctx.operation == OperationKind::Connect || ctx.operation == OperationKind::DnsLookup) {
    return false;
  }
  if (config.payload_mutation_enabled == 0) return false;
  if (!direction_selected(config, ctx.direction)) return false;
  const uint64_t length = payload.size();
  // The window includes both ends: with 10 and 20, payloads of 10 and of 20 bytes pass. A maximum
  // of 0 means no upper bound.
  if (length < config.payload_min_len) return false;
  if (config.payload_max_len != 0 && length > config.payload_max_len) return false;
  // Payloads refused above are not counted, and those off the stride never reach the random
  // source. Moving either test would change which payloads a seeded run picks. A stride of 0 or 1
  // takes no lock.
  if (config.payload_every_n > 1 && !on_stride(ctx, config.payload_every_n)) return false;
  return random_.event_happens(config.payload_mutation_ppm, config.seed);
}

bool R7PayloadTransform::on_stride(const LayerContext& ctx, uint64_t n) const {
  // Every direction other than Uplink shares the second count.
  const size_t side = ctx.direction == Direction::Uplink ? 0 : 1;
  MutexGuard hold(counts_lock_);
  try {
    // A new entry starts at zero and is counted before the test, so a stride of 3 takes the 3rd,
    // 6th and 9th payloads. The caller guarantees n above 1.
    const uint64_t count = ++payload_counts_[ctx.fd][side];
    return count % n == 0;
  } catch (const std::bad_alloc&) {
    return false;  // no room to count the descriptor: leave its payloads alone
  }
}

void R7PayloadTransform::clear_fd_state(int32_t fd) const {
  MutexGuard hold(counts_lock_);
  payload_counts_.erase(fd);
}

ReplacementPayload R7PayloadTransform::apply_mutation(std::span<const uint8_t> payload,
                                                      const MutationRecord& record,
                                                      uint64_t max_output_len) {
  try {
    std::optional<Bytes> out = rewrite(payload, record, max_output_len);
    // Unlike payload_max_len, a limit of 0 is a real limit here: it refuses every result that is
    // not empty.
    if (!out || out->size() > max_output_len) return std::nullopt;
    if (std::ranges::equal(*out, payload)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // no memory for the copy: pass the payload through untouched
  }
}

std::pair<LayerDecision, ReplacementPayload> R7PayloadTransform::process_with_buffer(
    const LayerContext& ctx, std::span<const uint8_t> payload) const {
  if (!eligible(ctx, payload)) return {Continue{}, std::nullopt};
  const std::optional<MutationRecord> record = build_record(ctx.config);
  if (!record) return {Continue{}, std::nullopt};
  try {
    ReplacementPayload replacement;
    // A dry run has already passed eligible, so it advances counts and draws as a real run does
    // and still reports the record. A Mutate without replacement also results when apply_mutation
    // finds nothing to change.
    if (ctx.config.payload_dry_run == 0) {
      replacement = apply_mutation(payload, *record, ctx.config.payload_max_output_len);
    }
    return {Mutate{{*record}}, std::move(replacement)};
  } catch (const std::bad_alloc&) {
    return {Continue{}, std::nullopt};  // could not build the decision: leave the call alone
  }
}

}  // namespace quarvelix
