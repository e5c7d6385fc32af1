/*
 * Exercises two stores of host names: one keyed by descriptor and fed with TLS server names, the
 * other keyed by endpoint and fed with resolved names. Both normalise a name when it is observed.
 * The endpoint store also pins a name to a descriptor on attach, so a lookup tries the pinned
 * name, then the exact endpoint, then the newest observation of the same address. The last test
 * drives the process-wide functions with raw socket addresses.
 */
#include "observed_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "target_rules.h"

namespace quarvelix {
namespace {

using namespace testing_support;

// ---- Observed TLS names ----

TEST(ObservedSniByFd, FollowsDescriptors) {
  ObservedSniByFd map;
  map.observe(7, " Example.COM. ");
  EXPECT_EQ(map.lookup(7), "example.com");
  map.observe(7, "..");  // normalises to nothing: the earlier name stays
  EXPECT_EQ(map.lookup(7), "example.com");

  map.clone(7, 9);
  EXPECT_EQ(map.lookup(9), "example.com");
  map.clone(9, 9);
  EXPECT_EQ(map.lookup(9), "example.com");
  // Cloning from a nameless descriptor erases the target's name instead of leaving it, or 9 would
  // go on answering with the name it had before.
  map.clone(8, 9);  // 8 has no name
  EXPECT_EQ(map.lookup(9), std::nullopt);

  map.clear(7);
  EXPECT_EQ(map.lookup(7), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ObservedSniByFd, IgnoresNegativeDescriptors) {
  ObservedSniByFd map;
  map.observe(-1, "a");
  EXPECT_EQ(map.size(), 0u);
  map.observe(3, "a");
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
  ObservedHostnames map;
  const Endpoint resolved = endpoint(ipv4(10, 0, 0, 1), 0, kTransportUnknown);
  map.observe(resolved, "Host.Example.", kT0);
  EXPECT_EQ(map.lookup(-1, resolved), "host.example");
  map.observe(endpoint(ipv4(10, 0, 0, 2), 0), "later", kT0 + 3'600'000'000'000);
  EXPECT_EQ(map.lookup(-1, resolved), "host.example");
  EXPECT_EQ(map.size(), 2u);
}

TEST(ObservedHostnames, EvictsTheOldestAboveCapacity) {
  ObservedHostnames map;
  auto nth = [](uint32_t i) {
    return endpoint(ipv4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), 0);
  };
  // The bound is inclusive, so one name more than the capacity goes in; times rise with the index,
  // which makes entry 0 the one to evict.
  for (uint32_t i = 0; i <= kHostnameCapacity; ++i) map.observe(nth(i), std::to_string(i), kT0 + i);
  EXPECT_EQ(map.size(), kHostnameCapacity);
  EXPECT_EQ(map.lookup(-1, nth(0)), std::nullopt);
  EXPECT_EQ(map.lookup(-1, nth(1)), "1");
  EXPECT_EQ(map.lookup(-1, nth(kHostnameCapacity)), std::to_string(kHostnameCapacity));
}

TEST(ObservedHostnames, FallsBackToTheLatestObservationOfTheAddress) {
  ObservedHostnames map;
  const Address server = ipv4(10, 0, 0, 1);
  map.observe(endpoint(server, 0, kTransportUnknown), "first", kT0);
  map.observe(endpoint(server, 443, kTransportUnknown), "second", kT0 + 10);
  map.observe(endpoint(ipv4(10, 0, 0, 2), 0, kTransportUnknown), "other-address", kT0 + 30);
  map.observe(endpoint(server, 0, kTransportUnknown, kFamilyIpv6), "other-family", kT0 + 40);

  // Port 8080 has not been observed, so the address decides: "second" at +10 beats "first" at +0,
  // while the later names at +30 and +40 belong to another address and another family.
  const Endpoint call = endpoint(server, 8080, kTransportStream);
  EXPECT_EQ(map.lookup(-1, call), "second");
  EXPECT_EQ(map.lookup(-1, endpoint(ipv4(10, 0, 0, 3), 80)), std::nullopt);

  map.observe(call, "exact", kT0 + 5);  // the exact key wins even when older
  EXPECT_EQ(map.lookup(-1, call), "exact");
  map.observe(call, "exact-again", kT0 + 6);
  EXPECT_EQ(map.lookup(-1, call), "exact-again");
}

// A connected descriptor keeps the name its peer had when it connected, whatever the
// address is resolved for later; duplicates share it, and it goes with the descriptor.
TEST(ObservedHostnames, ADescriptorKeepsTheNameItConnectedWith) {
  ObservedHostnames map;
  const Endpoint peer = endpoint(ipv4(10, 0, 0, 1), 443, kTransportStream);
  // No name is known at this point, so the attach pins nothing and lookups of 5 still follow the
  // address.
  map.attach(5, peer);
  EXPECT_EQ(map.lookup(5, peer), std::nullopt) << "nothing known yet";
  map.observe(endpoint(peer.address, 0), "api.example", kT0);
  EXPECT_EQ(map.lookup(5, peer), "api.example") << "without a name of its own: the address's";
  // Attaching again pins api.example, so the rename below reaches descriptor 6 but not 5.
  map.attach(5, peer);
  map.observe(endpoint(peer.address, 0), "cdn.example", kT0 + 1);
  EXPECT_EQ(map.lookup(5, peer), "api.example");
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
  // Observing on a thread that has ended before the lookups shows that the names are not kept per
  // thread.
  std::thread([&] {
    observe_hostname_for_addr(reinterpret_cast<sockaddr*>(&in), sizeof in, " Resolved.Test.");
    // Eight bytes cannot hold a sockaddr_in, so this call must change nothing; if accepted,
    // short.test would replace the name just stored for the same address.
    observe_hostname_for_addr(reinterpret_cast<sockaddr*>(&in), 8, "short.test");
    observe_hostname_for_addr(nullptr, 0, "null.test");
  }).join();

  const Endpoint call = endpoint(ipv4(127, 0, 0, 254), 80, kTransportStream);
  EXPECT_EQ(lookup_observed_hostname(-1, call), "resolved.test");
  in.sin_port = htons(80);
  attach_hostname_for_fd(40, reinterpret_cast<sockaddr*>(&in), sizeof in);
  observe_hostname_for_addr(reinterpret_cast<sockaddr*>(&in), sizeof in, "renamed.test");
  EXPECT_EQ(lookup_observed_hostname(40, call), "resolved.test");
  process().descriptors().forget(40);
  EXPECT_EQ(lookup_observed_hostname(40, call), "renamed.test");
}

}  // namespace
}  // namespace quarvelix
