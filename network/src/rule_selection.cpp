// Rule selection: matching a call against each rule and ranking the matches.
#include "rule_selection.h"

#include <algorithm>
#include <cstring>

#include "shm_contract.h"

namespace quarvelix {

namespace {

// A larger value wins when two matching rules have the same priority. Each wildcard stands exactly
// one below its exact form, and rule_specificity subtracts on that footing, so the pairs must stay
// adjacent.
enum Specificity : int {
  kAddress = 1,
  kHostWildcard = 2,
  kHostExact = 3,
  kSniWildcard = 4,
  kSniExact = 5,
};

// An inclusive range. A zero port_high stands for port_low, so low 443 with high 0 fits port 443
// alone, low 0 with high 1024 fits 0 to 1024, and both zero fit every port.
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
    // The strict size test also keeps the index from wrapping below zero. For "*.example.com",
    // both "a.example.com" and "a.b.example.com" match; "example.com" is too short and
    // "badexample.com" has no dot before the suffix.
    if (observed.size() > suffix.size() && observed.ends_with(suffix) &&
        observed[observed.size() - suffix.size() - 1] == '.') {
      return 1;
    }
    return std::nullopt;
  }
  if (pattern == observed) return 0;
  return std::nullopt;
}

// A rule without a family fits no endpoint, and neither does one whose kind of match is not prefix
// or exact.
bool address_match(const QuarvelixTargetRule& rule, const Endpoint& endpoint) {
  if (rule.family == QUARVELIX_FAMILY_NONE) return false;
  if (rule.address_match == QUARVELIX_ADDRESS_MATCH_PREFIX) {
    if (rule.family != endpoint.family) return false;
    // The ceiling on the prefix length: 40 on an IPv4 rule is taken as 32.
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
    // A rule may name one kind of target only. A name together with an address, or both names at
    // once, is malformed and matches nothing.
    if (rule.address_match != QUARVELIX_ADDRESS_MATCH_NONE || (hostname && sni)) {
      return std::nullopt;
    }
    // A name rule open in protocol and ports needs no endpoint, so it can match a call known by
    // its name alone. One that limits either fails when there is no endpoint to test.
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
    // name_match gives 0 or 1, so a host wildcard comes to 3 - 1 = 2 and a TLS wildcard to 5 - 1 =
    // 4.
    return exact - *kind;
  }

  // Without a name the rule rests on the address, so an endpoint is required even when protocol
  // and ports are open.
  if (!endpoint || !protocol_test(rule, *endpoint) || !port_test(rule, *endpoint)) {
    return std::nullopt;
  }
  if (!address_match(rule, *endpoint)) return std::nullopt;
  return kAddress;
}

}  // namespace

// Each copy is sized by the configuration's field, so the rule's field must be at least as long.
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
    // Both comparisons are strict, so a full tie keeps the earlier rule. Priorities 5, 7, 7 with
    // specificities 5, 1, 3 move the best from rule 0 to rule 1 and then to rule 2.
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

}  // namespace quarvelix
