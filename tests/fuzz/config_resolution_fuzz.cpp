// libFuzzer target: rule selection and the effective configuration from any region bytes.
// A thread record and a rule set come from the input as they would lie in the region,
// invalid and half-written ones included, and edits from the input change them while
// the rules are being read (a controller writing at that moment) or between two calls.
//
// Checked: a selected rule is enabled, within the first min(count, 8), and the best of
// the rules that match on their own; a resolved configuration is exactly that of a
// record version that is_valid accepts, adjusted by its schedule and, when the record
// uses rules, carrying the target fields of one enabled, counted rule with
// target_rule_count 0, from a rule set of the same slot read while the record's counter
// was the one of that version.
//
// Input: a control block (64 bytes), the caller's record (880), its rule set (1,216), the
// owner's record (880) when the control asks for one, then edits of 11 bytes each (op,
// 16-bit offset, 64-bit value). Short inputs are zero-filled. With kOwnerIsDefault the
// owner's record and rule set are the process-wide default instead, which resolution
// reaches when the caller's record yields nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config_resolution.h"
#include "fake_time.h"
#include "lib.h"
#include "name_normalisation.h"
#include "schedule.h"
#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Takes bytes from the front of the input; past its end every byte is zero.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void bytes(void* out, size_t n) {
    const size_t k = std::min(n, size_);
    std::memcpy(out, data_, k);
    std::memset(static_cast<uint8_t*>(out) + k, 0, n - k);
    data_ += k;
    size_ -= k;
  }
  template <class T>
  T take() {
    T value;
    bytes(&value, sizeof value);
    return value;
  }
  bool empty() const { return size_ == 0; }

 private:
  const uint8_t* data_;
  size_t size_;
};

constexpr uint32_t kCaller = 1;
constexpr uint32_t kOwner = 2;
constexpr int kFd = 5;
constexpr size_t kSequenceOffset = 376;
constexpr size_t kRuleSetSize = sizeof(RuleSet);
static_assert(kRuleSetSize == QUARVELIX_RULE_SET_SIZE);

// Control flags.
constexpr uint8_t kReportSequences = 1;  // the source can tell a record's counter
constexpr uint8_t kBound = 2;            // kFd belongs to the owner's slot
constexpr uint8_t kOwnerRecord = 4;      // the owner's record follows the rule set
constexpr uint8_t kHasEndpoint = 8;
constexpr uint8_t kObserveNames = 16;  // the names are in the observation maps
constexpr uint8_t kSecondCall = 32;    // resolve again after the between-calls edits
constexpr uint8_t kNoDescriptor = 64;  // resolve with fd -1
constexpr uint8_t kOwnerIsDefault = 128;

struct Control {
  uint8_t flags;
  uint8_t count;  // rules given to the direct selection: any value, above 8 included
  uint8_t family_and_transport;
  uint8_t address_from;  // below 8: rule n's address and family; else the raw bytes
  uint16_t port;
  uint8_t host_from;
  uint8_t sni_from;
  uint64_t now;
  uint8_t address[16];
  uint8_t host_text[16];
  uint8_t sni_text[16];
};
static_assert(sizeof(Control) == 64, "no padding: the seeds are written byte by byte");

// One change to the region: op bits 0-1 what (write a record word other than the counter,
// write a rule-set word, advance the counter as a writer does, leave the counter odd),
// bits 2-3 when (0 between the calls, n: during the n-th rule read), bit 4 the owner's
// slot, bit 5 after the rules were copied. The counter never goes back, as with a real
// writer; contents may still change under an unchanged counter.
struct Edit {
  uint8_t op;
  uint16_t offset;
  uint64_t value;
};

// The region as the resolver sees it: two thread slots (or one and the default) with
// their records and one rule set each, read with the library's own consistent read. Every version a record had and
// every rule set handed out are kept for the checks.
class RegionLikeSource final : public ConfigSource {
 public:
  struct Slot {
    uint32_t id = 0;
    alignas(8) uint8_t record[QUARVELIX_CONFIG_SIZE] = {};
    alignas(8) uint8_t rules[kRuleSetSize] = {};
    int rule_reads = 0;
  };
  struct Version {
    uint32_t slot;
    QuarvelixConfig record;
  };
  struct ServedRules {
    uint32_t slot;
    uint64_t sequence;  // the record's counter when the rules were copied
    RuleSet rules;
  };

  std::optional<uint32_t> owner_slot(int fd) override {
    if (bound && fd == kFd) return kOwner;
    return std::nullopt;
  }
  std::optional<QuarvelixConfig> thread_record(uint32_t slot) override {
    Slot* s = find(slot);
    if (s == nullptr) return std::nullopt;
    return read_stable_config(s->record);
  }
  std::optional<RuleSet> rule_set(uint32_t slot) override {
    Slot* s = find(slot);
    if (s == nullptr) return std::nullopt;
    const int read = ++s->rule_reads;
    apply_edits(read, false);
    ServedRules served{slot, record_sequence(s->record), {}};
    std::memcpy(served.rules.data(), s->rules, sizeof served.rules);
    apply_edits(read, true);
    served_rules.push_back(served);
    return served.rules;
  }
  RecordCounter counter_of(uint32_t slot) override {
    Slot* s = find(slot);
    if (!report_sequences || s == nullptr) return {};
    return {RecordCounter::State::kKnown, record_sequence(s->record)};
  }

  Slot* find(uint32_t slot) {
    if (slot == caller.id) return &caller;
    if (slot == owner.id) return &owner;
    return nullptr;
  }
  void keep_version(const Slot& s) {
    Version version{s.id, {}};
    std::memcpy(&version.record, s.record, sizeof version.record);
    versions.push_back(version);
  }
  // Applies the edits due at `when` (0: between calls, n: the n-th rule read).
  void apply_edits(int when, bool after_copy) {
    for (const Edit& e : edits) {
      if (((e.op >> 2) & 3) != when || ((e.op >> 5) & 1) != after_copy) continue;
      Slot& s = (e.op & 16) ? owner : caller;
      uint8_t* sequence = s.record + kSequenceOffset;
      uint64_t counter;
      std::memcpy(&counter, sequence, sizeof counter);
      switch (e.op & 3) {
        case 0: {
          const size_t at = e.offset % (sizeof s.record - 7);
          if (at + 8 <= kSequenceOffset || at >= kSequenceOffset + 8) {
            std::memcpy(s.record + at, &e.value, sizeof e.value);
          }
          break;
        }
        case 1:
          std::memcpy(s.rules + e.offset % (sizeof s.rules - 7), &e.value, sizeof e.value);
          break;
        case 2:
          counter = (counter | 1) + 1;
          std::memcpy(sequence, &counter, sizeof counter);
          break;
        case 3:
          counter |= 1;
          std::memcpy(sequence, &counter, sizeof counter);
          break;
      }
      keep_version(s);
    }
  }

  Slot caller{kCaller};
  Slot owner{kOwner};
  bool bound = false;
  bool report_sequences = false;
  std::vector<Edit> edits;
  std::vector<Version> versions;  // every content a record had
  std::vector<ServedRules> served_rules;
};

// The clock the input sets; schedules are dated by it.
FakeTime g_time{0};

std::string text_of(const uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]) {
  const auto* end = std::find(field, field + QUARVELIX_TEXT_FIELD_SIZE, 0);
  return std::string(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field));
}

// An observed name: none, raw bytes, or built from a rule's pattern (verbatim, or with a
// leading "*" replaced by the raw bytes) so that exact and wildcard rules get matched.
std::optional<std::string> observed_name(uint8_t from, const uint8_t (&raw)[16],
                                         const RuleSet& rules) {
  const std::string raw_text(reinterpret_cast<const char*>(raw),
                             strnlen(reinterpret_cast<const char*>(raw), 16));
  const QuarvelixTargetRule& rule = rules[(from >> 2) & 7];
  std::string pattern = text_of(rule.hostname[0] != 0 ? rule.hostname : rule.sni);
  std::string name;
  switch (from & 3) {
    case 0:
      return std::nullopt;
    case 1:
      name = raw_text;
      break;
    case 2:
      name = pattern;
      break;
    case 3:
      name = pattern.starts_with("*") ? raw_text + pattern.substr(1) : pattern;
      break;
  }
  return normalize_semantic_name(name);
}

std::optional<Endpoint> endpoint_of(const Control& c, const RuleSet& rules) {
  if (!(c.flags & kHasEndpoint)) return std::nullopt;
  Endpoint e;
  e.family = (c.family_and_transport & 1) ? kFamilyIpv6 : kFamilyIpv4;
  e.transport = ((c.family_and_transport >> 1) & 3) % 3;
  e.port = c.port;
  if (c.address_from < rules.size()) {
    const QuarvelixTargetRule& rule = rules[c.address_from];
    std::memcpy(e.address.data(), rule.address, 16);
    if (rule.family == kFamilyIpv4 || rule.family == kFamilyIpv6) e.family = rule.family;
  } else {
    std::memcpy(e.address.data(), c.address, 16);
  }
  if (e.family == kFamilyIpv4) std::fill(e.address.begin() + 4, e.address.end(), 0);
  return e;
}

// ---- Rule selection ----

bool matches_alone(const std::optional<Endpoint>& endpoint, const ObservedNames& names,
                   const QuarvelixTargetRule& rule) {
  RuleSet one{};
  one[0] = rule;
  return select_best_target_rule(endpoint, names, one, 1).has_value();
}

void check_selection(const std::optional<Endpoint>& endpoint, const ObservedNames& names,
                     const RuleSet& rules, size_t count) {
  const auto match = select_best_target_rule(endpoint, names, rules, count);
  const size_t considered = std::min<size_t>(count, rules.size());
  if (match) {
    require(match->index < considered);
    require(rules[match->index].enabled != 0);
    require(std::memcmp(&match->rule, &rules[match->index], sizeof match->rule) == 0);
  }
  // The winner matches on its own and no rule that matches on its own outranks it; with
  // no winner, none matches.
  for (size_t i = 0; i < considered; ++i) {
    if (!matches_alone(endpoint, names, rules[i])) continue;
    require(match.has_value());
    require(rules[i].priority <= match->rule.priority);
  }
  if (match) require(matches_alone(endpoint, names, match->rule));
}

// ---- Effective configuration ----

// The checker's own statement of what a selected rule does to the record, written apart
// from the resolver's so that a mistake in one is not repeated in the other.
void apply_rule(Config& config, const QuarvelixTargetRule& rule) {
  std::memcpy(config.target_address, rule.address, 16);
  std::memcpy(config.target_hostname, rule.hostname, 32);
  std::memcpy(config.target_sni, rule.sni, 32);
  config.target_address_match = rule.address_match;
  config.target_prefix_len = rule.prefix_len;
  config.target_port = rule.port_low;
  config.target_protocol = rule.protocol;
  config.target_family = rule.family;
  config.target_rule_count = 0;
}

// Whether `result` is what `version` gives at `now`, directly or through an enabled,
// counted rule of a rule set of its slot handed out under its counter.
bool derived_from(const Config& result, const RegionLikeSource::Version& version,
                  const RegionLikeSource& source) {
  const Config base = to_config(version.record);
  if (base.target_rule_count == 0) return runtime_filtered(base, g_time.now) == result;
  if (result.target_rule_count != 0) return false;
  const size_t count = std::min<uint64_t>(base.target_rule_count, QUARVELIX_RULES_PER_SLOT);
  for (const auto& served : source.served_rules) {
    if (served.slot != version.slot || served.sequence != base.sequence) continue;
    for (size_t i = 0; i < count; ++i) {
      const QuarvelixTargetRule& rule = served.rules[i];
      if (rule.enabled == 0) continue;
      Config selected = base;
      apply_rule(selected, rule);
      if (runtime_filtered(selected, g_time.now) == result) return true;
    }
  }
  return false;
}

void check_resolution(const CallPolicy& policy, const RegionLikeSource& source) {
  if (!policy) return;
  const Config& result = *policy.config;
  const bool from_valid_version =
      std::any_of(source.versions.begin(), source.versions.end(), [&](const auto& version) {
        return is_valid(version.record) && derived_from(result, version, source);
      });
  require(from_valid_version);
}

}  // namespace
}  // namespace quarvelix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvelix;
  Reader in(data, size);
  const auto control = in.take<Control>();
  RegionLikeSource source;
  in.bytes(source.caller.record, sizeof source.caller.record);
  in.bytes(source.caller.rules, sizeof source.caller.rules);
  std::memcpy(source.owner.rules, source.caller.rules, sizeof source.owner.rules);
  if (control.flags & kOwnerRecord) in.bytes(source.owner.record, sizeof source.owner.record);
  while (!in.empty()) {
    Edit edit;
    edit.op = in.take<uint8_t>();
    edit.offset = in.take<uint16_t>();
    edit.value = in.take<uint64_t>();
    source.edits.push_back(edit);
  }
  if (control.flags & kOwnerIsDefault) source.owner.id = kDefaultPolicy;
  source.keep_version(source.caller);
  source.keep_version(source.owner);
  source.bound = (control.flags & kBound) != 0;
  source.report_sequences = (control.flags & kReportSequences) != 0;
  g_time.now = control.now;

  RuleSet rules;
  std::memcpy(rules.data(), source.caller.rules, sizeof rules);
  const auto endpoint = endpoint_of(control, rules);
  const ObservedNames names{observed_name(control.host_from, control.host_text, rules),
                            observed_name(control.sni_from, control.sni_text, rules)};
  check_selection(endpoint, names, rules, control.count);

  ObservedSniByFd sni;
  ObservedHostnames hostnames;
  const int fd = (control.flags & kNoDescriptor) ? -1 : kFd;
  if (control.flags & kObserveNames) {
    if (names.sni) sni.observe(kFd, *names.sni);
    if (names.hostname && endpoint) {
      hostnames.observe(*endpoint, *names.hostname, g_time.now);
    }
  }
  const ConfigResolver resolver(source, sni, hostnames, g_time);
  const auto endpoint_source = [&endpoint] { return endpoint; };
  check_resolution(resolver.resolve(kCaller, fd, endpoint_source), source);
  check_resolution(resolver.resolve_query(kCaller, names), source);
  if (control.flags & kSecondCall) {
    source.apply_edits(0, false);
    source.apply_edits(0, true);
    check_resolution(resolver.resolve(kCaller, fd, endpoint_source), source);
  }
  return 0;
}
