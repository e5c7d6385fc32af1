// The effective configuration of a call: the record of the thread slot that owns its
// descriptor, else the calling thread's, else the process-wide default, narrowed by the
// record's target rules and adjusted by its schedule; and of a name lookup.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <quarvelix/quarvelix.h>

#include "base/function_ref.h"
#include "base/time_source.h"
#include "lib.h"
#include "observed_names.h"
#include "rule_selection.h"
#include "shm_runtime.h"
#include "socket_runtime.h"

namespace quarvelix {

// The slot number, one past the last thread slot, under which a source gives the
// process-wide default record and rule set: read like a slot's, with its own counter.
inline constexpr uint32_t kDefaultPolicy = QUARVELIX_THREAD_SLOTS;
// The slot numbers from here on name the process entries of the extension area:
// kProcessPolicy + the entry's index. A source gives their records and rule sets like a
// slot's, each with its own counter.
inline constexpr uint32_t kProcessPolicy = QUARVELIX_THREAD_SLOTS + 1;
inline constexpr bool is_process_policy(uint32_t slot) { return slot >= kProcessPolicy; }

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
  // This process's own policy as a slot number (kProcessPolicy + its entry), or nothing
  // when it has none: asked only for calls that no thread slot decides.
  virtual std::optional<uint32_t> process_policy() { return std::nullopt; }
  // A copy of the slot's extension record as it lies (consistency is the caller's pair
  // check against the slot's record), or nothing when there is none to read.
  virtual std::optional<QuarvelixExtensionRecord> extension(uint32_t /*slot*/) {
    return std::nullopt;
  }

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
  std::optional<uint32_t> process_policy() override;
  std::optional<QuarvelixExtensionRecord> extension(uint32_t slot) override;
};

// A slot's record and, when the record uses them, its rules, read as one consistent pair.
struct SlotPolicy {
  bool valid = false;  // false: the slot has no usable record
  bool inert = false;  // the record injects nothing (injects_nothing)
  uint32_t slot = 0;   // kDefaultPolicy for the default, kProcessPolicy + n for a process
  uint64_t sequence = 0;  // the record's counter when it was read
  Config config;
  RuleSet rules{};  // the first min(target_rule_count, 8) count
  // The record's extension record when it uses one (uses_extension_record), else zeros:
  // every extension field off.
  QuarvelixExtensionRecord extension{};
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
// descriptor, else the calling thread's, else this process's own, else the run's default, narrowed
// by the rule set that goes with it when it uses one, adjusted by its schedule.
class ConfigResolver {
 public:
  // `time` dates schedules; it is read at most once per resolution, and only when needed.
  ConfigResolver(ConfigSource& source, ObservedSniByFd& sni, ObservedHostnames& hostnames,
                 const TimeSource& time)
      : source_(source), sni_(sni), hostnames_(hostnames), time_(time) {}

  // caller_slot is the calling thread's slot; fd may be negative (no descriptor). The
  // endpoint is asked for only when the record uses rules; observed names are looked
  // up only when one of the rules is a name rule. The configuration is not copied: it
  // lies in this thread's cache of readings until the thread resolves again. With
  // `own_peer`, which the endpoint source sets when its answer is the descriptor's own
  // peer (not a destination or a datagram's source), the match is remembered for the
  // descriptor while match_inputs_generation() stays.
  CallPolicy resolve(uint32_t caller_slot, int fd, EndpointSource endpoint,
                     const bool* own_peer = nullptr) const;

  // A name lookup's configuration: the record of `slot` (no descriptor, no endpoint),
  // else the default, narrowed by its rule set with `names` as the observed names. Kept
  // as resolve keeps it.
  CallPolicy resolve_query(uint32_t slot, const ObservedNames& names) const;

 private:
  class Now;

  // The slot's record, and its rules when it uses them, as a consistent pair: reads the
  // rule set and the record again until the record's sequence is unchanged across the
  // rule read, at most three times. Reused from this thread's last reads while the
  // record's sequence stays where it was. Null when the slot holds no record.
  const SlotPolicy* read_slot(uint32_t slot) const;
  // This process's own policy, when it has one.
  const SlotPolicy* read_process_policy() const;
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

// The configuration of a call on fd: attaches the region when it is missing and resolves
// with the region, the process-wide observations and the process's time source. Valid
// until the calling thread resolves again. The call's peer is the socket's connected one
// (remembered for the descriptor), ...
CallPolicy runtime_config_for_fd(int fd);
// ... the address argument when it is a usable one (sendto, connect) ...
CallPolicy runtime_config_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len);
// ... or asked of `peer` when a rule needs it; `own_peer` as for ConfigResolver::resolve.
CallPolicy runtime_config_for_peer(int fd, EndpointSource peer, const bool* own_peer = nullptr);

// ---- Resolver query configuration -----------------------------------------------------

// The configuration of a name lookup on the calling thread: its own record, narrowed by
// its rule set with `host` (already normalised) as the observed host name and `sni` as
// the TLS server name. Attaches the region when it is missing. Without an endpoint,
// address rules and name rules restricted by port or protocol never match.
// Valid until the calling thread resolves again.
CallPolicy runtime_dns_config_for_query(std::optional<std::string> host,
                                        std::optional<std::string> sni);
// The same without any name: only a record that uses no rule set applies.
CallPolicy runtime_dns_config_for_current_thread();

}  // namespace quarvelix
