// Target rules, endpoints and observed names as the rule-selection and resolution tests
// build them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <quarvelix/quarvelix.h>

#include "control.h"
#include "rule_selection.h"
#include "socket_runtime.h"

namespace quarvelix::testing_support {

using Address = std::array<uint8_t, 16>;

inline Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// ::1 in network byte order: fifteen zero bytes, then 1.
inline Address ipv6_loopback() {
  Address a{};
  a[15] = 1;
  return a;
}

// A rule's numbered fields.
constexpr uint64_t kExact = QUARVELIX_ADDRESS_MATCH_EXACT;
constexpr uint64_t kPrefix = QUARVELIX_ADDRESS_MATCH_PREFIX;
constexpr uint64_t kIpv4 = QUARVELIX_FAMILY_IPV4;
constexpr uint64_t kIpv6 = QUARVELIX_FAMILY_IPV6;
constexpr uint64_t kStream = QUARVELIX_PROTOCOL_STREAM;
constexpr uint64_t kDatagram = QUARVELIX_PROTOCOL_DATAGRAM;

inline Endpoint endpoint(Address address, uint16_t port, uint64_t transport = kTransportStream,
                  uint64_t family = kFamilyIpv4) {
  Endpoint e;
  e.address = address;
  e.family = family;
  e.transport = transport;
  e.port = port;
  return e;
}


// The whole rule is zeroed first, so a field that the builders below leave alone reads as 0.
inline QuarvelixTargetRule base_rule(uint64_t priority) {
  QuarvelixTargetRule r;
  std::memset(&r, 0, sizeof r);
  r.enabled = 1;
  r.priority = priority;
  return r;
}

inline void set_name(uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE], std::string_view text) {
  control::set_text(field, text);
}

inline QuarvelixTargetRule host(std::string_view pattern, uint64_t priority = 0) {
  auto r = base_rule(priority);
  set_name(r.hostname, pattern);
  return r;
}

inline QuarvelixTargetRule sni(std::string_view pattern, uint64_t priority = 0) {
  auto r = base_rule(priority);
  set_name(r.sni, pattern);
  return r;
}

// All 16 bytes are copied whatever the family, so a rule made from ipv4() carries its zero tail
// too.
inline QuarvelixTargetRule addr(uint64_t match, uint64_t family, Address address, uint64_t prefix_len = 0,
                         uint64_t priority = 0) {
  auto r = base_rule(priority);
  r.address_match = match;
  r.family = family;
  r.prefix_len = prefix_len;
  std::memcpy(r.address, address.data(), 16);
  return r;
}

// The rule comes in by value and the changed copy goes out, so builders nest: ports(host("a.b"),
// 80, 443) keeps the hostname and adds the range.
inline QuarvelixTargetRule ports(QuarvelixTargetRule r, uint64_t low, uint64_t high) {
  r.port_low = low;
  r.port_high = high;
  return r;
}

inline QuarvelixTargetRule protocol(QuarvelixTargetRule r, uint64_t p) {
  r.protocol = p;
  return r;
}

// Rules keep their order from slot 0. Slots past the last rule stay zeroed, so enabled is 0 there;
// rules beyond the set's size are dropped without a failure.
inline RuleSet rule_set_of(const std::vector<QuarvelixTargetRule>& rules) {
  RuleSet set;
  std::memset(set.data(), 0, sizeof set);
  for (size_t i = 0; i < rules.size() && i < set.size(); ++i) set[i] = rules[i];
  return set;
}

// Stream transport and the IPv4 family come from the defaults of endpoint().
inline const Endpoint kWeb = endpoint(ipv4(10, 1, 2, 77), 443);
inline const ObservedNames kNames{"a.b.c", "api.example.com"};

}  // namespace quarvelix::testing_support
