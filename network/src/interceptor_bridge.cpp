// Descriptor bindings, observed names, target rule selection and the effective
// configuration of a call.
#include "interceptor_bridge.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/descriptor_slots.h"
#include "base/fork_generation.h"
#include "base/locks.h"
#include "observability.h"
#include "schedule.h"
#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix {

// ---- Thread ids ----

namespace {

// The fork generation tells a stale copy: the one thread of a forked child has a new id,
// while its thread-local copy of the old one came along with the memory.
struct CachedTid {
  uint32_t tid = 0;  // 0: not read yet (no thread has id 0)
  uint32_t generation = 0;
};
thread_local CachedTid CACHED_TID __attribute__((tls_model("initial-exec")));

}  // namespace

// A system call costs as much as a small send, so the id is asked once per thread.
[[gnu::hot]]
uint32_t current_tid() {
  const uint32_t generation = fork_generation();
  CachedTid& cached = CACHED_TID;
  if (cached.tid == 0 || cached.generation != generation) {
    cached.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    cached.generation = generation;
  }
  return cached.tid;
}

// ---- Descriptor binding ----

namespace {

bool descriptor_in_table(int fd) {
  return fd >= 0 && static_cast<uint32_t>(fd) < QUARVELIX_MAX_DESCRIPTORS;
}

// One 8-byte access each, so a copied entry is never torn.
uint64_t load_entry_whole(const uint8_t* entry) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(entry), __ATOMIC_RELAXED);
}
void store_entry_whole(uint8_t* entry, uint64_t value) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(entry), value, __ATOMIC_RELAXED);
}


// A forked child shares the region, and with it the binding table, with its parent,
// whose descriptors have the same numbers: the child's own binding changes go here
// instead, and are looked at first. An entry is 0 while the child never changed the
// binding, else the slot + 1, or kChildUnbound: every entry from the thread-slot count on
// means unbound, so none wraps to "never changed". Lock-free, so a grandchild keeps its
// parent's changes as they were; made on first use and never destroyed.
using ChildBindings = DescriptorSlots<std::atomic<uint64_t>>;
std::atomic<ChildBindings*> CHILD_BINDINGS{nullptr};
constexpr uint64_t kChildUnbound = UINT64_MAX;

ChildBindings& child_bindings() {
  ChildBindings* made = CHILD_BINDINGS.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto* fresh = new ChildBindings();
  if (CHILD_BINDINGS.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first
  return *made;
}

// The binding entry of fd as this process sees it.
[[gnu::hot]]
uint64_t binding_of(uint8_t* region, int fd) {
  if (forked_child()) {
    if (const auto* own = child_bindings().find(fd, false)) {
      const uint64_t value = own->load(std::memory_order_acquire);
      if (value == kChildUnbound) return QUARVELIX_BINDING_UNBOUND;
      if (value != 0) return value - 1;
    }
  }
  return load_u64(binding_entry(region, static_cast<uint32_t>(fd)));
}

void set_binding(uint8_t* region, int fd, uint64_t entry) {
  if (forked_child()) {
    if (auto* own = child_bindings().find(fd, true)) {
      own->store(entry < QUARVELIX_THREAD_SLOTS ? entry + 1 : kChildUnbound, std::memory_order_release);
    }
    return;
  }
  if (entry < QUARVELIX_THREAD_SLOTS) {
    store_binding_entry(binding_entry(region, static_cast<uint32_t>(fd)),
                        static_cast<uint32_t>(entry), 0);
  } else {
    store_entry_whole(binding_entry(region, static_cast<uint32_t>(fd)), entry);
  }
}

}  // namespace

void bind_fd_to_current_thread(int fd) {
  if (fd < 0) return;
  const uint32_t tid = current_tid();
  if (!descriptor_in_table(fd)) return;
  uint8_t* region = shm_region();
  if (region == nullptr) return;
  set_binding(region, fd, slot_of(tid));
}

namespace {

// Unbinds fd: in a forked child its own entry only, else the shared entry and the
// descriptor record.
void unbind(int fd) {
  if (!forked_child()) {
    clear_rule_for_fd(fd);
    return;
  }
  if (!descriptor_in_table(fd)) return;
  if (uint8_t* region = shm_region()) set_binding(region, fd, QUARVELIX_BINDING_UNBOUND);
}

}  // namespace

void RegionBindings::forget(int fd, LifeEnd how) noexcept {
  if (how == LifeEnd::NewSocket) {
    bind_fd_to_current_thread(fd);
  } else {
    unbind(fd);
  }
}

void RegionBindings::clone(int from, int to) noexcept {
  if (!descriptor_in_table(from) || !descriptor_in_table(to)) return;
  uint8_t* region = shm_region();
  if (region == nullptr) return;
  if (forked_child()) {
    set_binding(region, to, binding_of(region, from));
  } else {
    const uint64_t entry = load_entry_whole(binding_entry(region, static_cast<uint32_t>(from)));
    store_entry_whole(binding_entry(region, static_cast<uint32_t>(to)), entry);
  }
}

void RegionBindings::forget_range(unsigned first, unsigned last) noexcept {
  for (unsigned n = first; n <= last; ++n) {
    if (fd_bound(static_cast<int>(n))) unbind(static_cast<int>(n));
    if (n == last) break;  // last may be the largest unsigned
  }
}

bool fd_bound(int fd) {
  if (!descriptor_in_table(fd)) return false;
  uint8_t* region = shm_region();
  if (region == nullptr) return false;
  return binding_of(region, fd) < QUARVELIX_THREAD_SLOTS;
}

// ---- Observed names ----

namespace {

// Code points with the White_Space property.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at text[i] of valid UTF-8; returns it and its length.
uint32_t decode_at(std::string_view text, size_t i, size_t& length) {
  const auto lead = static_cast<uint8_t>(text[i]);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  uint32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    code = (code << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  }
  return code;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t length;
    if (!is_white_space(decode_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t length;
    if (!is_white_space(decode_at(text, start, length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

std::optional<std::string> normalize_semantic_name(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_white_space(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string name(text);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::optional<std::string> normalized_name_from_cstr(const char* text) {
  if (text == nullptr) return std::nullopt;
  return normalize_semantic_name(text);
}

void ObservedSniByFd::observe(int fd, std::string_view name) {
  if (fd < 0) return;
  auto normalized = normalize_semantic_name(name);
  if (!normalized) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  names_[fd] = std::move(*normalized);
  any_.store(true, std::memory_order_release);
}

void ObservedSniByFd::clear(int fd) {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  names_.erase(fd);
}

void ObservedSniByFd::clone(int old_fd, int new_fd) noexcept {
  if (old_fd < 0 || new_fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  const auto found = names_.find(old_fd);
  if (found == names_.end()) {
    names_.erase(new_fd);
  } else if (old_fd != new_fd) {
    names_[new_fd] = found->second;
  }
}

std::optional<std::string> ObservedSniByFd::lookup(int fd) const {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return std::nullopt;
  lookups_.fetch_add(1, std::memory_order_relaxed);
  MutexGuard hold(lock_);
  const auto found = names_.find(fd);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

size_t ObservedSniByFd::size() const {
  MutexGuard hold(lock_);
  return names_.size();
}

size_t ObservedHostnames::KeyHash::operator()(const EndpointKey& key) const {
  // FNV-1a over the key's parts.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  };
  mix(key.address.data(), key.address.size());
  mix(&key.family, sizeof key.family);
  mix(&key.transport, sizeof key.transport);
  mix(&key.port, sizeof key.port);
  return static_cast<size_t>(hash);
}

namespace {

EndpointKey key_of(const Endpoint& endpoint) {
  return EndpointKey{endpoint.address, endpoint.family, endpoint.transport, endpoint.port};
}

}  // namespace

void ObservedHostnames::observe(const Endpoint& endpoint, std::string_view host, uint64_t now_ns) {
  auto name = normalize_semantic_name(host);
  if (!name) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  entries_[key_of(endpoint)] = Entry{std::move(*name), now_ns};
  any_.store(true, std::memory_order_release);
  if (entries_.size() <= kHostnameCapacity) return;
  std::vector<Map::const_iterator> by_age;
  by_age.reserve(entries_.size());
  for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) by_age.push_back(it);
  const size_t excess = entries_.size() - kHostnameCapacity;
  std::nth_element(
      by_age.begin(), by_age.begin() + static_cast<ptrdiff_t>(excess - 1), by_age.end(),
      [](const auto& a, const auto& b) { return a->second.observed_ns < b->second.observed_ns; });
  for (size_t i = 0; i < excess; ++i) entries_.erase(by_age[i]);
}

const ObservedHostnames::Entry* ObservedHostnames::by_address(const Endpoint& endpoint) const {
  auto found = entries_.find(key_of(endpoint));
  if (found != entries_.end()) return &found->second;
  const Entry* latest = nullptr;
  for (const auto& [key, entry] : entries_) {
    if (key.family != endpoint.family || key.address != endpoint.address) continue;
    if (latest == nullptr || entry.observed_ns > latest->observed_ns) latest = &entry;
  }
  return latest;
}

void ObservedHostnames::attach(int fd, const Endpoint& peer) {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  const Entry* entry = by_address(peer);
  if (entry == nullptr) {
    by_fd_.erase(fd);
    return;
  }
  by_fd_[fd] = entry->name;
}

void ObservedHostnames::clear(int fd) {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  by_fd_.erase(fd);
}

void ObservedHostnames::clone(int old_fd, int new_fd) noexcept {
  if (old_fd < 0 || new_fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  const auto found = by_fd_.find(old_fd);
  if (found == by_fd_.end()) {
    by_fd_.erase(new_fd);
  } else if (old_fd != new_fd) {
    by_fd_[new_fd] = found->second;
  }
}

std::optional<std::string> ObservedHostnames::lookup(int fd, const Endpoint& endpoint) {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  lookups_.fetch_add(1, std::memory_order_relaxed);
  MutexGuard hold(lock_);
  if (fd >= 0) {
    const auto own = by_fd_.find(fd);
    if (own != by_fd_.end()) return own->second;
  }
  const Entry* entry = by_address(endpoint);
  if (entry == nullptr) return std::nullopt;
  return entry->name;
}

size_t ObservedHostnames::size() const {
  MutexGuard hold(lock_);
  return entries_.size();
}

void observe_sni_for_fd(int fd, std::string_view name) { observed_sni_by_fd().observe(fd, name); }

void observe_hostname_for_addr(const sockaddr* addr, socklen_t len, std::string_view host) {
  const auto endpoint = endpoint_for_addr_or_fd(-1, addr, len);
  if (!endpoint) return;
  observed_hostname_by_endpoint().observe(*endpoint, host, process_time().now_ns());
}

void attach_hostname_for_fd(int fd, const sockaddr* addr, socklen_t len) {
  const auto endpoint = endpoint_for_addr_or_fd(-1, addr, len);
  if (!endpoint) {
    observed_hostname_by_endpoint().clear(fd);
    return;
  }
  observed_hostname_by_endpoint().attach(fd, *endpoint);
}

std::optional<std::string> lookup_observed_sni(int fd) { return observed_sni_by_fd().lookup(fd); }

std::optional<std::string> lookup_observed_hostname(int fd, const Endpoint& endpoint) {
  return observed_hostname_by_endpoint().lookup(fd, endpoint);
}

// ---- Rule selection ----

namespace {

enum Specificity : int {
  kAddress = 1,
  kHostWildcard = 2,
  kHostExact = 3,
  kSniWildcard = 4,
  kSniExact = 5,
};

bool port_test(const QuarvelixTargetRule& rule, const Endpoint& endpoint) {
  const uint64_t high = rule.port_high != 0 ? rule.port_high : rule.port_low;
  if (rule.port_low == 0 && high == 0) return true;
  return rule.port_low <= endpoint.port && endpoint.port <= high;
}

bool protocol_test(const QuarvelixTargetRule& rule, const Endpoint& endpoint) {
  return rule.protocol == QUARVELIX_PROTOCOL_ANY || rule.protocol == endpoint.transport;
}

// Either the pattern's kind of match (0 exact, 1 wildcard) or nothing. A lone "*" is
// the wildcard of every name: no suffix pattern can reach a single-label name such as
// "localhost", and a name lookup has no address for an address rule to match.
std::optional<int> name_match(std::string_view pattern, std::string_view observed) {
  if (pattern == "*") return 1;
  if (pattern.size() >= 2 && pattern.starts_with("*.")) {
    const std::string_view suffix = pattern.substr(2);
    if (observed.size() > suffix.size() && observed.ends_with(suffix) &&
        observed[observed.size() - suffix.size() - 1] == '.') {
      return 1;
    }
    return std::nullopt;
  }
  if (pattern == observed) return 0;
  return std::nullopt;
}

bool address_match(const QuarvelixTargetRule& rule, const Endpoint& endpoint) {
  if (rule.family == QUARVELIX_FAMILY_NONE) return false;
  if (rule.address_match == QUARVELIX_ADDRESS_MATCH_PREFIX) {
    if (rule.family != endpoint.family) return false;
    const uint64_t max_bits = endpoint.family == kFamilyIpv4 ? 32 : 128;
    // Only the lower 32 bits of the rule's prefix length count.
    const auto bits = static_cast<uint32_t>(std::min<uint64_t>(max_bits, static_cast<uint32_t>(rule.prefix_len)));
    return prefix_match(endpoint.address, rule.address, bits);
  }
  if (rule.address_match == QUARVELIX_ADDRESS_MATCH_EXACT) {
    return rule.family == endpoint.family &&
           std::memcmp(endpoint.address.data(), rule.address, sizeof rule.address) == 0;
  }
  return false;
}

// The specificity of a matching rule, or nothing.
std::optional<int> rule_specificity(const QuarvelixTargetRule& rule,
                                    const std::optional<Endpoint>& endpoint,
                                    const ObservedNames& names) {
  const auto hostname = rule_name(rule.hostname);
  const auto sni = rule_name(rule.sni);
  // A name field with bytes that are not text is malformed, not absent.
  if ((!hostname && rule.hostname[0] != 0) || (!sni && rule.sni[0] != 0)) return std::nullopt;

  if (hostname || sni) {
    if (rule.address_match != QUARVELIX_ADDRESS_MATCH_NONE || (hostname && sni)) {
      return std::nullopt;
    }
    if (rule.protocol != QUARVELIX_PROTOCOL_ANY || rule.port_low != 0 || rule.port_high != 0) {
      if (!endpoint || !protocol_test(rule, *endpoint) || !port_test(rule, *endpoint)) {
        return std::nullopt;
      }
    }
    const auto& observed = hostname ? names.hostname : names.sni;
    if (!observed) return std::nullopt;
    const auto kind = name_match(hostname ? *hostname : *sni, *observed);
    if (!kind) return std::nullopt;
    const int exact = hostname ? kHostExact : kSniExact;
    return exact - *kind;
  }

  if (!endpoint || !protocol_test(rule, *endpoint) || !port_test(rule, *endpoint)) {
    return std::nullopt;
  }
  if (!address_match(rule, *endpoint)) return std::nullopt;
  return kAddress;
}

// A selected rule says which target the call's configuration is for; it changes no fault
// parameter, and the rule set is not consulted again for this call.
void apply_rule(Config& config, const QuarvelixTargetRule& rule) {
  std::memcpy(config.target_hostname, rule.hostname, sizeof config.target_hostname);
  std::memcpy(config.target_sni, rule.sni, sizeof config.target_sni);
  std::memcpy(config.target_address, rule.address, sizeof config.target_address);
  config.target_address_match = rule.address_match;
  config.target_prefix_len = rule.prefix_len;
  config.target_port = rule.port_low;
  config.target_protocol = rule.protocol;
  config.target_family = rule.family;
  config.target_rule_count = 0;
}

}  // namespace

std::optional<std::string_view> rule_name(const uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]) {
  return text_field(field);
}

std::optional<RuleMatch> select_best_target_rule(const std::optional<Endpoint>& endpoint,
                                                 const ObservedNames& names, const RuleSet& rules,
                                                 size_t count) {
  count = std::min(count, rules.size());
  std::optional<size_t> best;
  int best_specificity = 0;
  for (size_t i = 0; i < count; ++i) {
    const QuarvelixTargetRule& rule = rules[i];
    if (rule.enabled == 0) continue;
    const auto specificity = rule_specificity(rule, endpoint, names);
    if (!specificity) continue;
    const bool better = !best || rule.priority > rules[*best].priority ||
                        (rule.priority == rules[*best].priority && *specificity > best_specificity);
    if (better) {
      best = i;
      best_specificity = *specificity;
    }
  }
  if (!best) return std::nullopt;
  return RuleMatch{*best, rules[*best]};
}

// ---- Effective configuration ----

ConfigSource::ConfigSource() {
  static std::atomic<uint64_t> next_id{1};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

[[gnu::hot]]
std::optional<uint32_t> RegionConfigSource::owner_slot(int fd) {
  if (!descriptor_in_table(fd)) return std::nullopt;
  uint8_t* region = shm_region();
  if (region == nullptr) return std::nullopt;
  const uint64_t entry = binding_of(region, fd);
  if (entry >= QUARVELIX_THREAD_SLOTS) return std::nullopt;
  return static_cast<uint32_t>(entry);
}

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
  if (slot != kDefaultPolicy) return get_target_rules_for_tid_slot(slot);
  uint8_t* region = shm_region();
  if (region == nullptr) return std::nullopt;
  RuleSet rules;
  load_bytes(rules.data(), default_rule_set(region), QUARVELIX_RULE_SET_SIZE);
  return rules;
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
  unsigned next = 0;

  Entry* find(uint64_t source, uint32_t slot, uint64_t sequence) {
    if (slot == kDefaultPolicy) {
      return matches(process_default, source, slot, sequence) ? &process_default : nullptr;
    }
    for (Entry& e : slots) {
      if (matches(e, source, slot, sequence)) return &e;
    }
    return nullptr;
  }
  // The entry to fill for a slot: its old one, else the one used least recently.
  Entry& take(uint32_t slot) {
    if (slot == kDefaultPolicy) return process_default;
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
  for (int inconsistent = 0; config.target_rule_count != 0;) {
    const uint64_t sequence = config.sequence;
    const auto rules = source_.rule_set(slot);
    if (!rules) return &entry.policy;  // a record, but nothing usable: not valid
    const auto again = source_.thread_record(slot);
    if (!again) return &entry.policy;
    if (again->sequence == sequence) {
      entry.policy.rules = *rules;
      break;
    }
    reload_retry_total().fetch_add(1, std::memory_order_relaxed);
    config = to_config(*again);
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

std::optional<Config> ConfigResolver::resolve(uint32_t caller_slot, int fd,
                                              EndpointSource endpoint) const {
  const CallPolicy policy = resolve_policy(caller_slot, fd, endpoint);
  if (!policy) return std::nullopt;
  return *policy.config;
}

[[gnu::hot]]
CallPolicy ConfigResolver::resolve_policy(uint32_t caller_slot, int fd, EndpointSource endpoint,
                                          const bool* own_peer) const {
  Now now(time_);
  const std::optional<uint32_t> owner = source_.owner_slot(fd);
  const SlotPolicy* policy = owner ? read_slot(*owner) : nullptr;
  if (policy == nullptr) policy = read_slot(caller_slot);
  // The default stands in for the slot the call would have used: rule hits are counted
  // there, as with a copy of it in every slot.
  const uint32_t hits_slot = policy != nullptr ? policy->slot : owner.value_or(caller_slot);
  if (policy == nullptr) policy = read_slot(kDefaultPolicy);
  if (policy == nullptr || !policy->valid) return {};
  return decide_call(*policy, hits_slot, fd, endpoint, own_peer, now);
}

std::optional<Config> ConfigResolver::resolve(uint32_t caller_slot, int fd,
                                              const std::optional<Endpoint>& endpoint) const {
  return resolve(caller_slot, fd, [&endpoint] { return endpoint; });
}

std::optional<Config> ConfigResolver::resolve_query(uint32_t slot,
                                                    const ObservedNames& names) const {
  Now now(time_);
  const SlotPolicy* policy = read_slot(slot);
  if (policy == nullptr) policy = read_slot(kDefaultPolicy);
  if (policy == nullptr || !policy->valid) return std::nullopt;
  const CallPolicy decided = decide_lookup(*policy, slot, names, now);
  if (!decided) return std::nullopt;
  return *decided.config;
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
  return resolver.resolve_policy(slot_of(tid), fd, endpoint, own_peer);
}

std::optional<Config> resolve_for_call(int fd, EndpointSource endpoint) {
  const CallPolicy policy = policy_for_call(fd, endpoint);
  if (!policy) return std::nullopt;
  return *policy.config;
}

}  // namespace

[[gnu::hot]]
CallPolicy runtime_policy_for_fd(int fd) {
  static constexpr bool kOwnPeer = true;
  return policy_for_call(fd, [fd] { return peer_cache().endpoint_for_fd(fd); }, &kOwnPeer);
}

CallPolicy runtime_policy_for_peer(int fd, EndpointSource peer, const bool* own_peer) {
  return policy_for_call(fd, peer, own_peer);
}

CallPolicy runtime_policy_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len) {
  return policy_for_call(fd, [=] { return peer_cache().endpoint_for_addr_or_fd(fd, addr, len); });
}

std::optional<Config> resolve_runtime_config_for_endpoint(int fd,
                                                          const std::optional<Endpoint>& endpoint) {
  return resolve_for_call(fd, [&endpoint] { return endpoint; });
}

std::optional<Config> runtime_config_for_fd(int fd) {
  return resolve_for_call(fd, [fd] { return peer_cache().endpoint_for_fd(fd); });
}

std::optional<Config> runtime_config_for_peer(int fd, EndpointSource peer) {
  return resolve_for_call(fd, peer);
}

std::optional<Config> runtime_config_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len) {
  return resolve_for_call(fd,
                          [=] { return peer_cache().endpoint_for_addr_or_fd(fd, addr, len); });
}

// ---- Resolver query configuration ----

std::optional<Config> runtime_dns_config_for_query(std::optional<std::string> host,
                                                   std::optional<std::string> sni) {
  const uint32_t tid = current_tid();
  if (shm_region() == nullptr && !try_open_shm()) return std::nullopt;
  const ConfigResolver resolver(region_source(), observed_sni_by_fd(),
                                observed_hostname_by_endpoint(), process_time());
  return resolver.resolve_query(slot_of(tid), ObservedNames{std::move(host), std::move(sni)});
}

std::optional<Config> runtime_dns_config_for_current_thread() {
  return runtime_dns_config_for_query(std::nullopt, std::nullopt);
}

}  // namespace quarvelix
