// Target rule selection: which of a rule set's rules fits a call, by its peer and the names
// observed for it, and what a selected rule makes of the call's configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quarvelix/quarvelix.h>

#include "lib.h"
#include "shm_runtime.h"
#include "socket_runtime.h"

namespace quarvelix {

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

// A selected rule says which target the call's configuration is for: its target fields
// take the rule's, and the rule set is not consulted again for the call. It changes no
// fault parameter.
void apply_rule(Config& config, const QuarvelixTargetRule& rule);

}  // namespace quarvelix
