/*
 * Runs tables of rules through select_best_target_rule and checks which rule, if any, wins for a
 * call's endpoint and its observed host and TLS names. A SelectCase holds one call, and
 * run_selection packs its rules into a RuleSet, picks the count to pass and compares the winner's
 * index and bytes. The tables go from single rules that match or miss, through port and protocol
 * filters, to competing rules and then to entries that must be passed over. Cases share no state,
 * so a row can be added or moved freely. A row that gives no endpoint or names uses kWeb and
 * kNames.
 */
#include "rule_selection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "target_rules.h"

namespace quarvelix {
namespace {

using namespace testing_support;

// ---- Rule selection ----

struct SelectCase {
  // Shown by SCOPED_TRACE when a check fails. The rows of a table run in one loop, so without this
  // text a failure would not tell which row it came from.
  const char* what;
  std::vector<QuarvelixTargetRule> rules;
  // Index of the winning rule within rules, or nullopt when none may match. Positions matter
  // because ties are settled by them, so adding a rule in front of the winner means raising this
  // number.
  std::optional<size_t> expected;
  std::optional<Endpoint> ep = kWeb;
  ObservedNames names = kNames;
  int count = -1;  // -1: all the rules given
};

// The ASSERT ends this function alone, so the loops that call it go on with their next row after a
// failure. A negative count stands for the number of rules given, while other values are passed on
// as they are, even when they exceed the rules in the row.
void run_selection(const SelectCase& k) {
  SCOPED_TRACE(k.what);
  const RuleSet set = rule_set_of(k.rules);
  const size_t count = k.count < 0 ? k.rules.size() : static_cast<size_t>(k.count);
  const auto match = select_best_target_rule(k.ep, k.names, set, count);
  ASSERT_EQ(match.has_value(), k.expected.has_value());
  // Both sides are empty at this point, since the assertion above has already returned on a
  // mismatch. There is no index or rule left to compare.
  if (!match) return;
  EXPECT_EQ(match->index, *k.expected);
  // The index alone would not show a match that carries the contents of another slot, so the whole
  // rule is compared byte for byte with the entry at the expected position.
  EXPECT_EQ(std::memcmp(&match->rule, &set[*k.expected], sizeof match->rule), 0);
}

// Mostly one rule per row, so a result says whether that rule matches, not how it ranks. Hosts and
// TLS names are kept apart: a host rule ignores an equal TLS name and the other way round. Name
// rules without port or protocol match even when the endpoint is unknown, but an address rule
// needs one, even with a /0 prefix.
TEST(SelectBestTargetRule, KindsAndNames) {
  Address junk_tail = ipv4(10, 1, 2, 77);
  // Used with prefix length 40. Read literally, that length would take in byte 4 as well, and the
  // 0xFF there would count against the match. The row expects index 0 because the length is capped
  // at the 32 bits of an IPv4 address.
  junk_tail[4] = 0xFF;  // beyond the 32 bits an IPv4 prefix compares
  const SelectCase cases[] = {
      {"empty rule set", {QuarvelixTargetRule{}, QuarvelixTargetRule{}}, std::nullopt},
      {"host exact", {host("a.b.c")}, 0},
      {"host exact needs the same name", {host("b.c")}, std::nullopt},
      {"host wildcard", {host("*.b.c")}, 0},
      {"host wildcard two labels deep", {host("*.b.c")}, 0, kWeb, {"x.a.b.c", std::nullopt}},
      {"host wildcard not the suffix itself",
       {host("*.b.c")},
       std::nullopt,
       kWeb,
       {"b.c", std::nullopt}},
      {"host wildcard needs a dot", {host("*.b.c")}, std::nullopt, kWeb, {"ab.c", std::nullopt}},
      {"exact pattern b.c", {host("b.c")}, 0, kWeb, {"b.c", std::nullopt}},
      {"host pattern * takes a single label", {host("*")}, 0, kWeb, {"localhost", std::nullopt}},
      {"host pattern * needs an observed host", {host("*")}, std::nullopt, kWeb,
       {std::nullopt, "a.b.c"}},
      {"sni pattern * takes any TLS name", {sni("*")}, 0},
      {"host * is a wildcard: host exact wins", {host("*"), host("a.b.c")}, 1},
      {"capitals never match", {host("A.B.C")}, std::nullopt},
      {"host rule without an observed host",
       {host("a.b.c")},
       std::nullopt,
       kWeb,
       {std::nullopt, "a.b.c"}},
      {"host rule without endpoint", {host("a.b.c")}, 0, std::nullopt},
      {"sni exact", {sni("api.example.com")}, 0},
      {"sni wildcard", {sni("*.example.com")}, 0},
      {"sni rule looks at the TLS name only", {sni("a.b.c")}, std::nullopt},
      {"sni rule without an observed TLS name",
       {sni("api.example.com")},
       std::nullopt,
       kWeb,
       {"api.example.com", std::nullopt}},
      {"address exact", {addr(kExact, kIpv4, ipv4(10, 1, 2, 77))}, 0},
      {"address exact other host", {addr(kExact, kIpv4, ipv4(10, 1, 2, 78))}, std::nullopt},
      {"address exact other family", {addr(kExact, kIpv6, ipv4(10, 1, 2, 77))}, std::nullopt},
      {"prefix /24", {addr(kPrefix, kIpv4, ipv4(10, 1, 2, 0), 24)}, 0},
      {"prefix length uses its lower 32 bits",
       {addr(kPrefix, kIpv4, ipv4(10, 1, 2, 0), (uint64_t{1} << 32) | 24)},
       0},
      {"prefix /24 other net",
       {addr(kPrefix, kIpv4, ipv4(10, 1, 2, 0), 24)},
       std::nullopt,
       endpoint(ipv4(10, 1, 3, 1), 443)},
      {"prefix /0 any IPv4", {addr(kPrefix, kIpv4, ipv4(192, 168, 0, 0), 0)}, 0},
      {"prefix /0 not IPv6",
       {addr(kPrefix, kIpv4, Address{}, 0)},
       std::nullopt,
       endpoint(ipv6_loopback(), 443, kTransportStream, kFamilyIpv6)},
      {"prefix /40 on IPv4 compares 32 bits", {addr(kPrefix, kIpv4, junk_tail, 40)}, 0},
      {"IPv6 prefix /127",
       {addr(kPrefix, kIpv6, Address{}, 127)},
       0,
       endpoint(ipv6_loopback(), 443, kTransportStream, kFamilyIpv6)},
      {"IPv6 prefix /128",
       {addr(kPrefix, kIpv6, Address{}, 128)},
       std::nullopt,
       endpoint(ipv6_loopback(), 443, kTransportStream, kFamilyIpv6)},
      {"address rule without endpoint",
       {addr(kPrefix, kIpv4, ipv4(10, 0, 0, 0), 0)},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& k : cases) run_selection(k);
}

// A high end of 0 makes the low end a single port: 8000 with 0 takes 8000 but not 8001. Otherwise
// both ends are included, so 0 to 1024 takes 0 and 1024 and refuses 1025. An inverted range such
// as 100 to 50 takes neither 100 nor 75. A name rule that also sets a port or protocol needs an
// endpoint to check it against, so it misses when there is none.
TEST(SelectBestTargetRule, PortsAndProtocols) {
  const SelectCase cases[] = {
      {"single port",
       {ports(addr(kPrefix, kIpv4, {}, 0), 8000, 0)},
       0,
       endpoint(ipv4(1, 1, 1, 1), 8000)},
      {"single port, other",
       {ports(addr(kPrefix, kIpv4, {}, 0), 8000, 0)},
       std::nullopt,
       endpoint(ipv4(1, 1, 1, 1), 8001)},
      {"range from 0, low end",
       {ports(addr(kPrefix, kIpv4, {}, 0), 0, 1024)},
       0,
       endpoint(ipv4(1, 1, 1, 1), 0)},
      {"range from 0, high end",
       {ports(addr(kPrefix, kIpv4, {}, 0), 0, 1024)},
       0,
       endpoint(ipv4(1, 1, 1, 1), 1024)},
      {"range from 0, above",
       {ports(addr(kPrefix, kIpv4, {}, 0), 0, 1024)},
       std::nullopt,
       endpoint(ipv4(1, 1, 1, 1), 1025)},
      {"inverted range",
       {ports(addr(kPrefix, kIpv4, {}, 0), 100, 50)},
       std::nullopt,
       endpoint(ipv4(1, 1, 1, 1), 100)},
      {"inverted range, between",
       {ports(addr(kPrefix, kIpv4, {}, 0), 100, 50)},
       std::nullopt,
       endpoint(ipv4(1, 1, 1, 1), 75)},
      {"stream rule, stream call", {protocol(addr(kPrefix, kIpv4, {}, 0), kStream)}, 0},
      {"stream rule, datagram call",
       {protocol(addr(kPrefix, kIpv4, {}, 0), kStream)},
       std::nullopt,
       endpoint(ipv4(10, 1, 2, 77), 443, kTransportDatagram)},
      {"datagram rule, unknown transport",
       {protocol(addr(kPrefix, kIpv4, {}, 0), kDatagram)},
       std::nullopt,
       endpoint(ipv4(10, 1, 2, 77), 443, kTransportUnknown)},
      {"host rule with port, right port", {ports(host("a.b.c"), 443, 0)}, 0},
      {"host rule with port, wrong port", {ports(host("a.b.c"), 80, 0)}, std::nullopt},
      {"host rule with protocol, no endpoint",
       {protocol(host("a.b.c"), kStream)},
       std::nullopt,
       std::nullopt},
      {"host rule with port, no endpoint",
       {ports(host("a.b.c"), 443, 0)},
       std::nullopt,
       std::nullopt},
      {"sni rule with protocol", {protocol(sni("api.example.com"), kStream)}, 0},
      {"sni rule with wrong protocol", {protocol(sni("api.example.com"), kDatagram)}, std::nullopt},
  };
  for (const auto& k : cases) run_selection(k);
}

// Priority is compared first, so an address rule at 7 beats a TLS name rule at 5. At equal
// priority TLS exact comes before TLS wildcard, then host exact, which beats both host wildcard
// and address rules. What is still tied goes to the earlier entry. Exact and prefix address rules
// count as equally specific, so a /0 in front beats an exact address behind it.
TEST(SelectBestTargetRule, PriorityThenSpecificityThenPosition) {
  const auto any_v4 = addr(kPrefix, kIpv4, {}, 0);
  const SelectCase cases[] = {
      {"higher priority wins over kind",
       {sni("api.example.com", 5), addr(kPrefix, kIpv4, {}, 0, 7)},
       1},
      {"higher priority first", {addr(kPrefix, kIpv4, {}, 0, 7), sni("api.example.com", 5)}, 0},
      {"sni exact beats host exact beats address",
       {any_v4, host("a.b.c"), sni("api.example.com")},
       2},
      {"host exact beats address", {any_v4, host("a.b.c")}, 1},
      {"sni exact stays ahead of later host exact", {sni("api.example.com"), host("a.b.c")}, 0},
      {"host exact beats host wildcard", {host("*.b.c"), host("a.b.c")}, 1},
      {"sni wildcard beats host exact", {host("a.b.c"), sni("*.example.com")}, 1},
      {"sni exact beats sni wildcard", {sni("*.example.com"), sni("api.example.com")}, 1},
      {"two address matches keep the earlier",
       {any_v4, addr(kExact, kIpv4, ipv4(10, 1, 2, 77))},
       0},
      {"same kind and priority keep the earlier", {host("a.b.c"), host("a.b.c")}, 0},
      {"a non-matching higher priority does not count",
       {addr(kExact, kIpv4, ipv4(9, 9, 9, 9), 0, 9), host("a.b.c")},
       1},
  };
  for (const auto& k : cases) run_selection(k);
}

// Most rows start from a rule that would match the default call and spoil one thing, so that a
// miss can be put down to that one thing.
TEST(SelectBestTargetRule, DisabledMalformedAndUncountedEntriesNeverMatch) {
  auto disabled = host("a.b.c");
  disabled.enabled = 0;
  auto host_and_sni = host("a.b.c");
  set_name(host_and_sni.sni, "api.example.com");
  auto host_and_address = host("a.b.c");
  // Together with the host this gives the rule two ways to select a call. A rule must have exactly
  // one of host name, TLS name and address, and one with two is skipped even if both would match.
  host_and_address.address_match = kPrefix;
  host_and_address.family = kIpv4;
  auto sni_and_address = sni("api.example.com");
  sni_and_address.address_match = kExact;
  sni_and_address.family = kIpv4;
  // The address is the default call's own, so both halves of this rule fit the call and the
  // rejection comes from their being combined.
  std::memcpy(sni_and_address.address, kWeb.address.data(), 16);
  auto bad_hostname = addr(kPrefix, kIpv4, {}, 0);
  // 0xFF cannot occur in UTF-8. The /0 address part would match the default call, so ignoring the
  // bad name instead of rejecting the entry would show up as a match.
  bad_hostname.hostname[0] = 0xFF;  // a name field that is not text
  auto bad_sni = host("a.b.c");
  bad_sni.sni[0] = 0xC3;
  auto full_width_name = host("a.b.c");
  std::memset(full_width_name.hostname, 'x', 32);  // 32 bytes, no terminator: a name
  const std::string thirty_two(32, 'x');

  // The last rows test the count. With 2 of three rules counted, the matching third is not seen,
  // and a count of 0 sees none. A count of 100 is cut to the 8 entries looked at, and the match in
  // the last of them, index 7, is still found.
  const SelectCase cases[] = {
      {"disabled", {disabled}, std::nullopt},
      {"host and sni", {host_and_sni}, std::nullopt},
      {"host and address", {host_and_address}, std::nullopt},
      {"sni and address", {sni_and_address}, std::nullopt},
      {"no family", {addr(kPrefix, QUARVELIX_FAMILY_NONE, {}, 0)}, std::nullopt},
      {"address_match past prefix", {addr(kPrefix + 1, kIpv4, {}, 0)}, std::nullopt},
      {"no address_match, no names",
       {addr(QUARVELIX_ADDRESS_MATCH_NONE, kIpv4, {}, 0)},
       std::nullopt},
      {"hostname not UTF-8", {bad_hostname}, std::nullopt},
      {"sni not UTF-8", {bad_sni}, std::nullopt},
      {"unterminated 32-byte name", {full_width_name}, 0, kWeb, {thirty_two, std::nullopt}},
      {"entry beyond the count",
       {host("x.y"), host("x.y"), host("a.b.c")},
       std::nullopt,
       kWeb,
       kNames,
       2},
      {"count 0", {host("a.b.c")}, std::nullopt, kWeb, kNames, 0},
      {"count above 8 looks at 8",
       {host("x"), host("x"), host("x"), host("x"), host("x"), host("x"), host("x"), host("a.b.c")},
       7,
       kWeb,
       kNames,
       100},
  };
  for (const auto& k : cases) run_selection(k);
}

}  // namespace
}  // namespace quarvelix
