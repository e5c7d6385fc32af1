// libFuzzer target: the payload transform with any configuration and payload. A decision
// is Continue, or Mutate with the one record the configuration describes; a replacement
// is never made in a dry run, always differs from the payload, fits the output limit and
// is what apply_mutation gives; and each rewrite keeps the shape its kind promises.
//
// Input: a fixed header (kHeaderSize bytes, zero-filled when short), then the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "layers/r7_payload_transform.h"

namespace quarvelix {
namespace {

using Bytes = std::span<const uint8_t>;

void require(bool condition) {
  if (!condition) std::abort();
}

// Header offsets.
constexpr size_t kKind = 0;        // payload_mutation_kind, 0..7 (out of range included)
constexpr size_t kFlags = 1;       // bit 0 enabled, bit 1 dry run, bits 2-3 payload_direction
constexpr size_t kCall = 2;        // bits 0-1 operation, bits 2-3 direction
constexpr size_t kRecordKind = 3;  // kind of the record given to apply_mutation directly
constexpr size_t kPpm = 4;         // 4 bytes
constexpr size_t kNow = 8;
constexpr size_t kSeed = 16;
constexpr size_t kParamA = 24;
constexpr size_t kParamB = 32;
constexpr size_t kMinLen = 40;
constexpr size_t kMaxLen = 48;
constexpr size_t kEveryN = 56;
constexpr size_t kMaxOutput = 64;
constexpr size_t kData = 72;  // 64 bytes
constexpr size_t kHeaderSize = kData + 64;

uint64_t u64_at(const uint8_t* header, size_t offset) {
  uint64_t value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

// A length-like parameter: its top two bits choose a small value, one near the payload's
// length, or the raw 64-bit value, so that every rule's edges are reached often.
uint64_t length_like(uint64_t raw, size_t n) {
  switch (raw >> 62) {
    case 0:
      return raw & 0xFF;
    case 1:
      return (raw & 0xFFFF) % (n + 3);
    default:
      return raw;
  }
}

// A larger corruption count only walks longer (up to the cap, which has a unit test); kept
// small so that a run spends its time on new inputs.
uint64_t corrupt_steps(uint64_t a) { return a % 4096; }

Config config_from(const uint8_t* header, size_t n) {
  Config c;
  c.payload_mutation_kind = header[kKind] % 8;
  c.payload_mutation_enabled = header[kFlags] & 1;
  c.payload_dry_run = (header[kFlags] >> 1) & 1;
  c.payload_direction = (header[kFlags] >> 2) & 3;
  uint32_t ppm;
  std::memcpy(&ppm, header + kPpm, sizeof ppm);
  c.payload_mutation_ppm = ppm % (kAlways + kAlways / 2);
  c.seed = u64_at(header, kSeed);
  const uint64_t a = length_like(u64_at(header, kParamA), n);
  const uint64_t b = length_like(u64_at(header, kParamB), n);
  // Each kind reads its own fields; all of them get the same two parameters.
  c.truncate_len = c.insert_offset = c.replace_find_len = c.swap_index_a = a;
  c.corrupt_count = corrupt_steps(a);
  c.corrupt_seed = c.insert_len = c.replace_with_len = c.swap_index_b = b;
  std::memcpy(c.insert_bytes, header + kData, 64);
  std::memcpy(c.replace_find, header + kData, 32);
  std::memcpy(c.replace_with, header + kData + 32, 32);
  c.payload_min_len = length_like(u64_at(header, kMinLen), n);
  c.payload_max_len = length_like(u64_at(header, kMaxLen), n);
  c.payload_every_n = u64_at(header, kEveryN) & 7;
  c.payload_max_output_len = length_like(u64_at(header, kMaxOutput), n);
  return c;
}

bool equal(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// What a rewrite of each kind may give, stated from the kind's definition.
void check_rewrite(Bytes in, const MutationRecord& r, uint64_t max, const ReplacementPayload& out) {
  if (!out) return;
  const Bytes o(*out);
  const size_t n = in.size();
  require(o.size() <= max);
  require(!equal(o, in));
  switch (r.kind) {
    case MutationKind::Truncate:
      require(r.param_a < n && o.size() == r.param_a && equal(o, in.first(o.size())));
      break;
    case MutationKind::Corrupt:
      require(r.param_a != 0 && o.size() == n);
      break;
    case MutationKind::Insert: {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(r.param_b, 64));
      require(r.param_a <= n && count != 0 && o.size() == n + count);
      const auto at = static_cast<size_t>(r.param_a);
      require(equal(o.first(at), in.first(at)));
      require(equal(o.subspan(at, count), Bytes(r.data).first(count)));
      require(equal(o.subspan(at + count), in.subspan(at)));
      break;
    }
    case MutationKind::Replace: {
      const size_t find = static_cast<size_t>(std::min<uint64_t>(r.param_a, 32));
      const size_t with = static_cast<size_t>(std::min<uint64_t>(r.param_b, 32));
      require(find != 0 && find <= n && o.size() == n - find + with);
      const Bytes pattern = Bytes(r.data).first(find);
      const auto match = std::search(in.begin(), in.end(), pattern.begin(), pattern.end());
      require(match != in.end());
      const auto at = static_cast<size_t>(match - in.begin());
      require(equal(o.first(at), in.first(at)));
      require(equal(o.subspan(at, with), Bytes(r.data).subspan(32, with)));
      require(equal(o.subspan(at + with), in.subspan(at + find)));
      break;
    }
    case MutationKind::SetFirstByte:
      require(o.size() == n && o[0] == 0xFF && in[0] != 0xFF && equal(o.subspan(1), in.subspan(1)));
      break;
    case MutationKind::Swap: {
      require(r.param_a < n && r.param_b < n && o.size() == n);
      const auto a = static_cast<size_t>(r.param_a);
      const auto b = static_cast<size_t>(r.param_b);
      for (size_t i = 0; i < n; ++i) {
        require(o[i] == (i == a ? in[b] : i == b ? in[a] : in[i]));
      }
      break;
    }
    default:
      std::abort();  // a kind outside the six never rewrites
  }
}

void check_decision(const Config& config, const LayerContext& ctx, Bytes payload) {
  const R7PayloadTransform layer(std::nullopt);
  const auto [decision, replacement] = layer.process_with_buffer(ctx, payload);
  if (std::holds_alternative<Continue>(decision)) {
    require(!replacement);
    return;
  }
  const auto* mutate = std::get_if<Mutate>(&decision);
  require(mutate != nullptr && mutate->records.size() == 1);
  // Only an eligible call of a known kind is ever decided on.
  require(!payload.empty() && config.payload_mutation_enabled != 0);
  require(ctx.operation != OperationKind::Connect && ctx.operation != OperationKind::DnsLookup);
  require(config.payload_mutation_kind >= QUARVELIX_MUTATION_TRUNCATE &&
          config.payload_mutation_kind <= QUARVELIX_MUTATION_SWAP);
  const MutationRecord& record = mutate->records[0];
  require(static_cast<uint64_t>(record.kind) + 1 == config.payload_mutation_kind);
  if (config.payload_dry_run != 0) {
    require(!replacement);
    return;
  }
  require(replacement ==
          R7PayloadTransform::apply_mutation(payload, record, config.payload_max_output_len));
  check_rewrite(payload, record, config.payload_max_output_len, replacement);
}

}  // namespace
}  // namespace quarvelix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvelix;
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, data, std::min(size, kHeaderSize));
  const Bytes payload =
      size > kHeaderSize ? Bytes(data + kHeaderSize, size - kHeaderSize) : Bytes();

  const Config config = config_from(header, payload.size());
  const LayerContext ctx{
      .bytes = payload.size(),
      .now_ns = u64_at(header, kNow),
      .fd = 3,
      .config = config,
      .operation = static_cast<OperationKind>(header[kCall] & 3),
      .direction = static_cast<Direction>(((header[kCall] >> 2) & 3) % 3),
  };
  check_decision(config, ctx, payload);

  // The rewrite alone, with any record the header describes.
  MutationRecord record;
  record.kind = static_cast<MutationKind>(header[kRecordKind] % 6);
  record.param_a = length_like(u64_at(header, kParamA), payload.size());
  if (record.kind == MutationKind::Corrupt) record.param_a = corrupt_steps(record.param_a);
  record.param_b = length_like(u64_at(header, kParamB), payload.size());
  std::memcpy(record.data.data(), header + kData, record.data.size());
  const uint64_t max = config.payload_max_output_len;
  check_rewrite(payload, record, max, R7PayloadTransform::apply_mutation(payload, record, max));
  return 0;
}
