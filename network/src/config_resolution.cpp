// Effective configuration: reading a slot's policy, the thread's cache of readings, rules
// and schedules, and the process-wide entry points.
#include "config_resolution.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/thread_id.h"
#include "bindings.h"
#include "observability.h"
#include "process_entries.h"
#include "schedule.h"
#include "shm_contract.h"

namespace quarvelix {

// ---- Effective configuration ----

ConfigSource::ConfigSource() {
  static std::atomic<uint64_t> next_id{1};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

[[gnu::hot]]
std::optional<uint32_t> RegionConfigSource::owner_slot(int fd) { return bound_slot(fd); }

namespace {

// The record of a slot, or of the default, that may be read; null when there is none. A
// default without its magic was never written (a controller that does not know it), and
// is not read at all.
uint8_t* readable_record(uint32_t slot) {
  uint8_t* region = shm_region();
  if (region == nullptr) return nullptr;
  if (slot == kDefaultPolicy) {
    uint8_t* record = default_record(region);
    return load_word(record) == QUARVELIX_CONFIG_MAGIC ? record : nullptr;
  }
  if (is_process_policy(slot)) {
    const uint32_t index = slot - kProcessPolicy;
    if (index >= QUARVELIX_PROCESS_ENTRIES || !has_extension_area(region)) return nullptr;
    uint8_t* record = process_entry(region, index) + QUARVELIX_PROCESS_RECORD;
    return load_word(record) == QUARVELIX_CONFIG_MAGIC ? record : nullptr;
  }
  if (slot >= QUARVELIX_THREAD_SLOTS || !slot_backed(region, slot)) return nullptr;
  return thread_record(region, slot);
}

}  // namespace

std::optional<QuarvelixConfig> RegionConfigSource::thread_record(uint32_t slot) {
  const uint8_t* record = readable_record(slot);
  if (record == nullptr) return std::nullopt;
  return read_stable_config(record);
}

std::optional<RuleSet> RegionConfigSource::rule_set(uint32_t slot) {
  if (slot < QUARVELIX_THREAD_SLOTS) return get_target_rules_for_tid_slot(slot);
  if (readable_record(slot) == nullptr) return std::nullopt;
  uint8_t* region = shm_region();
  const uint8_t* rules = slot == kDefaultPolicy ? default_rule_set(region)
                                                : process_entry(region, slot - kProcessPolicy) +
                                                      QUARVELIX_PROCESS_RULE_SET;
  RuleSet copy;
  load_bytes(copy.data(), rules, QUARVELIX_RULE_SET_SIZE);
  return copy;
}

std::optional<uint32_t> RegionConfigSource::process_policy() {
  const auto entry = own_process_entry();
  if (!entry) return std::nullopt;
  return kProcessPolicy + *entry;
}

std::optional<QuarvelixExtensionRecord> RegionConfigSource::extension(uint32_t slot) {
  uint8_t* region = shm_region();
  // The record was read before (it uses its extension record), so its slot is backed.
  if (region == nullptr || !has_extension_area(region)) return std::nullopt;
  const uint8_t* at = nullptr;
  if (slot <= kDefaultPolicy) {
    at = extension_record(region, slot);
  } else if (slot - kProcessPolicy < QUARVELIX_PROCESS_ENTRIES) {
    at = process_entry(region, slot - kProcessPolicy) + QUARVELIX_PROCESS_EXTENSION;
  }
  if (at == nullptr) return std::nullopt;
  QuarvelixExtensionRecord copy;
  load_bytes(&copy, at, sizeof copy);
  return copy;
}

[[gnu::hot]]
RecordCounter RegionConfigSource::counter_of(uint32_t slot) {
  const uint8_t* record = readable_record(slot);
  if (record == nullptr) return {RecordCounter::State::kNoRecord, 0};
  return {RecordCounter::State::kKnown, record_sequence(record)};
}

namespace {

// A record and its rule set are read again at most this many times to find them together.
constexpr int kPairAttempts = 3;

// This thread's last readings: two thread slots, for a descriptor owner's slot and its
// own, and the default, which has an entry of its own so that it never pushes a slot out.
struct PolicyCache {
  struct Entry {
    uint64_t source = 0;  // the source's id; 0: the entry holds nothing reusable
    SlotPolicy policy;
    bool has_record = false;
  };
  Entry slots[2];
  Entry process_default;
  Entry process_own;  // this process's entry
  unsigned next = 0;

  Entry* find(uint64_t source, uint32_t slot, uint64_t sequence) {
    if (slot == kDefaultPolicy) {
      return matches(process_default, source, slot, sequence) ? &process_default : nullptr;
    }
    if (is_process_policy(slot)) {
      return matches(process_own, source, slot, sequence) ? &process_own : nullptr;
    }
    for (Entry& e : slots) {
      if (matches(e, source, slot, sequence)) return &e;
    }
    return nullptr;
  }
  // The entry to fill for a slot: its old one, else the one used least recently.
  Entry& take(uint32_t slot) {
    if (slot == kDefaultPolicy) return process_default;
    if (is_process_policy(slot)) return process_own;
    for (Entry& e : slots) {
      if (e.policy.slot == slot) return e;
    }
    Entry& e = slots[next];
    next ^= 1;
    return e;
  }

 private:
  static bool matches(const Entry& e, uint64_t source, uint32_t slot, uint64_t sequence) {
    return e.source == source && e.policy.slot == slot && e.policy.sequence == sequence;
  }
};

thread_local PolicyCache POLICY_CACHE;

bool even(uint64_t sequence) { return (sequence & 1) == 0; }

// Whether one of the first `count` rules compares names of this kind.
bool uses_names(const RuleSet& rules, size_t count, bool tls) {
  for (size_t i = 0; i < count; ++i) {
    if (rules[i].enabled != 0 && (tls ? rules[i].sni[0] : rules[i].hostname[0]) != 0) return true;
  }
  return false;
}

size_t considered_rules(const Config& config) {
  return static_cast<size_t>(std::min<uint64_t>(config.target_rule_count, QUARVELIX_RULES_PER_SLOT));
}

}  // namespace

// The time source's clock, read at most once per resolution and only when needed.
class ConfigResolver::Now {
 public:
  explicit Now(const TimeSource& time) : time_(time) {}
  uint64_t get() {
    if (!read_) {
      value_ = time_.now_ns();
      read_ = true;
    }
    return value_;
  }

 private:
  const TimeSource& time_;
  bool read_ = false;
  uint64_t value_ = 0;
};

inline const SlotPolicy* ConfigResolver::read_slot(uint32_t slot) const {
  const RecordCounter counter = source_.counter_of(slot);
  switch (counter.state) {
    case RecordCounter::State::kNoRecord:
      return nullptr;
    case RecordCounter::State::kUnknown:
      return read_slot_anew(slot, std::nullopt);
    case RecordCounter::State::kKnown:
      break;
  }
  if (even(counter.value)) {
    if (PolicyCache::Entry* hit = POLICY_CACHE.find(source_.id(), slot, counter.value)) {
      return hit->has_record ? &hit->policy : nullptr;
    }
  }
  return read_slot_anew(slot, counter.value);
}

namespace {

// The calling thread's slot's policy when it was written for this thread (or for none).
// The descriptor owner's slot is not asked: its descriptors were bound by its thread.
inline const SlotPolicy* for_calling_thread(const SlotPolicy* policy) {
  if (policy == nullptr || policy->extension.extension.thread_id == 0) return policy;
  return applies_to_calling_thread(policy->extension.extension) ? policy : nullptr;
}

}  // namespace

const SlotPolicy* ConfigResolver::read_process_policy() const {
  const std::optional<uint32_t> own = source_.process_policy();
  return own ? read_slot(*own) : nullptr;
}

__attribute__((noinline)) const SlotPolicy* ConfigResolver::read_slot_anew(
    uint32_t slot, std::optional<uint64_t> before) const {
  PolicyCache::Entry& entry = POLICY_CACHE.take(slot);
  entry.source = 0;
  entry.policy.slot = slot;
  entry.policy.valid = false;

  auto record = source_.thread_record(slot);
  if (!record) {
    // A slot without a usable record stays so while its counter stays.
    const RecordCounter after = source_.counter_of(slot);
    entry.has_record = false;
    if (before && after.state == RecordCounter::State::kKnown && *before == after.value &&
        even(*before)) {
      entry.source = source_.id();
      entry.policy.sequence = *before;
    }
    return nullptr;
  }
  entry.has_record = true;
  Config config = to_config(*record);
  bool extended = uses_extension_record(*record);
  entry.policy.extension = {};
  // The rules and the extension record belong to the record when its counter has not moved
  // across their copies.
  for (int inconsistent = 0; config.target_rule_count != 0 || extended;) {
    const uint64_t sequence = config.sequence;
    std::optional<RuleSet> rules;
    if (config.target_rule_count != 0) {
      rules = source_.rule_set(slot);
      if (!rules) return &entry.policy;  // a record, but nothing usable: not valid
    }
    // A missing extension area reads as every extension field off.
    const auto extension = extended ? source_.extension(slot) : std::nullopt;
    const auto again = source_.thread_record(slot);
    if (!again) return &entry.policy;
    if (again->sequence == sequence) {
      if (rules) entry.policy.rules = *rules;
      entry.policy.extension = extension.value_or(QuarvelixExtensionRecord{});
      break;
    }
    reload_retry_total().fetch_add(1, std::memory_order_relaxed);
    config = to_config(*again);
    extended = uses_extension_record(*again);
    if (++inconsistent == kPairAttempts) return &entry.policy;
  }
  entry.policy.config = config;
  entry.policy.sequence = config.sequence;
  entry.policy.valid = true;
  entry.policy.inert = injects_nothing(config);
  entry.policy.selected_rule = -1;
  entry.policy.remembered = {};
  if (even(config.sequence)) entry.source = source_.id();
  return &entry.policy;
}

namespace {

// A configuration under its schedule, kept for the calling thread until it resolves again.
thread_local Config SCHEDULED;

bool has_schedule(const Config& config) {
  return config.schedule_mode != 0 && config.schedule_start_ns != 0;
}

// The policy as it applies now: as it is, or under its schedule. A schedule only takes
// faults away, so an inert configuration stays inert.
CallPolicy scheduled(const Config& config, bool inert, uint64_t now) {
  if (inert || !has_schedule(config)) return {&config, inert};
  SCHEDULED = runtime_filtered(config, now);
  return {&SCHEDULED, injects_nothing(SCHEDULED)};
}

}  // namespace

[[gnu::hot]]
CallPolicy ConfigResolver::decide_call(const SlotPolicy& policy, uint32_t hits_slot, int fd,
                                       EndpointSource endpoint, const bool* own_peer,
                                       Now& now) const {
  const Config& config = policy.config;
  if (config.target_rule_count == 0) return without_rules(policy, now);
  // A descriptor's own peer and names change seldom: its match is remembered until one
  // of them may have changed.
  SlotPolicy::RememberedMatch* memo = nullptr;
  uint32_t generation = 0;
  if (own_peer != nullptr && fd >= 0) {
    generation = match_inputs_generation();
    memo = &policy.remembered[static_cast<size_t>(fd) % policy.remembered.size()];
    if (memo->fd == fd && memo->generation == generation) {
      if (memo->rule < 0) return {};
      return selected(policy, static_cast<size_t>(memo->rule), hits_slot, now);
    }
  }
  // A call is matched on its peer and on the names observed for it.
  const std::optional<Endpoint> peer = endpoint();
  if (!peer) return {};
  ObservedNames observed;
  const size_t count = considered_rules(config);
  if (fd >= 0 && uses_names(policy.rules, count, true)) observed.sni = sni_.lookup(fd);
  if (uses_names(policy.rules, count, false)) observed.hostname = hostnames_.lookup(fd, *peer);
  const auto match = select_best_target_rule(peer, observed, policy.rules, count);
  if (memo != nullptr && *own_peer) {
    *memo = {fd, generation, match ? static_cast<int8_t>(match->index) : int8_t{-1}};
  }
  if (!match) return {};
  return selected(policy, match->index, hits_slot, now);
}

CallPolicy ConfigResolver::decide_lookup(const SlotPolicy& policy, uint32_t slot,
                                         const ObservedNames& names, Now& now) const {
  const Config& config = policy.config;
  if (config.target_rule_count == 0) return without_rules(policy, now);
  // A lookup has no peer: it is matched by the name it asks for.
  const auto match =
      select_best_target_rule(std::nullopt, names, policy.rules, considered_rules(config));
  if (!match) return {};
  return selected(policy, match->index, slot, now);
}

CallPolicy ConfigResolver::without_rules(const SlotPolicy& policy, Now& now) const {
  if (policy.inert || !has_schedule(policy.config)) return {&policy.config, policy.inert};
  return scheduled(policy.config, false, now.get());
}

[[gnu::hot]]
CallPolicy ConfigResolver::selected(const SlotPolicy& policy, size_t rule, uint32_t hits_slot,
                                    Now& now) const {
  if (policy.selected_rule != static_cast<int>(rule)) {
    policy.selected = policy.config;
    apply_rule(policy.selected, policy.rules[rule]);
    policy.selected_rule = static_cast<int>(rule);
  }
  // An inert policy's rule hits may go uncounted: counting them is a shared write per call.
  if (!policy.inert) record_target_rule_hit(static_cast<uint32_t>(rule), hits_slot);
  reload_applied_total().fetch_add(1, std::memory_order_relaxed);
  return scheduled(policy.selected, policy.inert, policy.inert ? 0 : now.get());
}

[[gnu::hot]] CallPolicy ConfigResolver::resolve(uint32_t caller_slot, int fd,
                                                EndpointSource endpoint,
                                                const bool* own_peer) const {
  Now now(time_);
  const std::optional<uint32_t> owner = source_.owner_slot(fd);
  const SlotPolicy* policy = owner ? read_slot(*owner) : nullptr;
  if (policy == nullptr) policy = for_calling_thread(read_slot(caller_slot));
  // The process's policy and the default stand in for the slot the call would have used:
  // rule hits are counted there, as with a copy of them in every slot.
  const uint32_t hits_slot = policy != nullptr ? policy->slot : owner.value_or(caller_slot);
  if (policy == nullptr) policy = read_process_policy();
  if (policy == nullptr) policy = read_slot(kDefaultPolicy);
  if (policy == nullptr || !policy->valid) return {};
  return decide_call(*policy, hits_slot, fd, endpoint, own_peer, now);
}

CallPolicy ConfigResolver::resolve_query(uint32_t slot, const ObservedNames& names) const {
  Now now(time_);
  const SlotPolicy* policy = for_calling_thread(read_slot(slot));
  if (policy == nullptr) policy = read_process_policy();
  if (policy == nullptr) policy = read_slot(kDefaultPolicy);
  if (policy == nullptr || !policy->valid) return {};
  return decide_lookup(*policy, slot, names, now);
}

namespace {

RegionConfigSource& region_source() {
  static RegionConfigSource* const source = new RegionConfigSource();
  return *source;
}

[[gnu::hot]]
CallPolicy policy_for_call(int fd, EndpointSource endpoint, const bool* own_peer = nullptr) {
  // Without a region there is nothing to read: the attempt to attach one is cheap while
  // its gate is shut.
  if ((fd < 0 || shm_region() == nullptr) && !try_open_shm()) return {};
  const uint32_t tid = current_tid();
  const ConfigResolver resolver(region_source(), observed_sni_by_fd(),
                                observed_hostname_by_endpoint(), process_time());
  return resolver.resolve(slot_of(tid), fd, endpoint, own_peer);
}

}  // namespace

[[gnu::hot]] CallPolicy runtime_config_for_fd(int fd) {
  static constexpr bool kOwnPeer = true;
  return policy_for_call(fd, [fd] { return peer_cache().endpoint_for_fd(fd); }, &kOwnPeer);
}

CallPolicy runtime_config_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len) {
  return policy_for_call(fd, [=] { return peer_cache().endpoint_for_addr_or_fd(fd, addr, len); });
}

CallPolicy runtime_config_for_peer(int fd, EndpointSource peer, const bool* own_peer) {
  return policy_for_call(fd, peer, own_peer);
}

// ---- Resolver query configuration ----

CallPolicy runtime_dns_config_for_query(std::optional<std::string> host,
                                        std::optional<std::string> sni) {
  const uint32_t tid = current_tid();
  if (shm_region() == nullptr && !try_open_shm()) return {};
  const ConfigResolver resolver(region_source(), observed_sni_by_fd(),
                                observed_hostname_by_endpoint(), process_time());
  return resolver.resolve_query(slot_of(tid), ObservedNames{std::move(host), std::move(sni)});
}

CallPolicy runtime_dns_config_for_current_thread() {
  return runtime_dns_config_for_query(std::nullopt, std::nullopt);
}

}  // namespace quarvelix
