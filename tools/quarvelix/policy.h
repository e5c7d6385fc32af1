// The command's policy model: fault settings as people type them (options or a TOML
// file), turned into a configuration record and a rule set, and read back from a record in
// the same units. Pure: no region, no process, no printing.
#pragma once

#include <quarvelix/quarvelix.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"

namespace quarvelix::cli {

// A setting that cannot be used. The text is the whole message after "quarvelix: " and
// names where the value came from.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure other than a refused setting, with the status it is reported as: the
// command's exit status, or the control library's status. The text follows "quarvelix: ".
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// One value as the user wrote it, and where: "--latency" or "slow.toml:3: latency".
struct SettingValue {
  std::string text;
  std::string origin;
};

// One policy as written. `settings` is keyed by the option name without dashes
// ("latency", "conn-error"); a switch holds "true" or "false".
struct PolicySettings {
  std::map<std::string, SettingValue> settings;
  std::vector<SettingValue> targets;
  std::optional<SettingValue> all_descriptors;
  std::optional<SettingValue> name;

  bool has(std::string_view setting) const { return settings.count(std::string(setting)) != 0; }
  // True when targets or --all-descriptors were given: the rule set is to be (re)written.
  bool has_scope() const { return !targets.empty() || all_descriptors.has_value(); }
};

// What the command line shows for one setting.
struct SettingInfo {
  std::string_view name;        // option name without dashes, also the policy-file key
  std::string_view value_hint;  // "DURATION", "PROBABILITY", ...; empty for a switch
  std::string_view help;
  std::string_view group;  // help section
};

// Every record setting, in the order options are listed and rendered.
const std::vector<SettingInfo>& setting_infos();

// The setting of that option name, or nullptr.
const SettingInfo* setting_info(std::string_view name);

// `overrides` wins setting by setting. Where only one setting of a kind can hold (a
// payload rewrite; a ramp or an on/off cycle; targets or --all-descriptors), any setting
// of that kind in `overrides` drops all of that kind from `base`.
PolicySettings merge(PolicySettings base, const PolicySettings& overrides);

// The burst a rate lets through after an idle time when the command is not told: small
// enough that the rate reads as the link's speed.
inline constexpr uint64_t kDefaultRateBurstNs = 20'000'000;

// What the command's records hold before any setting, where the record's zero would keep
// an older controller's behaviour: losses as a network shows them, time-outs that take
// their time, and a burst of kDefaultRateBurstNs.
void apply_command_defaults(QuarvelixConfig& record);

// Writes the fields each given setting stands for into `record` and leaves every other
// field as it is, so a running policy can be changed setting by setting. A ramp or an
// on/off cycle starts at `now_ns` (monotonic clock). Throws UsageError naming the setting,
// the value and what is allowed.
void apply_settings(const PolicySettings& policy, uint64_t now_ns, QuarvelixConfig& record);

// The rule set the targets stand for.
struct Scope {
  control::RuleSet rules{};
  uint64_t rule_count = 0;  // 0: the record applies to every descriptor
};

inline constexpr size_t kMaxTargets = QUARVELIX_RULES_PER_SLOT;

// Targets as rules (one per target; two, IPv4 and IPv6, for a target without host=, sni=
// or addr=); --all-descriptors as no rules; neither, or the lone target "default", as the
// default scope. Throws UsageError.
Scope build_scope(const PolicySettings& policy);

// Without targets: every IPv4 and IPv6 peer, so files, pipes, terminals and Unix sockets
// are left alone, and a lone "*" host-name rule, the only rule a name lookup (which has no
// peer address) can match whatever the name.
Scope default_scope();

// The record's settings as (option name, value) in table order; settings that are off are
// left out. Applying them to a record with the command's defaults gives the same fault
// fields back, and so does applying them to an empty record when the record waits for no
// time-out (what an older controller writes).
std::vector<std::pair<std::string, std::string>> render_settings(const QuarvelixConfig& record);

// The rule set as target texts, the reverse of build_scope: "all-descriptors" for no
// rules, "default" for the default scope.
std::vector<std::string> render_scope(const control::RuleSet& rules, uint64_t rule_count);

// The largest policy file read, and the longest text a value in it may hold.
inline constexpr size_t kMaxPolicyFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxPolicyTextBytes = 1024;

// A policy file: TOML whose keys are the option names (dashes or underscores), plus
// name, target (text or array of texts) and all-descriptors. `source` names the file in
// messages. Throws UsageError. read_policy_text reads only a regular file of at most
// kMaxPolicyFileBytes (UsageError naming the file otherwise), read_policy_file reads and
// parses one.
PolicySettings parse_policy_file(std::string_view toml_text, const std::string& source);
std::string read_policy_text(const std::string& path);
PolicySettings read_policy_file(const std::string& path);

// A policy name as the region holds it: 1 to 32 bytes of UTF-8. Throws UsageError.
std::string checked_policy_name(const SettingValue& name);

}  // namespace quarvelix::cli
