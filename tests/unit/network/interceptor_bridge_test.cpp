/*
 * Tests how a network call or a name lookup finds its configuration. Pure pieces come first: name
 * normalisation, rule selection, and the tables of names observed per descriptor and per address.
 * ConfigResolver then runs over an in-memory source that counts its reads and can change a record
 * midway, so results, caching and retries can be checked exactly. The last group forks a child for
 * each test and goes through the library's real entry points against a shared region. Most tests
 * use a record's latency as a tag that tells which record was chosen.
 */
#include "interceptor_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control.h"
#include "fake_time.h"
#include "observability.h"
#include "process.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

using testing_support::in_child;

using Address = std::array<uint8_t, 16>;

// The four values fill the first bytes and the other twelve become zero, so the result can be
// copied whole into a rule's 16-byte address field.
Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// This is ::1, which differs from the all-zero address in its very last bit. The /127 and /128
// prefix cases depend on that.
Address ipv6_loopback() {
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

// The defaults describe an IPv4 stream peer. Tests that stand for a resolver's answer pass port 0
// instead, often with kTransportUnknown, because a lookup knows neither port nor transport.
Endpoint endpoint(Address address, uint16_t port, uint64_t transport = kTransportStream,
                  uint64_t family = kFamilyIpv4) {
  Endpoint e;
  e.address = address;
  e.family = family;
  e.transport = transport;
  e.port = port;
  return e;
}

// ---- normalize_semantic_name ----

TEST(NormalizeSemanticName, TrimsDotsAndLowerCasesAscii) {
  // An expected nullopt means that no name is left, either because trimming emptied the text or
  // because its bytes are not valid UTF-8.
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // White space is trimmed first, then trailing dots, then ASCII letters are lowered: " A.Bc.. "
  // becomes "A.Bc..", then "A.Bc", then "a.bc". There is no second trim, so "a ." loses its dot
  // and keeps the blank that stood before it.
  const Case cases[] = {
      {" A.Bc.. ", "a.bc"},
      {"Example.COM.", "example.com"},
      {"\t\n\v\f\r host \r\n", "host"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},                        // U+00A0
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},  // U+3000
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},                      // U+2028, U+2009
      {"\xC2\x85next", "next"},                                // U+0085
      {"a b", "a b"},                                          // inner blanks stay
      {"a. ", "a"},                                            // trimmed, then the dot
      {"a .", "a "},                                           // dots go after trimming only
      {"\xC3\x84RGER.DE", "\xC3\x84rger.de"},                  // only ASCII letters change
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},                    // U+200B is not white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {" .. ", std::nullopt},
      {"bad\xFF", std::nullopt},  // not text
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(normalize_semantic_name(k.text), k.expected);
  }
}

// ---- Rule selection ----

QuarvelixTargetRule base_rule(uint64_t priority) {
  // Clearing the whole struct leaves both names empty and port and protocol unrestricted, so a
  // builder sets only the fields its case is about. The rule is enabled here, since a zeroed entry
  // never matches.
  QuarvelixTargetRule r;
  std::memset(&r, 0, sizeof r);
  r.enabled = 1;
  r.priority = priority;
  return r;
}

// Taking the array by reference fixes its size at compile time, so a field of another width cannot
// be passed by mistake.
void set_name(uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE], std::string_view text) {
  control::set_text(field, text);
}

// Only the host name is set. A rule that also carried a TLS name or an address match would never
// match, as the malformed cases below show.
QuarvelixTargetRule host(std::string_view pattern, uint64_t priority = 0) {
  auto r = base_rule(priority);
  set_name(r.hostname, pattern);
  return r;
}

// Same as host(), but the pattern is compared with the TLS name, which is observed separately from
// the host name.
QuarvelixTargetRule sni(std::string_view pattern, uint64_t priority = 0) {
  auto r = base_rule(priority);
  set_name(r.sni, pattern);
  return r;
}

// The prefix length comes before the priority, so a case about priority must spell out both:
// addr(kPrefix, kIpv4, {}, 0, 7) is a /0 prefix with priority 7, not a /7 prefix.
QuarvelixTargetRule addr(uint64_t match, uint64_t family, Address address, uint64_t prefix_len = 0,
                         uint64_t priority = 0) {
  auto r = base_rule(priority);
  r.address_match = match;
  r.family = family;
  r.prefix_len = prefix_len;
  std::memcpy(r.address, address.data(), 16);
  return r;
}

// Works on a copy, so calls can be nested. A high of 0 beside a nonzero low means that single
// port, 0 with a nonzero high is a range from port 0, both 0 mean no restriction, and a low above
// a nonzero high matches nothing.
QuarvelixTargetRule ports(QuarvelixTargetRule r, uint64_t low, uint64_t high) {
  r.port_low = low;
  r.port_high = high;
  return r;
}

// Also works on a copy, so it can wrap or be wrapped by ports() without changing the rule passed
// in.
QuarvelixTargetRule protocol(QuarvelixTargetRule r, uint64_t p) {
  r.protocol = p;
  return r;
}

// Entries past the given rules stay zeroed and therefore disabled. Rules beyond the capacity of
// the set are dropped without an error, so a case must not list more than the set can hold.
RuleSet rule_set_of(const std::vector<QuarvelixTargetRule>& rules) {
  RuleSet set;
  std::memset(set.data(), 0, sizeof set);
  for (size_t i = 0; i < rules.size() && i < set.size(); ++i) set[i] = rules[i];
  return set;
}

const Endpoint kWeb = endpoint(ipv4(10, 1, 2, 77), 443);
// The host name and the TLS name differ, so a rule that was compared with the wrong one of the two
// would give a wrong result rather than match by luck.
const ObservedNames kNames{"a.b.c", "api.example.com"};

// The trailing members have defaults, so a row ends at the last value that differs from the usual
// call. Because the rows are positional, a row that changes only the names must still spell out
// the endpoint before them.
struct SelectCase {
  const char* what;
  std::vector<QuarvelixTargetRule> rules;
  // The index of the winning rule within `rules`, or nullopt when none may match.
  std::optional<size_t> expected;
  std::optional<Endpoint> ep = kWeb;
  ObservedNames names = kNames;
  int count = -1;  // -1: all the rules given
};

// The fatal assertion returns from this helper alone, so one failing row does not keep the
// caller's loop from running the rows after it.
void run_selection(const SelectCase& k) {
  SCOPED_TRACE(k.what);
  const RuleSet set = rule_set_of(k.rules);
  // A count larger than the set is passed on unchanged, which lets a case check that the selection
  // itself limits it.
  const size_t count = k.count < 0 ? k.rules.size() : static_cast<size_t>(k.count);
  const auto match = select_best_target_rule(k.ep, k.names, set, count);
  ASSERT_EQ(match.has_value(), k.expected.has_value());
  // Both sides are known to agree here, so past this point `expected` holds a value and can be
  // dereferenced.
  if (!match) return;
  EXPECT_EQ(match->index, *k.expected);
  // The index alone would not show that the returned rule is the one stored at that index, so its
  // bytes are compared as well.
  EXPECT_EQ(std::memcmp(&match->rule, &set[*k.expected], sizeof match->rule), 0);
}

TEST(SelectBestTargetRule, KindsAndNames) {
  Address junk_tail = ipv4(10, 1, 2, 77);
  // Byte 4 is not part of an IPv4 address. With a length of 40, a comparison that did not stop at
  // 32 bits would reach this 0xFF, find 0 in the call's address and miss.
  junk_tail[4] = 0xFF;  // beyond the 32 bits an IPv4 prefix compares
  // Every row but the deviating ones calls kWeb with kNames. A wildcard needs at least one label
  // before its suffix, so "*.b.c" takes "a.b.c" and "x.a.b.c" but neither "b.c" nor "ab.c". For
  // the prefix length (1 << 32) | 24, the lower 32 bits give 24, so it acts as /24.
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

// The rules here are mostly IPv4 /0 prefixes, which any IPv4 address satisfies, so the port or the
// protocol alone decides. Name rules that carry such a restriction need an endpoint to check it
// against and fail without one, even when the name matches.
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

TEST(SelectBestTargetRule, PriorityThenSpecificityThenPosition) {
  // Matches any IPv4 call at priority 0, so in each row that uses it the rule competes and loses
  // or wins by rank or position, not because it failed to match.
  const auto any_v4 = addr(kPrefix, kIpv4, {}, 0);
  // Priority is compared first: an address rule at 7 beats a TLS-name rule at 5. At equal priority
  // an exact TLS name ranks above a TLS wildcard, then comes an exact host name, which beats both
  // a host wildcard and an address. An exact address and a prefix rank the same, so the earlier of
  // two address rules stays.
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

// Each of these rules has a part that would match the default call on its own, or nearly so, which
// makes the defect under test the reason for the miss.
TEST(SelectBestTargetRule, DisabledMalformedAndUncountedEntriesNeverMatch) {
  auto disabled = host("a.b.c");
  disabled.enabled = 0;
  // Both names match kNames, yet a rule may use only one kind of criterion, so the pair is
  // expected to match nothing.
  auto host_and_sni = host("a.b.c");
  set_name(host_and_sni.sni, "api.example.com");
  auto host_and_address = host("a.b.c");
  // With the prefix length left at 0, the address half would accept any IPv4 call. The mixture of
  // kinds is what rules it out.
  host_and_address.address_match = kPrefix;
  host_and_address.family = kIpv4;
  auto sni_and_address = sni("api.example.com");
  sni_and_address.address_match = kExact;
  sni_and_address.family = kIpv4;
  // The address is copied from the default call, so the exact comparison would succeed if the rule
  // were taken for an address rule.
  std::memcpy(sni_and_address.address, kWeb.address.data(), 16);
  auto bad_hostname = addr(kPrefix, kIpv4, {}, 0);
  bad_hostname.hostname[0] = 0xFF;  // a name field that is not text
  auto bad_sni = host("a.b.c");
  // 0xC3 opens a two-byte UTF-8 sequence, and the zero that follows is no continuation byte. The
  // rule's valid host name does not save it: both name fields have to be text.
  bad_sni.sni[0] = 0xC3;
  auto full_width_name = host("a.b.c");
  // The name fills the field to its last byte, so its end has to come from the field size. Reading
  // on to a zero byte would run into the next field.
  std::memset(full_width_name.hostname, 'x', 32);  // 32 bytes, no terminator: a name
  const std::string thirty_two(32, 'x');

  // The last rows deal with the count. With a count of 2 the match at index 2 is out of reach, and
  // with a count of 100 only the eight entries of the set are looked at, so index 7 is still
  // found.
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

// ---- Observed TLS names ----

TEST(ObservedSniByFd, FollowsDescriptors) {
  // Follows the life of a descriptor: a name is observed, copied to a duplicate, and dropped when
  // the descriptor is closed.
  ObservedSniByFd map;
  map.observe(7, " Example.COM. ");
  EXPECT_EQ(map.lookup(7), "example.com");
  map.observe(7, "..");  // normalises to nothing: the earlier name stays
  EXPECT_EQ(map.lookup(7), "example.com");

  map.clone(7, 9);
  EXPECT_EQ(map.lookup(9), "example.com");
  // Cloning a descriptor onto itself must keep the name. Clearing the target before copying from
  // the source would lose it.
  map.clone(9, 9);
  EXPECT_EQ(map.lookup(9), "example.com");
  // The target takes on the source's state, including having no name, just as dup2 replaces
  // whatever the target descriptor was before. Keeping "example.com" would give 9 the name of a
  // connection it no longer refers to.
  map.clone(8, 9);  // 8 has no name
  EXPECT_EQ(map.lookup(9), std::nullopt);

  map.clear(7);
  EXPECT_EQ(map.lookup(7), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

// A failed call returns -1 as its descriptor, so negative values have to be harmless in every
// position.
TEST(ObservedSniByFd, IgnoresNegativeDescriptors) {
  ObservedSniByFd map;
  map.observe(-1, "a");
  EXPECT_EQ(map.size(), 0u);
  map.observe(3, "a");
  // Unlike a valid source without a name, a negative source must leave the target alone: 3 still
  // has its name at the end.
  map.clone(-1, 3);
  map.clone(3, -1);
  map.clear(-3);
  EXPECT_EQ(map.lookup(3), "a");
  EXPECT_EQ(map.lookup(-1), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
}

// ---- Observed host names ----

constexpr uint64_t kT0 = 1'000'000'000'000;

// A name is kept however long ago it was learnt: a program may connect long after its
// lookup, and a connection lasts as long as it lasts.
TEST(ObservedHostnames, NamesDoNotExpire) {
  // A lookup passes the descriptor first, and -1 stands for a call without one, so that only the
  // address decides here.
  ObservedHostnames map;
  const Endpoint resolved = endpoint(ipv4(10, 0, 0, 1), 0, kTransportUnknown);
  map.observe(resolved, "Host.Example.", kT0);
  EXPECT_EQ(map.lookup(-1, resolved), "host.example");
  // The second observation comes 3'600'000'000'000 ns, one hour, after the first. Adding an entry
  // is the moment at which old ones could be dropped, so the first name is looked up again
  // afterwards.
  map.observe(endpoint(ipv4(10, 0, 0, 2), 0), "later", kT0 + 3'600'000'000'000);
  EXPECT_EQ(map.lookup(-1, resolved), "host.example");
  EXPECT_EQ(map.size(), 2u);
}

TEST(ObservedHostnames, EvictsTheOldestAboveCapacity) {
  ObservedHostnames map;
  // Spreads the number over the last two address bytes, so 258 becomes 10.0.1.2. The addresses
  // stay distinct as long as the number fits in 16 bits.
  auto nth = [](uint32_t i) {
    return endpoint(ipv4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), 0);
  };
  // The loop bound is inclusive, so one name more than the capacity goes in. The times rise with
  // the number, which makes entry 0 the oldest and the single one to be evicted.
  for (uint32_t i = 0; i <= kHostnameCapacity; ++i) map.observe(nth(i), std::to_string(i), kT0 + i);
  EXPECT_EQ(map.size(), kHostnameCapacity);
  EXPECT_EQ(map.lookup(-1, nth(0)), std::nullopt);
  EXPECT_EQ(map.lookup(-1, nth(1)), "1");
  EXPECT_EQ(map.lookup(-1, nth(kHostnameCapacity)), std::to_string(kHostnameCapacity));
}

// An endpoint's own entry is preferred. Failing that, the newest entry for the same address and
// family is used, whatever its port or transport.
TEST(ObservedHostnames, FallsBackToTheLatestObservationOfTheAddress) {
  ObservedHostnames map;
  const Address server = ipv4(10, 0, 0, 1);
  map.observe(endpoint(server, 0, kTransportUnknown), "first", kT0);
  map.observe(endpoint(server, 443, kTransportUnknown), "second", kT0 + 10);
  map.observe(endpoint(ipv4(10, 0, 0, 2), 0, kTransportUnknown), "other-address", kT0 + 30);
  map.observe(endpoint(server, 0, kTransportUnknown, kFamilyIpv6), "other-family", kT0 + 40);

  // Port 8080 has no entry of its own, so "second" at kT0 + 10 beats "first" at kT0. The entries
  // at + 30 and + 40 are newer still, but belong to another address and another family.
  const Endpoint call = endpoint(server, 8080, kTransportStream);
  EXPECT_EQ(map.lookup(-1, call), "second");
  EXPECT_EQ(map.lookup(-1, endpoint(ipv4(10, 0, 0, 3), 80)), std::nullopt);

  map.observe(call, "exact", kT0 + 5);  // the exact key wins even when older
  EXPECT_EQ(map.lookup(-1, call), "exact");
  // A second observation of the same endpoint replaces the name stored for it.
  map.observe(call, "exact-again", kT0 + 6);
  EXPECT_EQ(map.lookup(-1, call), "exact-again");
}

// A connected descriptor keeps the name its peer had when it connected, whatever the
// address is resolved for later; duplicates share it, and it goes with the descriptor.
TEST(ObservedHostnames, ADescriptorKeepsTheNameItConnectedWith) {
  ObservedHostnames map;
  const Endpoint peer = endpoint(ipv4(10, 0, 0, 1), 443, kTransportStream);
  // Nothing is known about the peer yet, so this gives the descriptor no name of its own and later
  // lookups go on to the address.
  map.attach(5, peer);
  EXPECT_EQ(map.lookup(5, peer), std::nullopt) << "nothing known yet";
  map.observe(endpoint(peer.address, 0), "api.example", kT0);
  EXPECT_EQ(map.lookup(5, peer), "api.example") << "without a name of its own: the address's";
  // Attaching again fixes the name known at this moment, "api.example". The observation that
  // follows changes the address's name but not the descriptor's.
  map.attach(5, peer);
  map.observe(endpoint(peer.address, 0), "cdn.example", kT0 + 1);
  EXPECT_EQ(map.lookup(5, peer), "api.example");
  // Descriptor 6 was never attached, so it gets the current name of the address. This shows that
  // the new observation did arrive.
  EXPECT_EQ(map.lookup(6, peer), "cdn.example");
  map.clone(5, 9);
  EXPECT_EQ(map.lookup(9, peer), "api.example");
  map.clone(6, 9);  // a descriptor without a name of its own
  EXPECT_EQ(map.lookup(9, peer), "cdn.example");
  map.clear(5);
  EXPECT_EQ(map.lookup(5, peer), "cdn.example");
}

TEST(ObservedHostnames, ProcessWideObservationServesEveryThread) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(5353);
  in.sin_addr.s_addr = htonl(0x7F0000FE);  // 127.0.0.254
  // The observations are made on another thread and read on this one. Joining first guarantees
  // that they are complete before the lookups run.
  std::thread([&] {
    observe_hostname_for_addr(reinterpret_cast<sockaddr*>(&in), sizeof in, " Resolved.Test.");
    // Eight bytes are fewer than a sockaddr_in takes, so this call and the null one below must
    // leave the earlier name in place.
    observe_hostname_for_addr(reinterpret_cast<sockaddr*>(&in), 8, "short.test");
    observe_hostname_for_addr(nullptr, 0, "null.test");
  }).join();

  // The observation was made with port 5353 and this call uses 80, so the name is found through
  // the address alone.
  const Endpoint call = endpoint(ipv4(127, 0, 0, 254), 80, kTransportStream);
  EXPECT_EQ(lookup_observed_hostname(-1, call), "resolved.test");
  // The address now equals the call's endpoint, port included. Attaching stores the name known so
  // far for descriptor 40, and the later "renamed.test" then reaches only calls without a stored
  // name.
  in.sin_port = htons(80);
  attach_hostname_for_fd(40, reinterpret_cast<sockaddr*>(&in), sizeof in);
  observe_hostname_for_addr(reinterpret_cast<sockaddr*>(&in), sizeof in, "renamed.test");
  EXPECT_EQ(lookup_observed_hostname(40, call), "resolved.test");
  // Forgetting the descriptor drops its stored name, so the next lookup falls through to the
  // address and finds the newer one.
  process().descriptors().forget(40);
  EXPECT_EQ(lookup_observed_hostname(40, call), "renamed.test");
}

// ---- Effective configuration with an in-memory source ----

// A region in memory. `on_rule_read` plays a controller that writes while a rule set is
// being read.
class FakeSource : public ConfigSource {
 public:
  std::optional<uint32_t> owner_slot(int fd) override {
    const auto found = bindings.find(fd);
    if (found == bindings.end()) return std::nullopt;
    return found->second;
  }

  // The read is counted before anything is looked up, so absent and invalid records count as well.
  // Tests make a record invalid by setting its magic to 0.
  std::optional<QuarvelixConfig> thread_record(uint32_t slot) override {
    ++record_reads;
    const auto found = records.find(slot);
    if (found == records.end() || !is_valid(found->second)) return std::nullopt;
    return found->second;
  }
  // A slot listed in `unbacked` is reported as holding nothing, which lets the resolver skip the
  // read. Otherwise the counter is given only while `report_sequences` is set, and an absent
  // record counts as 0, so that emptiness can be remembered too.
  RecordCounter counter_of(uint32_t slot) override {
    if (unbacked.count(slot) != 0) return {RecordCounter::State::kNoRecord, 0};
    if (!report_sequences) return {};
    const auto found = records.find(slot);
    return {RecordCounter::State::kKnown, found == records.end() ? 0 : found->second.sequence};
  }
  std::optional<RuleSet> rule_set(uint32_t slot) override {
    ++rule_reads;
    // The hook runs before the rules are fetched but after the resolver has read the record, which
    // is the moment at which a controller's write makes record and rules disagree.
    if (on_rule_read) on_rule_read(slot);
    const auto found = rules.find(slot);
    if (found == rules.end()) return std::nullopt;
    return found->second;
  }

  // Maps a descriptor to the slot of its owner. A descriptor missing here is unbound.
  std::map<int, uint32_t> bindings;
  std::map<uint32_t, QuarvelixConfig> records;  // kDefaultPolicy: the default
  std::set<uint32_t> unbacked;                  // slots known to hold nothing
  std::map<uint32_t, RuleSet> rules;
  // Receives the slot being read. Leaving it empty makes the source a quiet one.
  std::function<void(uint32_t)> on_rule_read;
  bool report_sequences = false;  // lets the resolver reuse what it read
  // Counts the attempts to read a record, including the second read that checks whether record and
  // rules belong together.
  int record_reads = 0;
  int rule_reads = 0;
};

// The latency serves as a tag for the record. The sequence starts at 2 because an even counter
// means a finished write, and tests that imitate a further write add 2 to keep it even.
QuarvelixConfig record_with_latency(uint64_t latency_ns, uint64_t rule_count = 0) {
  QuarvelixConfig r = control::empty_config();
  r.latency_ns = latency_ns;
  r.target_rule_count = rule_count;
  r.sequence = 2;
  return r;
}

// The retry and applied totals belong to the whole process and carry over from test to test, so
// the fixture notes them at the start and reports differences.
class Resolution : public testing::Test {
 protected:
  void SetUp() override {
    retries_before_ = reload_retry_total().load();
    applied_before_ = reload_applied_total().load();
  }
  std::optional<Config> resolve(int fd, const std::optional<Endpoint>& ep) {
    // A new resolver is built for each call. Whatever is reused from one call to the next is
    // therefore not kept in this object.
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    return resolver.resolve(kCaller, fd, ep);
  }
  uint64_t retries() const { return reload_retry_total().load() - retries_before_; }
  uint64_t applied() const { return reload_applied_total().load() - applied_before_; }

  static constexpr uint32_t kCaller = 100;
  static constexpr uint32_t kOwner = 200;
  FakeSource source_;
  ObservedSniByFd sni_;
  ObservedHostnames hostnames_;
  // Schedules are dated by it; observations are stamped with its readings.
  FakeTime time_;
  uint64_t retries_before_ = 0;
  uint64_t applied_before_ = 0;
};

TEST_F(Resolution, UsesTheOwnersRecordElseTheCallersOwn) {
  source_.records[kCaller] = record_with_latency(1);
  source_.records[kOwner] = record_with_latency(2);
  source_.bindings[5] = kOwner;
  source_.bindings[6] = 300;  // owner without a record

  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 2u);
  EXPECT_EQ(resolve(6, kWeb)->latency_ns, 1u);
  EXPECT_EQ(resolve(7, kWeb)->latency_ns, 1u);  // never bound
  EXPECT_EQ(resolve(-1, std::nullopt)->latency_ns, 1u);

  // An invalid record must act like an absent one, so the call passes on to the caller's record
  // instead of failing.
  source_.records[kOwner].magic = 0;  // the owner's record turns invalid
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 1u);
  // The owner's record is still invalid and no default exists, so nothing is left to apply.
  source_.records.erase(kCaller);
  EXPECT_EQ(resolve(5, kWeb), std::nullopt);
}

// Owner's record, then the caller's, then the process-wide default; a record that
// yields nothing (absent, invalid) passes on to the next. A lookup has no owner.
TEST_F(Resolution, FallsBackFromOwnerToCallerToDefault) {
  struct Case {
    const char* what;
    bool owner, caller, fallback;  // which of the three hold a valid record
    std::optional<uint64_t> call;  // latency of a call on the bound descriptor
    std::optional<uint64_t> lookup;
  };
  const Case cases[] = {
      {"all three", true, true, true, 1, 2},
      {"owner and default", true, false, true, 1, 3},
      {"caller and default", false, true, true, 2, 2},
      {"default only", false, false, true, 3, 3},
      {"owner only", true, false, false, 1, std::nullopt},
      {"none", false, false, false, std::nullopt, std::nullopt},
  };
  source_.bindings[5] = kOwner;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The slots are filled in the order owner, caller, default, so the latencies 1, 2 and 3 name
    // the record that was used. A lookup can give 2 or 3 but never 1, because it has no owner.
    const std::pair<uint32_t, bool> slots[] = {{kOwner, k.owner}, {kCaller, k.caller}, {kDefaultPolicy, k.fallback}};
    uint64_t latency = 0;
    for (const auto& [slot, valid] : slots) {
      source_.records[slot] = record_with_latency(++latency);
      // The record keeps its latency and loses only its validity. Had it been used in spite of
      // that, the wrong number would show up in the result.
      if (!valid) source_.records[slot].magic = 0;
    }
    const auto call = resolve(5, kWeb);
    EXPECT_EQ(call ? std::optional(call->latency_ns) : std::nullopt, k.call);
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    const auto lookup = resolver.resolve_query(kCaller, ObservedNames{"a.b.c", std::nullopt});
    EXPECT_EQ(lookup ? std::optional(lookup->latency_ns) : std::nullopt, k.lookup);
  }
  // An unbound descriptor skips the owner; a slot known to hold nothing is not read.
  EXPECT_EQ(resolve(6, kWeb), std::nullopt);
  source_.records[kCaller] = record_with_latency(2);
  // The caller's record is valid at this point. Were the slot read in spite of being reported as
  // empty, the result would be 2 instead of 3.
  source_.unbacked = {kOwner, kCaller};
  source_.records[kDefaultPolicy] = record_with_latency(3);
  const int reads = source_.record_reads;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u);
  EXPECT_EQ(source_.record_reads - reads, 1) << "only the default is read";
}

// The default is read with its own counter and rules, and kept apart from the slots
// this thread read: neither pushes the other out.
TEST_F(Resolution, DefaultIsReadAgainOnlyWhenItsCounterMoves) {
  source_.report_sequences = true;
  source_.bindings[5] = kOwner;
  source_.records[kOwner] = record_with_latency(1);
  source_.records[kOwner].magic = 0;
  source_.records[kDefaultPolicy] = record_with_latency(3, 1);
  source_.rules[kDefaultPolicy] = rule_set_of({addr(kPrefix, kIpv4, {}, 0)});
  const int reads_before = source_.record_reads;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u);
  // The owner's invalid record and the caller's empty slot once each, the default and its
  // pair check once.
  EXPECT_EQ(source_.record_reads - reads_before, 4);
  EXPECT_EQ(source_.rule_reads, 1);
  // Reading once does not mean applying once: each of the three calls still selects a rule and
  // counts it.
  EXPECT_EQ(applied(), 3u);

  source_.records[kDefaultPolicy].latency_ns = 4;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u) << "same counter: the same record";
  // Moving the counter is what makes the new latency visible. Changing the record alone goes
  // unnoticed, since an unchanged counter promises unchanged contents.
  source_.records[kDefaultPolicy].sequence += 2;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 4u);
  EXPECT_EQ(source_.rule_reads, 2);
}

// A call under the default counts its rule hits where a slot's record would have been
// read: the owner's slot when the descriptor is bound, else the caller's.
TEST_F(Resolution, DefaultCountsItsHitsInTheSlotItStandsFor) {
  // Rule hits are collected for the whole process, so entries from earlier tests have to go before
  // this one can expect exactly two.
  reset_advanced_metrics();
  source_.records[kDefaultPolicy] = record_with_latency(3, 1);
  source_.rules[kDefaultPolicy] = rule_set_of({host("db.internal")});
  source_.bindings[12] = kOwner;
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "db.internal", time_.now);

  EXPECT_EQ(resolve(12, kWeb)->latency_ns, 3u);
  EXPECT_EQ(resolve(13, kWeb)->latency_ns, 3u);
  const auto metrics = advanced_metrics_snapshot();
  ASSERT_EQ(metrics.rule_count, 2u);
  // Each slot has its own entry and their order is not assumed, hence the sum: 200 + 100. Had both
  // hits gone to one slot, there would be one entry instead of two.
  EXPECT_EQ(metrics.rules[0].slot + metrics.rules[1].slot, kOwner + kCaller);
}

// A record without rules applies as it stands. It needs neither an endpoint nor the rule set, and
// it does not add to the applied total.
TEST_F(Resolution, WithoutRulesTheRuleSetIsNeverRead) {
  source_.records[kCaller] = record_with_latency(1);
  const auto config = resolve(-1, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, to_config(source_.records[kCaller]));
  EXPECT_EQ(source_.rule_reads, 0);
  EXPECT_EQ(applied(), 0u);
}

// Names are looked up only for the kind of name rule in use; without rules the maps are
// never touched (no lock on the common path).
TEST_F(Resolution, ObservedNamesAreLookedUpOnlyForNameRules) {
  // Both names are observed in advance and both name rules match them, so a lookup that was
  // wrongly left out would show as a missing configuration, not just as a count of 0.
  sni_.observe(5, "api.example.com");
  hostnames_.observe(kWeb, "a.b.c", time_.now);
  struct Case {
    const char* what;
    std::vector<QuarvelixTargetRule> rules;
    uint64_t sni_lookups;
    uint64_t hostname_lookups;
  };
  const Case cases[] = {
      {"no rules", {}, 0, 0},
      {"address rules", {addr(2, 1, {}, 0), addr(2, 2, {}, 0)}, 0, 0},
      {"a host-name rule", {addr(2, 2, {}, 0), host("a.b.c")}, 0, 1},
      {"a TLS-name rule", {sni("api.example.com")}, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    source_.records[kCaller] = record_with_latency(7, k.rules.size());
    source_.rules[kCaller] = rule_set_of(k.rules);
    // The tables count their lookups over their lifetime and are shared by all the rows, so each
    // row measures its own difference.
    const uint64_t sni_before = sni_.lookups();
    const uint64_t hostname_before = hostnames_.lookups();
    const auto config = resolve(5, kWeb);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->latency_ns, 7u);
    EXPECT_EQ(sni_.lookups() - sni_before, k.sni_lookups);
    EXPECT_EQ(hostnames_.lookups() - hostname_before, k.hostname_lookups);
  }
}

// With a source that reports its counters, a record (and its rules) is read once per
// counter value; any change of the counter reads again. A slot without a usable record
// is remembered the same way.
TEST_F(Resolution, ReadsAgainOnlyWhenTheCounterMoves) {
  source_.report_sequences = true;
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({addr(2, 1, {}, 0)});
  const int reads_before = source_.record_reads;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve(-1, kWeb)->latency_ns, 1u);
  EXPECT_EQ(source_.record_reads - reads_before, 2) << "one record read, one pair check";
  EXPECT_EQ(source_.rule_reads, 1);

  source_.records[kCaller].latency_ns = 2;
  EXPECT_EQ(resolve(-1, kWeb)->latency_ns, 1u) << "same counter: the same record";
  // The counter moves by 2 to stand for one complete write. The record and its rules are then read
  // anew, and the changed latency appears.
  source_.records[kCaller].sequence += 2;
  EXPECT_EQ(resolve(-1, kWeb)->latency_ns, 2u);
  EXPECT_EQ(applied(), 5u) << "rules are still applied on every call";

  source_.records[kOwner] = record_with_latency(3);
  source_.records[kOwner].magic = 0;
  source_.bindings[5] = kOwner;
  const int invalid_reads = source_.record_reads;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 2u);
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 2u);
  EXPECT_EQ(source_.record_reads - invalid_reads, 1) << "the owner's invalid record is read once";
  source_.records[kOwner].magic = QUARVELIX_CONFIG_MAGIC;
  // The slot was remembered as unusable under its old counter. Restoring the magic alone would not
  // be seen until the counter moves.
  source_.records[kOwner].sequence += 2;
  EXPECT_EQ(resolve(5, kWeb)->latency_ns, 3u);

  // An odd counter (a writer at work) is never taken from memory.
  source_.records[kOwner].sequence += 1;
  const int busy_reads = source_.record_reads;
  resolve(5, kWeb);
  resolve(5, kWeb);
  EXPECT_EQ(source_.record_reads - busy_reads, 2);
}

// The ramp starts at 500 and lasts 1000, so at time 750 a quarter of it has passed and the latency
// of 100 is scaled to 25.
TEST_F(Resolution, AppliesTheSchedule) {
  auto record = record_with_latency(100);
  record.schedule_mode = QUARVELIX_SCHEDULE_RAMP;
  record.schedule_a_ns = 1000;
  record.schedule_start_ns = 500;
  source_.records[kCaller] = record;
  time_.now = 750;
  EXPECT_EQ(resolve(-1, std::nullopt)->latency_ns, 25u);
}

TEST_F(Resolution, RulesNeedAnEndpointAndAMatch) {
  // The count is 2 although three rules are stored. The third would match any IPv4 call, so the
  // failed match below shows that entries past the count are ignored.
  source_.records[kCaller] = record_with_latency(1, 2);
  source_.rules[kCaller] = rule_set_of(
      {host("x.y"), addr(kPrefix, kIpv4, ipv4(10, 9, 0, 0), 16), addr(kPrefix, kIpv4, {}, 0)});

  EXPECT_EQ(resolve(-1, std::nullopt), std::nullopt);  // rules configured, no endpoint
  EXPECT_EQ(resolve(-1, kWeb), std::nullopt);          // only the third rule would match
  const auto config = resolve(-1, endpoint(ipv4(10, 9, 1, 1), 80));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 1u);
  EXPECT_EQ(applied(), 1u);
  EXPECT_EQ(retries(), 0u);

  source_.rules.erase(kCaller);  // a rule set that cannot be read
  // The record itself is still valid, but without its rules nobody can tell which calls it is
  // meant for. It must not be applied to all of them.
  EXPECT_EQ(resolve(-1, endpoint(ipv4(10, 9, 1, 1), 80)), std::nullopt);
}

TEST_F(Resolution, SelectedRuleReplacesTheTargetFieldsAndIsCounted) {
  reset_advanced_metrics();
  auto record = record_with_latency(7, 3);
  // These target fields come from the record and must be gone from the result, because the
  // selected rule's criteria take their place.
  set_name(record.target_hostname, "from.record");
  record.target_port = 1;
  source_.records[kOwner] = record;
  source_.bindings[11] = kOwner;
  // Combines a TLS wildcard with a protocol and the port range 443 to 444. The two rules placed
  // before it cannot match the call, so the winner sits at index 2 and not at the default index 0.
  auto rule = ports(protocol(sni("*.example.com"), kStream), 443, 444);
  rule.address_match = QUARVELIX_ADDRESS_MATCH_NONE;
  source_.rules[kOwner] = rule_set_of({host("nope"), addr(kExact, kIpv4, ipv4(1, 2, 3, 4)), rule});
  sni_.observe(11, "API.example.com");

  const auto config = resolve(11, kWeb);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 7u);
  // The effective configuration describes one selected target, so it no longer carries a rule
  // count.
  EXPECT_EQ(config->target_rule_count, 0u);
  // The target port is the low end of the rule's range, which here also happens to be the port of
  // the call.
  EXPECT_EQ(config->target_port, 443u);
  EXPECT_EQ(config->target_protocol, kStream);
  EXPECT_EQ(config->target_family, QUARVELIX_FAMILY_NONE);
  EXPECT_EQ(config->target_hostname[0], 0);
  EXPECT_EQ(std::memcmp(config->target_sni, rule.sni, 32), 0);

  const auto metrics = advanced_metrics_snapshot();
  ASSERT_EQ(metrics.rule_count, 1u);
  EXPECT_EQ(metrics.rules[0].rule_index, 2u);
  EXPECT_EQ(metrics.rules[0].slot, kOwner);
  EXPECT_EQ(metrics.rules[0].hits, 1u);
  EXPECT_EQ(applied(), 1u);
}

// A name resolved on any thread of the process serves every thread's calls (a program
// often resolves on one thread and connects on another), and a connected descriptor keeps
// the name it connected with.
TEST_F(Resolution, HostNamesServeEveryThreadAndStayWithTheirDescriptor) {
  source_.records[kOwner] = record_with_latency(1, 1);
  source_.rules[kOwner] = rule_set_of({host("db.internal")});
  source_.records[kCaller] = record_with_latency(2, 1);
  source_.rules[kCaller] = rule_set_of({host("db.internal")});
  source_.bindings[12] = kOwner;
  // The name arrives in capitals and with port 0. It still serves the rule "db.internal", since
  // names are normalised when observed and found through the address.
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "DB.internal", time_.now);

  EXPECT_EQ(resolve(12, kWeb)->latency_ns, 1u);
  EXPECT_EQ(resolve(13, kWeb)->latency_ns, 2u);
  // Only descriptor 12 is attached before the address gets its new name. Afterwards 12 still
  // matches "db.internal", while 13 sees "cache.internal", which no rule covers.
  hostnames_.attach(12, kWeb);
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "cache.internal", time_.now + 1);
  EXPECT_EQ(resolve(12, kWeb)->latency_ns, 1u);
  EXPECT_EQ(resolve(13, kWeb), std::nullopt);
}

// A descriptor's match is remembered while nothing it was made from may have changed: the
// peer is not asked again, and the configuration comes without a copy. A name observed
// later (or any change of a peer) makes it anew; a call's own destination is never
// remembered. A matched rule is counted on every call either way.
TEST_F(Resolution, RememberedMatchesLastUntilTheirInputsMayHaveChanged) {
  source_.report_sequences = true;
  source_.records[kCaller] = record_with_latency(5, 1);
  source_.rules[kCaller] = rule_set_of({host("db.internal")});
  const ConfigResolver resolver(source_, sni_, hostnames_, time_);
  int asked = 0;
  const bool own_peer = true;
  // Passing this pointer allows the match to be remembered for the descriptor, because the
  // endpoint is the descriptor's own peer. A null pointer means that the endpoint belongs to this
  // one call.
  const bool* remember = &own_peer;
  const auto policy = [&] {
    // The endpoint is supplied by a callback and not by value. `asked` therefore counts how often
    // the resolver really needed the peer.
    return resolver.resolve_policy(kCaller, 12, [&] {
      ++asked;
      return std::optional<Endpoint>(kWeb);
    }, remember);
  };

  // No host name is known yet, so the rule cannot match. That miss is remembered as well: the
  // second call gives the same answer without asking for the peer.
  EXPECT_FALSE(policy());
  EXPECT_FALSE(policy());
  EXPECT_EQ(asked, 1);
  hostnames_.observe(endpoint(kWeb.address, 0, kTransportUnknown), "db.internal", time_.now);
  ASSERT_TRUE(policy());
  // The call above asked for the peer again because a name was observed in between. This one
  // reuses its match, so `asked` stays at 2, while the applied total counts both calls.
  const CallPolicy again = policy();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.config->latency_ns, 5u);
  EXPECT_FALSE(again.inert);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(applied(), 2u);

  match_inputs_changed();  // a peer changed somewhere
  EXPECT_TRUE(policy());
  EXPECT_EQ(asked, 3);

  // Without permission to remember, both calls ask for the endpoint, which takes the count from 3
  // to 5.
  remember = nullptr;  // the call names its destination
  policy();
  policy();
  EXPECT_EQ(asked, 5);
}

TEST_F(Resolution, PairCheckGivesUpAfterThreeInconsistentReads) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({addr(kPrefix, kIpv4, {}, 0)});
  // Every read of the rules is accompanied by a write to the record, so the record read afterwards
  // never has the counter it had before. After three attempts the call goes without a
  // configuration and not with a mismatched pair.
  source_.on_rule_read = [this](uint32_t slot) { source_.records[slot].sequence += 2; };

  EXPECT_EQ(resolve(-1, kWeb), std::nullopt);
  EXPECT_EQ(retries(), 3u);
  EXPECT_EQ(source_.rule_reads, 3);
  EXPECT_EQ(applied(), 0u);
}

TEST_F(Resolution, PairCheckUsesTheRecordReadAgain) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({addr(kPrefix, kIpv4, {}, 0)});
  // The first two reads each add 10 to the latency, 1 to 11 to 21, and force a retry. The third
  // read is undisturbed, so 21 is the consistent value, reached after two retries.
  int writes = 2;  // the controller changes the record during the first two rule reads
  source_.on_rule_read = [&](uint32_t slot) {
    if (writes-- <= 0) return;
    source_.records[slot].sequence += 2;
    source_.records[slot].latency_ns += 10;
  };

  const auto config = resolve(-1, kWeb);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 21u);
  EXPECT_EQ(retries(), 2u);
  EXPECT_EQ(applied(), 1u);
}

TEST_F(Resolution, PairCheckFollowsARecordThatDroppedItsRules) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({host("never.matches")});
  // By the time the rules have been read, the record no longer has any. The second look at the
  // record shows a count of 0, so it applies without a rule although the rule first read could
  // never match.
  source_.on_rule_read = [this](uint32_t slot) {
    source_.records[slot].sequence += 2;
    source_.records[slot].target_rule_count = 0;
    source_.records[slot].latency_ns = 5;
  };

  const auto config = resolve(-1, kWeb);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->latency_ns, 5u);
  EXPECT_EQ(retries(), 1u);
  EXPECT_EQ(applied(), 0u);
}

// ---- Resolver query configuration with an in-memory source ----

class QueryResolution : public Resolution {
 protected:
  // Takes the names of a lookup and nothing else. A lookup has neither a descriptor nor an
  // endpoint, so restrictions that need one cannot be met.
  std::optional<Config> query(std::optional<std::string> host,
                              std::optional<std::string> tls = std::nullopt) {
    const ConfigResolver resolver(source_, sni_, hostnames_, time_);
    return resolver.resolve_query(kCaller, ObservedNames{std::move(host), std::move(tls)});
  }
};

TEST_F(QueryResolution, WithoutRulesEveryLookupOfTheThreadIsConfigured) {
  auto record = record_with_latency(0);
  record.dns_nxdomain_ppm = 1'000'000;
  source_.records[kCaller] = record;
  source_.records[kOwner] = record_with_latency(1);
  source_.bindings[5] = kOwner;  // bindings play no part in a lookup

  // With no rules the name plays no part, so a lookup without any name must get the same
  // configuration as a named one.
  for (const auto& name : {std::optional<std::string>("a.b.c"), std::optional<std::string>()}) {
    const auto config = query(name);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, to_config(record));
  }
  EXPECT_EQ(source_.rule_reads, 0);
  EXPECT_EQ(applied(), 0u);

  source_.records[kCaller].magic = 0;  // invalid: nothing, whatever other slots hold
  EXPECT_EQ(query("a.b.c"), std::nullopt);
}

TEST_F(QueryResolution, AppliesTheSchedule) {
  auto record = record_with_latency(0);
  record.dns_delay_ns = 1000;
  // The cycle starts at 1 with 100 on and 100 off. At time 51 the elapsed 50 falls in the first
  // half and the delay applies, and at 151 the elapsed 150 falls in the second half and the delay
  // is 0.
  record.schedule_mode = QUARVELIX_SCHEDULE_CYCLE;  // on for A, off for B
  record.schedule_a_ns = 100;
  record.schedule_b_ns = 100;
  record.schedule_start_ns = 1;
  source_.records[kCaller] = record;
  time_.now = 51;
  EXPECT_EQ(query(std::nullopt)->dns_delay_ns, 1000u);
  time_.now = 151;
  EXPECT_EQ(query(std::nullopt)->dns_delay_ns, 0u);
}

TEST_F(QueryResolution, HostNameRuleSelectsMatchingNamesAndCountsTheHit) {
  reset_advanced_metrics();
  auto record = record_with_latency(3, 2);
  record.dns_nxdomain_ppm = 1'000'000;
  source_.records[kCaller] = record;
  // The address rule comes first but cannot match without an endpoint, so the hit must be recorded
  // for index 1.
  source_.rules[kCaller] = rule_set_of({addr(kPrefix, kIpv4, {}, 0), host("*.b.c")});

  const auto config = query("a.b.c");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dns_nxdomain_ppm, 1'000'000u);
  EXPECT_EQ(config->target_rule_count, 0u);
  // The target holds the rule's pattern and not the name that was looked up. The pattern is
  // shorter than its field, so a zero byte ends it here.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(config->target_hostname)), "*.b.c");
  EXPECT_EQ(applied(), 1u);
  const auto metrics = advanced_metrics_snapshot();
  ASSERT_EQ(metrics.rule_count, 1u);
  EXPECT_EQ(metrics.rules[0].rule_index, 1u);
  EXPECT_EQ(metrics.rules[0].slot, kCaller);
  EXPECT_EQ(metrics.rules[0].hits, 1u);

  // Neither another name, nor no name, nor the wildcard's bare suffix, nor a TLS name
  // in place of the host name.
  EXPECT_EQ(query("d.e"), std::nullopt);
  EXPECT_EQ(query(std::nullopt), std::nullopt);
  EXPECT_EQ(query("b.c"), std::nullopt);
  EXPECT_EQ(query(std::nullopt, "a.b.c"), std::nullopt);
  // The failed lookups above must leave both the applied total and the hit count of the rule as
  // they were.
  EXPECT_EQ(applied(), 1u);
  EXPECT_EQ(advanced_metrics_snapshot().rules[0].hits, 1u);

  // Beside address rules, the pattern "*" lets every named lookup in.
  source_.records[kCaller].target_rule_count = 3;
  source_.rules[kCaller] =
      rule_set_of({addr(kPrefix, kIpv4, {}, 0), addr(kPrefix, kIpv6, {}, 0), host("*")});
  ASSERT_TRUE(query("localhost"));
  EXPECT_EQ(query("localhost")->dns_nxdomain_ppm, 1'000'000u);
  EXPECT_EQ(query(std::nullopt), std::nullopt);
}

TEST_F(QueryResolution, RulesThatNeedAnEndpointNeverMatch) {
  source_.records[kCaller] = record_with_latency(1, 4);
  // The two address rules need an address, and the two name rules carry a port or a protocol. The
  // name "a.b.c" fits both patterns, so the unmet restrictions alone cause the miss.
  source_.rules[kCaller] =
      rule_set_of({addr(kPrefix, kIpv4, {}, 0), addr(kExact, kIpv4, ipv4(127, 0, 0, 1)),
                   ports(host("a.b.c"), 53, 0), protocol(host("*.b.c"), kDatagram)});
  EXPECT_EQ(query("a.b.c"), std::nullopt);
  EXPECT_EQ(applied(), 0u);

  // Replaces the last rule with one that needs only the TLS name. The count of 4 already covers
  // this entry, and the record can stay as it is.
  source_.rules[kCaller][3] = sni("*.b.c");  // a TLS name rule with no restriction
  EXPECT_EQ(query(std::nullopt, "x.b.c")->latency_ns, 1u);
}

TEST_F(QueryResolution, PairCheckAsForCalls) {
  source_.records[kCaller] = record_with_latency(1, 1);
  source_.rules[kCaller] = rule_set_of({host("a.b.c")});
  source_.on_rule_read = [this](uint32_t slot) { source_.records[slot].sequence += 2; };
  EXPECT_EQ(query("a.b.c"), std::nullopt);
  EXPECT_EQ(retries(), 3u);

  // A record that drops its rules while they are read applies to any name.
  source_.on_rule_read = [this](uint32_t slot) {
    source_.records[slot].sequence += 2;
    // With the count at 0 the record applies at once, even to "d.e", which the rule would refuse.
    // The single retry spent on noticing the change brings the total from 3 to 4.
    source_.records[slot].target_rule_count = 0;
  };
  EXPECT_EQ(query("d.e")->latency_ns, 1u);
  EXPECT_EQ(retries(), 4u);
  EXPECT_EQ(applied(), 0u);
}

// ---- With the shared region ----

class WithRegion : public testing::Test {
 protected:
  // Runs in the parent once the child has ended. The region's name outlives the processes that
  // used it, so it has to be removed here.
  void TearDown() override { control::Region::unlink(name_); }

  // In the child: the library attaches as creator, the test writes as the controller.
  std::optional<control::Region> attach() {
    // The variables must be set before the library is asked to attach, because they supply the
    // region's name and the mode to open it in.
    setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
    setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
    if (!try_open_shm()) return std::nullopt;
    return control::Region::open(name_);
  }

  // The process id and the test's name together keep simultaneous runs and different tests from
  // sharing a region.
  std::string name_ = "/qx_bridge_test_" + std::to_string(getpid()) + "_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name();
};

std::optional<uint32_t> binding(const control::Region& region, int fd) {
  return region.binding_of(fd);
}

TEST_F(WithRegion, BindCloneAndClear) {
  // The body runs in a child process, so the environment and the attached region end with it and
  // the next test starts unattached.
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              // Taken inside the child, since a forked process has a thread id of its own. A value
              // computed in the parent would name another thread.
              const uint32_t me = slot_of(current_tid());

              bind_fd_to_current_thread(40);
              CHILD_CHECK(binding(*region, 40) == me);
              observe_sni_for_fd(40, "tls.example");

              process().descriptors().clone(40, 41);  // bound onto unbound
              CHILD_CHECK(binding(*region, 41) == me);
              CHILD_CHECK(lookup_observed_sni(41) == "tls.example");

              bind_fd_to_current_thread(43);
              observe_sni_for_fd(43, "other.example");
              process().descriptors().clone(42, 43);  // unbound onto bound
              CHILD_CHECK(binding(*region, 43) == std::nullopt);
              CHILD_CHECK(lookup_observed_sni(43) == std::nullopt);

              // Clearing unbinds, forgets the name and wipes the descriptor record.
              QuarvelixConfig junk = control::empty_config();
              // Puts some bytes into the descriptor's record first. Without them, the check for
              // zero after forget() would also hold for a record that was never written.
              store_bytes(descriptor_record(region->data(), 40), &junk, 12);
              process().descriptors().forget(40);
              CHILD_CHECK(binding(*region, 40) == std::nullopt);
              CHILD_CHECK(lookup_observed_sni(40) == std::nullopt);
              CHILD_CHECK(load_word(descriptor_record(region->data(), 40)) == 0);
              // The duplicate keeps its binding when the original is forgotten, because each
              // descriptor has an entry of its own.
              CHILD_CHECK(binding(*region, 41) == me);

              // The highest descriptor that the table has room for. One more would be out of
              // range, which the next test covers.
              bind_fd_to_current_thread(QUARVELIX_MAX_DESCRIPTORS - 1);
              CHILD_CHECK(binding(*region, QUARVELIX_MAX_DESCRIPTORS - 1) == me);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, OutOfRangeDescriptorsLeaveTheTableAlone) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              // One real binding gives the comparison something to lose: a clone from an
              // out-of-range descriptor must not unbind 3.
              bind_fd_to_current_thread(3);
              uint8_t* table = region->data() + QUARVELIX_BINDING_TABLE_OFFSET;
              // Copies the whole table, eight bytes for each descriptor, so that a stray write to
              // any entry is noticed and not just one to descriptor 3.
              const std::vector<uint8_t> before(table, table + QUARVELIX_MAX_DESCRIPTORS * 8);
              // The values just below and just above the valid range, each tried as the target and
              // as the source of a clone.
              for (int fd : {-1, static_cast<int>(QUARVELIX_MAX_DESCRIPTORS)}) {
                bind_fd_to_current_thread(fd);
                process().descriptors().clone(3, fd);
                process().descriptors().clone(fd, 3);
                process().descriptors().forget(fd);
              }
              CHILD_CHECK(std::memcmp(before.data(), table, before.size()) == 0);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, BindingNeverAttaches) {
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              // The environment would allow the region to be created at this point. That it is
              // still missing after the three calls shows that descriptor bookkeeping works only
              // with a region something else has attached.
              bind_fd_to_current_thread(5);
              process().descriptors().clone(5, 6);
              process().descriptors().forget(5);
              CHILD_CHECK(shm_region() == nullptr);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, ResolutionReadsOwnerAndCaller) {
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              // The first resolution attaches the region; it is empty, so nothing applies.
              CHILD_CHECK(!resolve_runtime_config_for_endpoint(-1, std::nullopt));
              CHILD_CHECK(shm_region() != nullptr);
              auto region = control::Region::open(name_);
              CHILD_CHECK(region);

              const uint32_t me = slot_of(current_tid());
              // The next slot, wrapping to 0 after the last one, so it is always in range and
              // differs from the thread's own.
              const uint32_t owner = (me + 1) % QUARVELIX_THREAD_SLOTS;
              region->write_thread(me, record_with_latency(1));
              region->write_thread(owner, record_with_latency(2));
              // The owner is written straight into the binding table, which stands for a
              // descriptor bound by another thread without having to start one.
              store_u64(binding_entry(region->data(), 50), owner);

              CHILD_CHECK(resolve_runtime_config_for_endpoint(50, std::nullopt)->latency_ns == 2);
              CHILD_CHECK(resolve_runtime_config_for_endpoint(51, std::nullopt)->latency_ns == 1);
              CHILD_CHECK(runtime_config_for_fd(-1)->latency_ns == 1);
              // Overwrites the owner's slot with a zeroed record, so the call on descriptor 50
              // falls back to the thread's own latency of 1.
              region->write_thread(owner, QuarvelixConfig{});  // invalid: no magic
              CHILD_CHECK(resolve_runtime_config_for_endpoint(50, std::nullopt)->latency_ns == 1);
              return 0;
            }),
            0);
}

TEST_F(WithRegion, AddressRulesMatchTheCallsAddressArgument) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              const uint32_t me = slot_of(current_tid());
              const RuleSet rules = rule_set_of({addr(kExact, kIpv4, ipv4(127, 0, 0, 1))});
              // The record and its rules are written in one call, so the resolver finds a matching
              // pair.
              region->write_thread(me, record_with_latency(9, 1), &rules);

              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(9);
              to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              // The pointer refers to the variable itself, so the later change of the address is
              // seen by the next call without building a new argument.
              const auto* a = reinterpret_cast<const sockaddr*>(&to);
              const uint64_t applied = reload_applied_total().load();
              // With the descriptor -1 there is no peer to ask for, so the endpoint can come only
              // from the address argument.
              CHILD_CHECK(runtime_config_for_addr_or_fd(-1, a, sizeof to)->latency_ns == 9);
              CHILD_CHECK(reload_applied_total().load() == applied + 1);
              to.sin_addr.s_addr = htonl(0x7F000002);
              CHILD_CHECK(!runtime_config_for_addr_or_fd(-1, a, sizeof to));
              CHILD_CHECK(!runtime_config_for_fd(-1));  // no endpoint at all
              return 0;
            }),
            0);
}

TEST_F(WithRegion, LookupsUseTheCallingThreadsRecordAndRules) {
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
              // The first lookup attaches the region; its record is empty.
              CHILD_CHECK(!runtime_dns_config_for_current_thread());
              CHILD_CHECK(shm_region() != nullptr);
              auto region = control::Region::open(name_);
              CHILD_CHECK(region);

              const uint32_t me = slot_of(current_tid());
              auto record = record_with_latency(0);
              record.dns_timeout_ms = 1500;
              region->write_thread(me, record);
              CHILD_CHECK(runtime_dns_config_for_current_thread()->dns_timeout_ms == 1500);
              CHILD_CHECK(runtime_dns_config_for_query("x.y", {})->dns_timeout_ms == 1500);

              record.target_rule_count = 1;
              const RuleSet rules = rule_set_of({host("*.b.c")});
              region->write_thread(me, record, &rules);
              const uint64_t applied = reload_applied_total().load();
              CHILD_CHECK(runtime_dns_config_for_query("a.b.c", {})->dns_timeout_ms == 1500);
              CHILD_CHECK(reload_applied_total().load() == applied + 1);
              CHILD_CHECK(!runtime_dns_config_for_query("d.e", std::nullopt));
              // Once the record has a host-name rule, a lookup that gives no name cannot satisfy
              // it, although the same call succeeded while there were no rules.
              CHILD_CHECK(!runtime_dns_config_for_current_thread());

              // A descriptor bound to a configured slot does not help a lookup whose own
              // slot has no valid record.
              const uint32_t other = (me + 1) % QUARVELIX_THREAD_SLOTS;
              region->write_thread(other, record_with_latency(5));
              store_u64(binding_entry(region->data(), 60), other);
              // Clears the thread's own slot and leaves the neighbouring one valid. The lookup
              // must find nothing, since a lookup never follows a descriptor's binding.
              region->write_thread(me, QuarvelixConfig{});
              CHILD_CHECK(!runtime_dns_config_for_current_thread());
              return 0;
            }),
            0);
}

// A default that a controller keeps rewriting is used whole or not at all: the record's
// fields and the rule applied with it always come from one version.
TEST_F(WithRegion, DefaultIsNeverUsedTorn) {
  EXPECT_EQ(in_child([&] {
              auto region = attach();
              CHILD_CHECK(region);
              // Builds a record and a rule that carry the same number in every field that is
              // checked later. Two different numbers in one result therefore prove that two
              // versions were mixed.
              auto version = [](uint64_t v) {
                QuarvelixConfig record = record_with_latency(v, 1);
                record.loss_ppm = v;
                record.dns_nxdomain_ppm = v;
                RuleSet rules{};
                rules[0].enabled = 1;
                rules[0].address_match = kPrefix;
                rules[0].family = kIpv4;
                // The range runs from v to 65535. As v stays at 50 or below, it always contains
                // the call's port 443 and the rule matches in every version.
                rules[0].port_low = v;  // becomes target_port when the rule applies
                rules[0].port_high = 65535;
                return std::pair{record, rules};
              };
              const auto [first, first_rules] = version(1);
              // The first version is complete before the writer starts, so a default exists from
              // the reader's first attempt on.
              region->write_default(first, &first_rules);
              std::atomic<bool> stop{false};
              std::thread writer([&] {
                // The numbers run up to 50 and start again at 1, since 50 % 50 + 1 is 1.
                // Neighbouring versions always differ, so a mixture of the two shows.
                for (uint64_t v = 2; !stop.load(std::memory_order_relaxed); v = v % 50 + 1) {
                  const auto [record, rules] = version(v);
                  region->write_default(record, &rules);
                  // Pauses now and then, or a reader of the pair would rarely get through.
                  if (v % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
              });
              int seen = 0;
              bool torn = false;
              // Limits the loop by time as well as by count, because a busy writer can make many
              // reads end without a result and the test must still come to an end.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
              while (seen < 2'000 && std::chrono::steady_clock::now() < deadline) {
                const auto config = resolve_runtime_config_for_endpoint(-1, kWeb);
                // No result is allowed here: the resolver gives up when the pair keeps changing.
                // Only what it does return has to be consistent.
                if (!config) continue;
                ++seen;
                torn |= config->loss_ppm != config->latency_ns ||
                        config->dns_nxdomain_ppm != config->latency_ns ||
                        config->target_port != config->latency_ns;
              }
              stop = true;
              // Joining is needed before the thread object goes out of scope, as destroying a
              // joinable thread ends the program. It also keeps the writer clear of the unfinished
              // write begun below.
              writer.join();
              CHILD_CHECK(!torn);
              // Without at least one result the check for mixed versions would have passed on
              // nothing.
              CHILD_CHECK(seen > 0);
              // A writer that never finishes leaves nothing to use.
              begin_record_write(default_record(region->data()));
              CHILD_CHECK(!resolve_runtime_config_for_endpoint(-1, kWeb));
              return 0;
            }),
            0);
}

// In a sparse region resolution reads only the slots the slot map backs, and the
// default; the thread's own empty slot costs no memory.
TEST_F(WithRegion, SparseRegionSlotsAreReadOnlyWhenBacked) {
  // The region is made in the parent before the fork, so the child finds an existing one and does
  // not set the creator mode.
  control::Reservation made = control::Region::create_sparse(name_, 16);
  ASSERT_TRUE(made.region);
  made.region->write_default(record_with_latency(3));
  auto allocated = [&] {
    struct stat st;
    stat(("/dev/shm" + name_).c_str(), &st);
    // st_blocks counts units of 512 bytes whatever the file system's own block size is, so the
    // product is the memory really allocated and not the nominal size of the region.
    return uint64_t(st.st_blocks) * 512;
  };
  EXPECT_EQ(in_child([&] {
              setenv("QUARVELIX_CONFIG_SHM", name_.c_str(), 1);
              const uint64_t before = allocated();
              CHILD_CHECK(resolve_runtime_config_for_endpoint(-1, kWeb)->latency_ns == 3);
              CHILD_CHECK(runtime_dns_config_for_query("a.b.c", {})->latency_ns == 3);
              // Touching a hole in a shared memory mapping can allocate a page even when it is
              // only read. An unchanged size shows that neither the call nor the lookup touched
              // the thread's empty slot.
              CHILD_CHECK(allocated() == before);
              auto region = control::Region::open(name_);
              // Writing a record gives the slot its memory. The next call must notice this and
              // prefer the thread's own latency of 1 to the default's 3.
              CHILD_CHECK(region && region->write_thread(slot_of(current_tid()), record_with_latency(1)));
              CHILD_CHECK(resolve_runtime_config_for_endpoint(-1, kWeb)->latency_ns == 1);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace quarvelix
