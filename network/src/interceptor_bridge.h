// Target resolution: which thread slot owns a descriptor, which host and TLS names have
// been observed for a peer, which target rule fits a call, and the effective
// configuration of a call.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <quarvelix/quarvelix.h>

#include "base/function_ref.h"
#include "base/time_source.h"
#include "descriptor_table.h"
#include "layers/layer.h"
#include "lib.h"
#include "shm_runtime.h"
#include "socket_runtime.h"

namespace quarvelix {

// Kernel thread id of the calling thread.
uint32_t current_tid();

// ---- Descriptor binding (the region's binding table) --------------------------------

// Binds fd to the calling thread's slot. Does nothing for a descriptor outside
// 0..131,071 or without a region; never attaches one.
void bind_fd_to_current_thread(int fd);
// True when the binding table names an owner for fd.
bool fd_bound(int fd);

// The region's binding table as a part of the descriptor table. None of it ever attaches
// a region, and numbers outside 0..131,071 have no entry. A forked child shares the
// table with its parent, whose descriptors have the same numbers: its own changes are
// kept apart, and the parent's entries and descriptor records stay as they are.
class RegionBindings final : public DescriptorState {
 public:
  constexpr RegionBindings() = default;
  // Closed: the number is unbound and its descriptor record cleared. NewSocket: the
  // calling thread owns it.
  void forget(int fd, LifeEnd how) noexcept override;
  // `to` gets the binding of `from`; unbound stays unbound.
  void clone(int from, int to) noexcept override;
  // Only the bound numbers are unbound (and their records cleared), so that closing every
  // descriptor does not touch every page of the region.
  void forget_range(unsigned first, unsigned last) noexcept override;
};

// ---- Observed names ------------------------------------------------------------------

// The single form of host and TLS server names: Unicode white space trimmed at both
// ends, trailing dots removed, ASCII letters lower-cased. Nothing when no text is left
// or the input is not UTF-8.
std::optional<std::string> normalize_semantic_name(std::string_view text);
// The same for a C string from the host: nothing for a null pointer.
std::optional<std::string> normalized_name_from_cstr(const char* text);

// TLS server names by descriptor. An entry lives until its descriptor is closed or
// replaced.
class ObservedSniByFd final : public DescriptorState {
 public:
  ObservedSniByFd() = default;
  ObservedSniByFd(const ObservedSniByFd&) = delete;
  ObservedSniByFd& operator=(const ObservedSniByFd&) = delete;

  // Stores the normalised name for fd; a name that normalises to nothing changes nothing.
  void observe(int fd, std::string_view name);
  void clear(int fd);
  // A part of the descriptor table: the name goes, however the life ended.
  void forget(int fd, LifeEnd) noexcept override { clear(fd); }
  // new_fd gets a copy of old_fd's name, or loses its own when old_fd has none.
  void clone(int old_fd, int new_fd) noexcept override;
  std::optional<std::string> lookup(int fd) const;
  size_t size() const;
  // Lookups that took the map's lock so far: none does before a name was ever observed.
  uint64_t lookups() const { return lookups_.load(std::memory_order_relaxed); }

 private:
  // Guards names_; held for one map operation, copies of answers included.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, std::string> names_;
  // Set once a name was stored: until then no operation needs the lock.
  std::atomic<bool> any_{false};
  mutable std::atomic<uint64_t> lookups_{0};
};

// Identifies one host-name observation: the peer as a lookup answered it.
struct EndpointKey {
  std::array<uint8_t, 16> address{};
  uint64_t family = 0;
  uint64_t transport = 0;
  uint16_t port = 0;

  friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
};

// The map of addresses holds at most this many entries after an insertion.
inline constexpr size_t kHostnameCapacity = 4096;

// Host names, learnt from the process's lookups: by address for the whole process (a
// program often resolves on one thread and connects on another), and by descriptor from
// the moment it connects for as long as it lives (a connection keeps the name it was
// opened for, however long it lasts and whatever the address is later resolved for).
// Times are monotonic nanoseconds passed in by the caller, to find the oldest entries.
class ObservedHostnames final : public DescriptorState {
 public:
  ObservedHostnames() = default;
  ObservedHostnames(const ObservedHostnames&) = delete;
  ObservedHostnames& operator=(const ObservedHostnames&) = delete;

  // Stores the normalised host for the endpoint at now_ns, then drops the oldest entries
  // above capacity.
  void observe(const Endpoint& endpoint, std::string_view host, uint64_t now_ns);
  // fd connects to `peer`: it keeps the name known for the peer now, if any.
  void attach(int fd, const Endpoint& peer);
  void clear(int fd);
  // A part of the descriptor table: the descriptor's own name goes, however its life
  // ended; the names learnt by address stay.
  void forget(int fd, LifeEnd) noexcept override { clear(fd); }
  // new_fd gets a copy of old_fd's name, or loses its own when old_fd has none.
  void clone(int old_fd, int new_fd) noexcept override;
  // The name of a call on fd (negative: none) with this endpoint: the descriptor's own,
  // else the one stored for exactly the endpoint, else the latest one for its family and
  // address whatever its port and transport.
  std::optional<std::string> lookup(int fd, const Endpoint& endpoint);
  size_t size() const;
  // Lookups that took the map's lock so far: none does before a name was ever observed.
  uint64_t lookups() const { return lookups_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string name;
    uint64_t observed_ns = 0;
  };
  struct KeyHash {
    size_t operator()(const EndpointKey& key) const;
  };
  using Map = std::unordered_map<EndpointKey, Entry, KeyHash>;

  // The name of the endpoint's address, with lock_ held; null when there is none.
  const Entry* by_address(const Endpoint& endpoint) const;

  // Guards entries_ and by_fd_; held for one operation, copies of answers included.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  Map entries_;
  std::unordered_map<int32_t, std::string> by_fd_;
  // Set once a name was stored: until then no operation needs the lock.
  std::atomic<bool> any_{false};
  std::atomic<uint64_t> lookups_{0};
};

// OBSERVED_SNI_BY_FD and OBSERVED_HOSTNAME_BY_ENDPOINT, the process's
// (Process::server_names and Process::host_names), for the core's modules below the
// process object: created on first use, never destroyed; empty again in the child of a
// fork.
ObservedSniByFd& observed_sni_by_fd();
ObservedHostnames& observed_hostname_by_endpoint();

// The process-wide observation operations; negative descriptors are ignored.
void observe_sni_for_fd(int fd, std::string_view name);
// Records host for a resolved address, for the whole process.
void observe_hostname_for_addr(const sockaddr* addr, socklen_t len, std::string_view host);
// fd connects to addr: it keeps the host name known for that address now.
void attach_hostname_for_fd(int fd, const sockaddr* addr, socklen_t len);
std::optional<std::string> lookup_observed_sni(int fd);
std::optional<std::string> lookup_observed_hostname(int fd, const Endpoint& endpoint);

// ---- Target rule selection -----------------------------------------------------------

// The names a call is known by, each already normalised.
struct ObservedNames {
  std::optional<std::string> hostname;
  std::optional<std::string> sni;
};

struct RuleMatch {
  size_t index = 0;  // 0..7
  QuarvelixTargetRule rule{};
};

// The text of a rule's name field; nothing when empty or not UTF-8.
std::optional<std::string_view> rule_name(const uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]);

// The best of the first `count` rules (at most 8) that match the call: highest priority,
// then the most specific kind (address < host wildcard < host exact < TLS wildcard <
// TLS exact), then the earliest. Malformed entries never match.
std::optional<RuleMatch> select_best_target_rule(const std::optional<Endpoint>& endpoint,
                                                 const ObservedNames& names, const RuleSet& rules,
                                                 size_t count);

// ---- Effective configuration ---------------------------------------------------------

// The slot number, one past the last thread slot, under which a source gives the
// process-wide default record and rule set: read like a slot's, with its own counter.
inline constexpr uint32_t kDefaultPolicy = QUARVELIX_THREAD_SLOTS;

// What a source tells of a record without copying it.
struct RecordCounter {
  enum class State : uint8_t {
    kUnknown,   // the source cannot tell: the record must be read
    kKnown,     // `value` is the record's change counter as it is now
    kNoRecord,  // the source knows without reading that there is none (a sparse region's
                // slot map, a default never written): nothing of it is read
  };
  State state = State::kUnknown;
  uint64_t value = 0;
};

// Where resolution reads descriptor bindings, thread records and rule sets. The shared
// region in the library; tests use an in-memory one.
class ConfigSource {
 public:
  ConfigSource();
  virtual ~ConfigSource() = default;
  ConfigSource(const ConfigSource&) = delete;
  ConfigSource& operator=(const ConfigSource&) = delete;

  // Unique among all sources ever made, so that what a thread read from one source is
  // never taken for another's (even one made later at the same address).
  uint64_t id() const { return id_; }

  // The slot that owns fd, or nothing when it is unbound or cannot be looked up.
  virtual std::optional<uint32_t> owner_slot(int fd) = 0;
  // A consistent, validated copy of a slot's thread record, or nothing.
  virtual std::optional<QuarvelixConfig> thread_record(uint32_t slot) = 0;
  // A copy of a slot's rule set as it lies, or nothing.
  virtual std::optional<RuleSet> rule_set(uint32_t slot) = 0;
  // What the source can tell of the slot's record before reading it: asked first, once
  // per slot and call. A record whose even counter has not moved since a consistent read
  // is still that record (a writer makes it odd first, and rule sets change only inside
  // the record's writer protocol), so what was read then may be used again without
  // reading.
  virtual RecordCounter counter_of(uint32_t /*slot*/) { return {}; }

 private:
  uint64_t id_;
};

// Reads from the attached region; yields nothing while none is attached and never
// attaches one itself (rule sets excepted, whose read attaches when it can).
class RegionConfigSource final : public ConfigSource {
 public:
  std::optional<uint32_t> owner_slot(int fd) override;
  std::optional<QuarvelixConfig> thread_record(uint32_t slot) override;
  std::optional<RuleSet> rule_set(uint32_t slot) override;
  RecordCounter counter_of(uint32_t slot) override;
};

// A slot's record and, when the record uses them, its rules, read as one consistent pair.
struct SlotPolicy {
  bool valid = false;  // false: the slot has no usable record
  bool inert = false;  // the record injects nothing (injects_nothing)
  uint32_t slot = 0;   // kDefaultPolicy for the default
  uint64_t sequence = 0;  // the record's counter when it was read
  Config config;
  RuleSet rules{};  // the first min(target_rule_count, 8) count
  // The record with the rule `selected_rule` applied (-1: none yet): a call that the same
  // rule selects again takes it without a copy.
  mutable int selected_rule = -1;
  mutable Config selected;
  // Rules matched for calls on a descriptor with its own peer, by descriptor number modulo
  // their count: valid while match_inputs_generation() stays at `generation`.
  struct RememberedMatch {
    int32_t fd = -1;
    uint32_t generation = 0;
    int8_t rule = -1;  // -1: no rule matched
  };
  mutable std::array<RememberedMatch, 4> remembered{};
};

// Where a call's endpoint comes from: asked at most once, and only when a rule needs it.
using EndpointSource = FunctionRef<std::optional<Endpoint>>;

// The effective configuration of one call: the record of the slot that owns the
// descriptor, else the calling thread's, else the process-wide default, narrowed by the
// rule set that goes with it when it uses one, adjusted by its schedule.
class ConfigResolver {
 public:
  // `time` dates schedules; it is read at most once per resolution, and only when needed.
  ConfigResolver(ConfigSource& source, ObservedSniByFd& sni, ObservedHostnames& hostnames,
                 const TimeSource& time)
      : source_(source), sni_(sni), hostnames_(hostnames), time_(time) {}

  // caller_slot is the calling thread's slot; fd may be negative (no descriptor). The
  // endpoint is asked for only when the record uses rules; observed names are looked
  // up only when one of the rules is a name rule.
  std::optional<Config> resolve(uint32_t caller_slot, int fd, EndpointSource endpoint) const;
  std::optional<Config> resolve(uint32_t caller_slot, int fd,
                                const std::optional<Endpoint>& endpoint) const;
  // The same without a copy: the configuration lies in this thread's cache of readings.
  // With `own_peer`, which the endpoint source sets when its answer is the descriptor's
  // own peer (not a destination or a datagram's source), the match is remembered for the
  // descriptor while match_inputs_generation() stays.
  CallPolicy resolve_policy(uint32_t caller_slot, int fd, EndpointSource endpoint,
                            const bool* own_peer = nullptr) const;

  // A name lookup's configuration: the record of `slot` (no descriptor, no endpoint),
  // else the default, narrowed by its rule set with `names` as the observed names.
  std::optional<Config> resolve_query(uint32_t slot, const ObservedNames& names) const;

 private:
  class Now;

  // The slot's record, and its rules when it uses them, as a consistent pair: reads the
  // rule set and the record again until the record's sequence is unchanged across the
  // rule read, at most three times. Reused from this thread's last reads while the
  // record's sequence stays where it was. Null when the slot holds no record.
  const SlotPolicy* read_slot(uint32_t slot) const;
  // The reading itself, when nothing could be reused; `before` is the counter asked
  // before, when the source could tell it. Out of line, so that read_slot stays small.
  const SlotPolicy* read_slot_anew(uint32_t slot, std::optional<uint64_t> before) const;
  // A call's configuration under the policy's rules (matched on its peer and the names
  // observed for it) and schedule; a rule's hit is counted for hits_slot.
  CallPolicy decide_call(const SlotPolicy& policy, uint32_t hits_slot, int fd,
                         EndpointSource endpoint, const bool* own_peer, Now& now) const;
  // A name lookup's configuration: matched on `names` alone, the hit counted for slot.
  CallPolicy decide_lookup(const SlotPolicy& policy, uint32_t slot, const ObservedNames& names,
                           Now& now) const;
  // A policy without rules: its record under its schedule.
  CallPolicy without_rules(const SlotPolicy& policy, Now& now) const;
  // The policy under its rule `rule` and schedule, the rule's hit counted for hits_slot.
  CallPolicy selected(const SlotPolicy& policy, size_t rule, uint32_t hits_slot, Now& now) const;

  ConfigSource& source_;
  ObservedSniByFd& sni_;
  ObservedHostnames& hostnames_;
  const TimeSource& time_;
};

// Attaches the region when it is missing and resolves with the region, the process-wide
// observations and the process's time source.
std::optional<Config> resolve_runtime_config_for_endpoint(int fd,
                                                          const std::optional<Endpoint>& endpoint);
std::optional<Config> runtime_config_for_fd(int fd);
// The same with the call's peer asked of `peer` (when a rule needs it) instead of the
// socket's connected peer.
std::optional<Config> runtime_config_for_peer(int fd, EndpointSource peer);
std::optional<Config> runtime_config_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len);
// The same two without a copy, for the data hooks: valid until the thread resolves again.
CallPolicy runtime_policy_for_fd(int fd);
CallPolicy runtime_policy_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len);
// `own_peer` as for ConfigResolver::resolve_policy.
CallPolicy runtime_policy_for_peer(int fd, EndpointSource peer, const bool* own_peer);

// ---- Resolver query configuration -----------------------------------------------------

// The configuration of a name lookup on the calling thread: its own record, narrowed by
// its rule set with `host` (already normalised) as the observed host name and `sni` as
// the TLS server name. Attaches the region when it is missing. Without an endpoint,
// address rules and name rules restricted by port or protocol never match.
std::optional<Config> runtime_dns_config_for_query(std::optional<std::string> host,
                                                   std::optional<std::string> sni);
// The same without any name: only a record that uses no rule set applies.
std::optional<Config> runtime_dns_config_for_current_thread();

}  // namespace quarvelix
