// Targets ("host=*.example.com", "addr=10.0.0.0/8,port=443") as target rules, and back.
#include <arpa/inet.h>

#include <cstring>

#include "policy.h"
#include "shm_contract.h"
#include "text.h"
#include "units.h"

namespace quarvelix::cli {
namespace {

// Ends the parse of one target with a UsageError that gives its origin and its whole text, then
// the reason. As it never returns, callers use what they have checked without an else branch.
[[noreturn]] void refuse(const SettingValue& target, const std::string& why) {
  throw UsageError(target.origin + ": " + in_quotes(target.text) + ": " + why);
}

// Observed names are trimmed, without trailing dots and in lower case; a pattern is
// written the same way so that it can match them.
std::string normalized_pattern(std::string_view text) {
  // The blanks are a fixed set, so the locale has no say. The back loop takes blanks and dots in
  // whatever mix they come: " Example.COM. " ends up as "example.com".
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '.')) text.remove_suffix(1);
  std::string out(text);
  // Only ASCII letters change. Bytes of multi-byte UTF-8 characters pass through untouched, so the
  // UTF-8 check in set_pattern still judges what the user typed.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks a host= or sni= value and stores it in the rule's matching field. The checks run on the
// normalized pattern, apart from the "*." one, which needs the raw text because trimming has
// already removed the dot.
void set_pattern(const SettingValue& target, std::string_view key, std::string_view text,
                 uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]) {
  const std::string pattern = normalized_pattern(text);
  if (pattern.empty()) refuse(target, std::string(key) + "= needs a name");
  // Dropping the trailing dots of "*." would leave "*", which matches every name.
  if (pattern == "*" && text.find("*.") != std::string_view::npos) {
    refuse(target, "\"*.\" needs a name after it (\"*\" alone matches every name)");
  }
  // The limit counts bytes, not characters, after trimming. A pattern of exactly the field's size
  // is accepted and leaves no room for a terminating zero, which is why text_of reads with a
  // bound.
  if (pattern.size() > QUARVELIX_TEXT_FIELD_SIZE) {
    refuse(target, std::string(key) + "= takes at most 32 bytes");
  }
  // The library reads a pattern only as UTF-8, as it reads the names it matches.
  if (!is_valid_utf8(pattern)) {
    refuse(target, std::string(key) + "= is not UTF-8, so it would match no name");
  }
  // The last star must also be the first character, so there is at most one. "*.example.com" and
  // "*" pass; "*example.com", "a.*.com" and "*.*.com" do not.
  const bool wildcard_ok =
      pattern == "*" || (pattern.rfind('*') == 0 && pattern.size() > 2 && pattern[1] == '.' &&
                         pattern.find('*', 1) == std::string::npos);
  if (pattern.find('*') != std::string::npos && !wildcard_ok) {
    refuse(target, "a name pattern is an exact name, \"*.\" and a suffix, or \"*\" alone");
  }
  control::set_text(field, pattern);
}

// Fills in the family, the address bytes and the way they are compared. The rule must arrive
// zeroed: an IPv4 address writes only the first four bytes, and same_rule later compares all of
// them.
void set_address(const SettingValue& target, std::string_view text, QuarvelixTargetRule& rule) {
  // Without a slash, find gives npos and substr takes the whole text as the address. The prefix
  // length is read only once the family is known, since that sets its upper limit: 32 or 128.
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  if (inet_pton(AF_INET, address.c_str(), rule.address) == 1) {
    rule.family = QUARVELIX_FAMILY_IPV4;
  } else if (inet_pton(AF_INET6, address.c_str(), rule.address) == 1) {
    rule.family = QUARVELIX_FAMILY_IPV6;
  } else {
    refuse(target, in_quotes(address) + " is not an IPv4 or IPv6 address");
  }
  if (slash == std::string_view::npos) {
    rule.address_match = QUARVELIX_ADDRESS_MATCH_EXACT;
    return;
  }
  const uint64_t bits = rule.family == QUARVELIX_FAMILY_IPV4 ? 32 : 128;
  uint64_t prefix = 0;
  try {
    prefix = parse_count(text.substr(slash + 1));
  } catch (const UnitError&) {
    refuse(target, "the prefix length after / must be 0 to " + std::to_string(bits));
  }
  if (prefix > bits)
    refuse(target, "the prefix length after / must be 0 to " + std::to_string(bits));
  rule.address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rule.prefix_len = prefix;
}

uint64_t port_number(const SettingValue& target, std::string_view text) {
  uint64_t port = 0;
  try {
    port = parse_count(text);
  } catch (const UnitError&) {
    // Text that is not a count becomes 0, which is no valid port either, so the one check below
    // refuses both.
    port = 0;
  }
  if (port == 0 || port > 65535) refuse(target, "a port is 1 to 65535");
  return port;
}

// Takes a single port or a range split at the first dash. In a rule, port_high 0 means that
// port_low stands alone: "443" gives 443 and 0, "8000-8010" gives 8000 and 8010.
void set_ports(const SettingValue& target, std::string_view text, QuarvelixTargetRule& rule) {
  const auto dash = text.find('-');
  rule.port_low = port_number(target, text.substr(0, dash));
  if (dash == std::string_view::npos) return;
  rule.port_high = port_number(target, text.substr(dash + 1));
  if (rule.port_high < rule.port_low) refuse(target, "a port range goes from low to high");
  // A range of one port is stored as a single port, so "443-443" and "443" make identical rules.
  if (rule.port_high == rule.port_low) rule.port_high = 0;
}

// A prefix length of 0 over an all-zero address covers every address of the family. The braces
// zero the other fields, which same_rule relies on.
QuarvelixTargetRule any_address(uint64_t family) {
  QuarvelixTargetRule rule{};
  rule.enabled = 1;
  rule.address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
  rule.prefix_len = 0;
  rule.family = family;
  return rule;
}

// One target as one rule, or two (every IPv4 and every IPv6 peer) when it names neither a
// host, a TLS name nor an address.
std::vector<QuarvelixTargetRule> rules_of(const SettingValue& target) {
  QuarvelixTargetRule rule{};
  rule.enabled = 1;
  // These views point into the target's own text, which outlives the loop.
  std::vector<std::string_view> seen;
  std::string_view kind;
  const std::string_view text = target.text;
  if (text.empty()) refuse(target, "an empty target");
  for (size_t start = 0, comma = 0; comma != std::string_view::npos; start = comma + 1) {
    comma = text.find(',', start);
    const std::string_view part = text.substr(start, comma - start);
    if (part.empty()) refuse(target, "an empty part: a comma at an end, or two in a row");
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) {
      refuse(target, in_quotes(part) + " is not KEY=VALUE (keys: host, sni, addr, port, proto)");
    }
    const std::string_view key = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    for (std::string_view earlier : seen) {
      if (earlier == key) refuse(target, std::string(key) + "= is given twice");
    }
    seen.push_back(key);
    // Remembers which of the three kinds of peer the target names. It stays empty for a target of
    // only port= or proto=, which decides below between one rule and two.
    if (key == "host" || key == "sni" || key == "addr") {
      if (!kind.empty()) {
        refuse(target, "a target names one of host=, sni= or addr= (use two targets for both)");
      }
      kind = key;
    }
    if (key == "host") {
      set_pattern(target, key, value, rule.hostname);
    } else if (key == "sni") {
      set_pattern(target, key, value, rule.sni);
    } else if (key == "addr") {
      set_address(target, value, rule);
    } else if (key == "port") {
      set_ports(target, value, rule);
    } else if (key == "proto") {
      if (value == "tcp") {
        rule.protocol = QUARVELIX_PROTOCOL_STREAM;
      } else if (value == "udp") {
        rule.protocol = QUARVELIX_PROTOCOL_DATAGRAM;
      } else {
        refuse(target, "proto= is tcp or udp");
      }
    } else {
      refuse(target, "unknown key " + in_quotes(key) + " (keys: host, sni, addr, port, proto)");
    }
  }
  if (!kind.empty()) return {rule};
  std::vector<QuarvelixTargetRule> both;
  // IPv4 comes first because render_scope recognizes the pair only in this order.
  for (uint64_t family : {QUARVELIX_FAMILY_IPV4, QUARVELIX_FAMILY_IPV6}) {
    QuarvelixTargetRule any = any_address(family);
    any.port_low = rule.port_low;
    any.port_high = rule.port_high;
    any.protocol = rule.protocol;
    both.push_back(any);
  }
  return both;
}

// Compares every byte, so it holds only for rules that started out zeroed, as those built here do.
bool same_rule(const QuarvelixTargetRule& a, const QuarvelixTargetRule& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Tells whether the rule accepts every address of the family, whatever its ports, protocol and
// priority: those are copied into the model first, so only the other fields can differ.
bool is_any_address(const QuarvelixTargetRule& rule, uint64_t family) {
  QuarvelixTargetRule any = any_address(family);
  any.port_low = rule.port_low;
  any.port_high = rule.port_high;
  any.protocol = rule.protocol;
  any.priority = rule.priority;
  return same_rule(rule, any);
}

// Stops at the first zero byte or at the end of the field, so a pattern that fills the field is
// read whole and nothing past it.
std::string text_of(const uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]) {
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), sizeof field));
}

std::string address_text(const QuarvelixTargetRule& rule) {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int family = rule.family == QUARVELIX_FAMILY_IPV4 ? AF_INET : AF_INET6;
  inet_ntop(family, rule.address, buffer, sizeof buffer);
  std::string text = buffer;
  if (rule.address_match == QUARVELIX_ADDRESS_MATCH_PREFIX) {
    text += "/" + std::to_string(rule.prefix_len);
  }
  return text;
}

// Writes the ports and protocol in the form rules_of reads, such as "port=8000-8010,proto=tcp".
// The result is empty when the rule restricts neither.
std::string restriction_text(const QuarvelixTargetRule& rule) {
  std::string text;
  if (rule.port_low != 0 || rule.port_high != 0) {
    text.append("port=").append(std::to_string(rule.port_low));
    if (rule.port_high != 0 && rule.port_high != rule.port_low) {
      text.append("-").append(std::to_string(rule.port_high));
    }
  }
  if (rule.protocol != QUARVELIX_PROTOCOL_ANY) {
    if (!text.empty()) text += ",";
    text += rule.protocol == QUARVELIX_PROTOCOL_STREAM ? "proto=tcp" : "proto=udp";
  }
  return text;
}

std::string joined(std::string head, const std::string& tail) {
  if (head.empty()) return tail;
  if (tail.empty()) return head;
  return head + "," + tail;
}

}  // namespace

// The scope used when no target is given: every IPv4 address, every IPv6 address and every host
// name. render_scope compares against these exact rules in this order to print "default".
Scope default_scope() {
  Scope scope;
  scope.rules[0] = any_address(QUARVELIX_FAMILY_IPV4);
  scope.rules[1] = any_address(QUARVELIX_FAMILY_IPV6);
  scope.rules[2].enabled = 1;
  control::set_text(scope.rules[2].hostname, "*");
  scope.rule_count = 3;
  return scope;
}

// Turns the options into rules, or throws UsageError before a scope is returned. A switch that is
// off counts as not given: the targets then decide, or the default scope when there are none.
Scope build_scope(const PolicySettings& policy) {
  bool all = false;
  if (policy.all_descriptors) {
    try {
      all = parse_switch(policy.all_descriptors->text);
    } catch (const UnitError& error) {
      throw UsageError(policy.all_descriptors->origin + ": " + error.what());
    }
  }
  if (all && !policy.targets.empty()) {
    throw UsageError(policy.all_descriptors->origin + ": cannot be combined with targets (" +
                     policy.targets.front().origin + ")");
  }
  // No rules at all stands for all descriptors, which render_scope prints as "all-descriptors".
  if (all) return Scope{};
  if (policy.targets.empty()) return default_scope();
  // "default" brings the default scope back, as show names it.
  for (const SettingValue& target : policy.targets) {
    if (target.text != "default") continue;
    if (policy.targets.size() > 1) refuse(target, "the default scope stands alone");
    return default_scope();
  }
  if (policy.targets.size() > kMaxTargets) {
    throw UsageError(policy.targets[kMaxTargets].origin + ": at most " +
                     std::to_string(kMaxTargets) + " targets");
  }
  Scope scope;
  for (const SettingValue& target : policy.targets) {
    for (const QuarvelixTargetRule& rule : rules_of(target)) {
      // Checked before each rule, not each target, since a target may need two. Four targets of
      // only port= take all eight; one more is refused at its first rule.
      if (scope.rule_count == QUARVELIX_RULES_PER_SLOT) {
        refuse(target,
               "the targets take more than the 8 rules a policy holds: a host=, sni= or addr= "
               "target takes one, a target of only port= or proto= two (IPv4 and IPv6)");
      }
      scope.rules[scope.rule_count++] = rule;
    }
  }
  return scope;
}

// Turns the rules back into target texts, the reverse of build_scope. The rules may come from a
// running program's region, so nothing here assumes that build_scope made them.
std::vector<std::string> render_scope(const control::RuleSet& rules, uint64_t rule_count) {
  if (rule_count == 0) return {"all-descriptors"};
  const Scope usual = default_scope();
  if (rule_count == usual.rule_count &&
      std::memcmp(rules.data(), usual.rules.data(), rule_count * sizeof(QuarvelixTargetRule)) ==
          0) {
    return {"default"};
  }
  std::vector<std::string> out;
  // The count is read from the region, so it is capped at the size of the rule array before it is
  // used as an index limit.
  const size_t count = std::min<uint64_t>(rule_count, QUARVELIX_RULES_PER_SLOT);
  for (size_t i = 0; i < count; ++i) {
    const QuarvelixTargetRule& rule = rules[i];
    if (rule.enabled == 0) continue;
    const std::string restriction = restriction_text(rule);
    if (rule.hostname[0] != 0) {
      out.push_back(joined("host=" + text_of(rule.hostname), restriction));
    } else if (rule.sni[0] != 0) {
      out.push_back(joined("sni=" + text_of(rule.sni), restriction));
    } else if (!restriction.empty() && i + 1 < count &&
               is_any_address(rule, QUARVELIX_FAMILY_IPV4) &&
               is_any_address(rules[i + 1], QUARVELIX_FAMILY_IPV6) &&
               restriction_text(rules[i + 1]) == restriction) {
      // The pair a target of only port= and proto= makes.
      out.push_back(restriction);
      // Skips the IPv6 half, which the text just added already covers.
      ++i;
    } else if (rule.family == QUARVELIX_FAMILY_IPV4 || rule.family == QUARVELIX_FAMILY_IPV6) {
      out.push_back(joined("addr=" + address_text(rule), restriction));
    } else {
      out.push_back("(rule " + std::to_string(i) + ": matches nothing)");
    }
  }
  return out;
}

}  // namespace quarvelix::cli
