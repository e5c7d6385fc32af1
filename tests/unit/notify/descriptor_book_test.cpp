// The supervisor's descriptor records: each number's life, by process, and the connection
// keys the core keeps its state under.
#include "descriptor_book.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <set>
#include <vector>

namespace quarvelix::notify {
namespace {

// Drives a DescriptorBook through adds, lookups and removals, and checks the conversions between
// socket addresses and Peer. The book reports a connection key it lets go through its callback,
// which the fixture appends to `forgotten`, so a test sees both which keys were released and in
// what order. The peer test needs no book and stands outside the fixture.
class DescriptorBookTest : public ::testing::Test {
 protected:
  // Declared before the book, so it is built first and destroyed last: the book's callback pushes
  // into it.
  std::vector<int32_t> forgotten;
  DescriptorBook book{[this](int32_t connection) { forgotten.push_back(connection); }};
};

TEST_F(DescriptorBookTest, EachWayOfEndingForgetsOnlyItsDescriptors) {
  const int32_t a3 = book.add(100, 3, SocketKind::Stream).connection;
  const int32_t a4 = book.add(100, 4, SocketKind::Datagram).connection;
  const int32_t a9 = book.add(100, 9, SocketKind::NotSocket).connection;
  const int32_t b3 = book.add(200, 3, SocketKind::Stream).connection;
  EXPECT_EQ((std::set<int32_t>{a3, a4, a9, b3}).size(), 4u);  // keys are unique among the live

  book.forget(100, 3);
  EXPECT_EQ(forgotten, std::vector<int32_t>{a3});
  EXPECT_EQ(book.find(100, 3), nullptr);
  ASSERT_NE(book.find(200, 3), nullptr);  // another process's 3

  // Of process 100 only 4 lies within the range; 9 must stay, or forget_process below would have
  // nothing left to release.
  book.forget_range(100, 4, 8);
  EXPECT_EQ(forgotten, (std::vector<int32_t>{a3, a4}));
  EXPECT_NE(book.find(100, 9), nullptr);

  book.forget_process(100);
  EXPECT_EQ(forgotten, (std::vector<int32_t>{a3, a4, a9}));
  EXPECT_EQ(book.size(), 1u);

  book.forget(100, 3);  // not there: nothing happens
  EXPECT_EQ(forgotten.size(), 3u);
}

TEST_F(DescriptorBookTest, ANumberLookedUpAgainStartsAfreshUnderAReusedKey) {
  DescriptorRecord& first = book.add(100, 5, SocketKind::Stream);
  first.server_name = "api.example.test";
  // Copied now, because the second add ends the record `first` refers to.
  const int32_t key = first.connection;
  // A number looked up anew (its close went unseen) forgets what it was first.
  DescriptorRecord& again = book.add(100, 5, SocketKind::Datagram);
  EXPECT_EQ(forgotten, std::vector<int32_t>{key});
  EXPECT_EQ(again.connection, key);  // given back, and taken first
  EXPECT_EQ(again.kind, SocketKind::Datagram);
  EXPECT_FALSE(again.server_name);
}

TEST(PeerOf, TakesIpAddressesAndAMappedIpv4AsIpv4) {
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8080);
  inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr);
  std::optional<Peer> peer = peer_of(address, sizeof(sockaddr_in));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->ipv6);
  EXPECT_EQ(peer->port, 8080);
  EXPECT_EQ(peer->address[3], 2);
  // One byte less than the family's structure is refused, though the storage behind it is large
  // enough.
  EXPECT_FALSE(peer_of(address, sizeof(sockaddr_in) - 1));  // too short to read

  socklen_t length = 0;
  const sockaddr_storage back = address_of(*peer, length);
  // address_of sets `length`, which peer_of then needs to read the same Peer back.
  EXPECT_EQ(peer_of(back, length), peer);

  sockaddr_storage mapped{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(mapped);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(8080);
  inet_pton(AF_INET6, "::ffff:127.0.0.2", &v6.sin6_addr);
  EXPECT_EQ(peer_of(mapped, sizeof(sockaddr_in6)), peer);

  // Only the address changes; family and port stay from above. ::1 is not a mapped address, so it
  // remains IPv6.
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  const std::optional<Peer> loopback6 = peer_of(mapped, sizeof(sockaddr_in6));
  ASSERT_TRUE(loopback6);
  EXPECT_TRUE(loopback6->ipv6);
  EXPECT_EQ(loopback6->address[15], 1);

  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_FALSE(peer_of(local, sizeof(sockaddr_un)));
}

}  // namespace
}  // namespace quarvelix::notify
