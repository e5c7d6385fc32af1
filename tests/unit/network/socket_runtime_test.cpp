/*
 * Checks how a descriptor or a caller's socket address becomes an endpoint of family, port,
 * transport and address bytes. Hand-built addresses exercise the conversion alone, and real
 * loopback sockets exercise the peer lookup and the fallback from an unusable address to the peer.
 * The PeerCache tests then change what a descriptor number refers to, so the order of lookups,
 * dup2, connect, close and the forget calls is the very thing under test. The last test reads the
 * non-blocking flag from the two ends of a pipe.
 */
#include "socket_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quarvelix {
namespace {

sockaddr_in v4(uint32_t host_order_address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host_order_address);
  return a;
}

// Flow info and scope id are non-zero so that bytes taken from the wrong offset would show in the
// compared address. The text must be a valid IPv6 literal, because inet_pton's result is not
// looked at.
sockaddr_in6 v6(const char* text, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_flowinfo = htonl(0x12345);
  a.sin6_scope_id = 7;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

std::array<uint8_t, 16> bytes_of(const in6_addr& a) {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), &a, 16);
  return out;
}

// A buffer holding `size` bytes of `addr` at an odd address, as a caller may pass it.
template <class Address>
std::vector<uint8_t> unaligned(const Address& addr) {
  // The vector's storage is aligned, so the one spare byte in front is what makes the address odd.
  // Callers pass data() + 1 with the size of the address, not of the buffer.
  std::vector<uint8_t> buf(sizeof addr + 1);
  std::memcpy(buf.data() + 1, &addr, sizeof addr);
  return buf;
}

TEST(EndpointForAddress, ConvertsIpAddressesOnly) {
  const auto in4 = v4(0x0A010203, 8080);
  // With descriptor -1 there is no socket whose type could be asked, hence the unknown transport
  // below.
  auto e = endpoint_for_addr_or_fd(-1, reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->family, kFamilyIpv4);
  EXPECT_EQ(e->port, 8080);
  EXPECT_EQ(e->transport, kTransportUnknown);
  // An IPv4 address fills the first four bytes; the other twelve are zero here, so the comparison
  // checks the padding too.
  const std::array<uint8_t, 16> expected4 = {10, 1, 2, 3};
  EXPECT_EQ(e->address, expected4);

  const auto in6 = v6("2001:db8::1", 443);
  const auto buf = unaligned(in6);
  e = endpoint_for_addr_or_fd(-1, reinterpret_cast<const sockaddr*>(buf.data() + 1), sizeof in6);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->family, kFamilyIpv6);
  EXPECT_EQ(e->port, 443);
  EXPECT_EQ(e->address, bytes_of(in6.sin6_addr));

  // An IPv4-mapped address is the IPv4 address it maps.
  const auto mapped = v6("::ffff:10.1.2.3", 443);
  e = endpoint_for_addr_or_fd(-1, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->family, kFamilyIpv4);
  EXPECT_EQ(e->port, 443);
  EXPECT_EQ(e->address, expected4);
}

TEST(EndpointForAddress, RejectsShortOrForeignAddresses) {
  const auto in4 = v4(0x7F000001, 1);
  const auto in6 = v6("::1", 1);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  struct Case {
    const char* what;
    const sockaddr* addr;
    socklen_t len;
  };
  // Descriptor -1 rules out a fallback to a peer, so each rejection is due to the address alone.
  // The null case has a plausible length, so the pointer itself must be tested; 24 bytes hold the
  // whole IPv6 address but not the scope id after it; one byte does not even cover the family
  // field.
  const Case cases[] = {
      {"null", nullptr, 16},
      {"IPv4 one byte short", reinterpret_cast<const sockaddr*>(&in4), sizeof in4 - 1},
      {"IPv6 of 24 bytes", reinterpret_cast<const sockaddr*>(&in6), 24},
      {"length shorter than the family", reinterpret_cast<const sockaddr*>(&in4), 1},
      {"Unix domain", reinterpret_cast<const sockaddr*>(&un), sizeof un},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(endpoint_for_addr_or_fd(-1, k.addr, k.len), std::nullopt);
  }
}

TEST(EndpointForAddress, NegativeDescriptorLeavesErrnoAlone) {
  // An arbitrary marker: a system call made on -1 would replace it with EBADF.
  errno = 1234;
  EXPECT_EQ(endpoint_for_addr_or_fd(-1, nullptr, 0), std::nullopt);
  EXPECT_EQ(endpoint_for_fd(-1), std::nullopt);
  EXPECT_EQ(errno, 1234);
}

// A loopback peer of the given type, connected to a bound socket.
struct Pair {
  // -1 means not opened, so a pair whose setup stopped halfway is still destroyed correctly.
  int server = -1;
  int client = -1;
  sockaddr_in server_addr{};
  // The pair owns both descriptors; a copy would close them a second time, which is why it is
  // passed by reference.
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// ASSERT macros need a void function and return from this one only: after a failure the calling
// test is marked failed but carries on.
void connect_pair(Pair& p, int type) {
  p.server = socket(AF_INET, type, 0);
  ASSERT_GE(p.server, 0);
  // Port 0 lets the kernel choose a free port; getsockname then writes it back into server_addr,
  // which connect and the tests' expectations use.
  p.server_addr = v4(INADDR_LOOPBACK, 0);
  ASSERT_EQ(bind(p.server, reinterpret_cast<sockaddr*>(&p.server_addr), sizeof p.server_addr), 0);
  socklen_t len = sizeof p.server_addr;
  ASSERT_EQ(getsockname(p.server, reinterpret_cast<sockaddr*>(&p.server_addr), &len), 0);
  // No accept is needed: the kernel completes a loopback connect from the listen backlog. For a
  // datagram socket, connect just records the peer.
  if (type == SOCK_STREAM) {
    ASSERT_EQ(listen(p.server, 1), 0);
  }
  p.client = socket(AF_INET, type, 0);
  ASSERT_GE(p.client, 0);
  ASSERT_EQ(connect(p.client, reinterpret_cast<sockaddr*>(&p.server_addr), sizeof p.server_addr),
            0);
}

TEST(EndpointForFd, ReadsThePeerAndTheSocketType) {
  struct Case {
    int type;
    uint64_t transport;
  };
  for (const Case k : {Case{SOCK_STREAM, kTransportStream}, Case{SOCK_DGRAM, kTransportDatagram}}) {
    SCOPED_TRACE(k.type);
    Pair p;
    connect_pair(p, k.type);
    const auto e = endpoint_for_fd(p.client);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->family, kFamilyIpv4);
    EXPECT_EQ(e->transport, k.transport);
    EXPECT_EQ(e->port, ntohs(p.server_addr.sin_port));
    const std::array<uint8_t, 16> loopback = {127, 0, 0, 1};
    EXPECT_EQ(e->address, loopback);
  }
}

TEST(EndpointForFd, NothingWithoutAnIpPeer) {
  const int unconnected = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(unconnected, 0);
  EXPECT_EQ(endpoint_for_fd(unconnected), std::nullopt);
  close(unconnected);

  // Unlike the socket above, these two are connected, but their peer has no IP address.
  int unix_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  EXPECT_EQ(endpoint_for_fd(unix_pair[0]), std::nullopt);
  close(unix_pair[0]);
  close(unix_pair[1]);
}

TEST(EndpointForAddrOrFd, PrefersTheArgumentAndFallsBackToThePeer) {
  Pair p;
  connect_pair(p, SOCK_DGRAM);
  const uint16_t peer_port = ntohs(p.server_addr.sin_port);

  // Address and port both differ from the real peer's, so the port tells which source was used,
  // while the transport can only come from the descriptor.
  const auto other = v4(0x7F000002, 9999);
  auto e =
      endpoint_for_addr_or_fd(p.client, reinterpret_cast<const sockaddr*>(&other), sizeof other);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 9999);
  EXPECT_EQ(e->transport, kTransportDatagram);

  const auto short6 = v6("::1", 7777);  // 24 bytes is too short to use
  e = endpoint_for_addr_or_fd(p.client, reinterpret_cast<const sockaddr*>(&short6), 24);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->family, kFamilyIpv4);
  EXPECT_EQ(e->port, peer_port);
  EXPECT_EQ(e->transport, kTransportDatagram);

  e = endpoint_for_addr_or_fd(p.client, nullptr, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, peer_port);

  // Neither source is usable: no address is given and the socket has no peer.
  const int unconnected = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(endpoint_for_addr_or_fd(unconnected, nullptr, 0), std::nullopt);
  close(unconnected);
}


// The cache answers as the kernel did when it learnt the facts, until told to forget:
// a number taken over by another file is noticed only through forget.
TEST(PeerCache, RemembersUntilForgotten) {
  PeerCache cache;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // This number is pointed at other files with dup2 below; the read end stays open so that a pipe
  // can be put back on it later.
  const int fd = pipe_fds[1];
  EXPECT_EQ(cache.kind_of(fd), DescriptorKind::NotSocket);
  EXPECT_EQ(cache.endpoint_for_fd(fd), std::nullopt);

  Pair p;
  connect_pair(p, SOCK_STREAM);
  ASSERT_EQ(dup2(p.client, fd), fd);  // the number now names a connected socket
  EXPECT_EQ(cache.kind_of(fd), DescriptorKind::NotSocket) << "stale until forgotten";
  cache.forget(fd, LifeEnd::Closed);
  EXPECT_EQ(cache.kind_of(fd), DescriptorKind::Stream);
  const auto e = cache.endpoint_for_fd(fd);
  ASSERT_TRUE(e);
  EXPECT_EQ(e, endpoint_for_fd(p.client));

  // A range forget reaches it too; numbers never looked at are skipped.
  ASSERT_EQ(dup2(pipe_fds[0], fd), fd);
  cache.forget_range(0, ~0u);
  EXPECT_EQ(cache.kind_of(fd), DescriptorKind::NotSocket);
  // These three calls only have to return: a range above the number, a negative number and a large
  // one.
  cache.forget_range(fd + 1, fd + 100'000);
  cache.forget(-1, LifeEnd::Closed);
  cache.forget(131072, LifeEnd::Closed);
  close(pipe_fds[0]);
  close(fd);
}

TEST(PeerCache, LearnsPeersAsSocketsGetThem) {
  PeerCache cache;
  // As the close hook does: numbers are reused below.
  auto close_fd = [&cache](int fd) {
    // Without this, a later socket given the same number would be answered with what was learnt
    // about this one.
    cache.forget(fd, LifeEnd::Closed);
    close(fd);
  };
  // An unconnected datagram socket has no peer until connect, which forgets the peer.
  Pair udp;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Asking before the connect makes the cache remember that there is no peer, which the stale
  // answer below relies on.
  EXPECT_EQ(cache.endpoint_for_fd(fd), std::nullopt);
  EXPECT_EQ(cache.kind_of(fd), DescriptorKind::Datagram);
  connect_pair(udp, SOCK_DGRAM);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&udp.server_addr), sizeof udp.server_addr), 0);
  EXPECT_EQ(cache.endpoint_for_fd(fd), std::nullopt) << "no peer until connect is reported";
  cache.forget_peer(fd);
  ASSERT_TRUE(cache.endpoint_for_fd(fd));
  EXPECT_EQ(cache.endpoint_for_fd(fd)->transport, kTransportDatagram);

  // The address argument wins; the transport comes from what is remembered.
  const auto other = v4(0x7F000002, 9999);
  const auto e = cache.endpoint_for_addr_or_fd(fd, reinterpret_cast<const sockaddr*>(&other),
                                               sizeof other);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 9999);
  EXPECT_EQ(e->transport, kTransportDatagram);
  close_fd(fd);

  // A stream socket that is not connected yet is asked again on the next call.
  Pair tcp;
  connect_pair(tcp, SOCK_STREAM);
  const int late = socket(AF_INET, SOCK_STREAM, 0);
  // In contrast to the datagram case, a missing stream peer is not kept, so no forget_peer is
  // needed after the connect.
  EXPECT_EQ(cache.endpoint_for_fd(late), std::nullopt);
  ASSERT_EQ(connect(late, reinterpret_cast<sockaddr*>(&tcp.server_addr), sizeof tcp.server_addr), 0);
  EXPECT_TRUE(cache.endpoint_for_fd(late));
  close_fd(late);

  // Unix sockets and closed numbers give no endpoint; a closed number is not remembered.
  int unix_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  EXPECT_EQ(cache.endpoint_for_fd(unix_pair[0]), std::nullopt);
  EXPECT_EQ(cache.kind_of(unix_pair[0]), DescriptorKind::Stream);
  close_fd(unix_pair[0]);
  close_fd(unix_pair[1]);
  // Nothing was opened since the close, so the number is still unused; it reads as OtherSocket,
  // not as the NotSocket a pipe gives.
  EXPECT_EQ(cache.kind_of(unix_pair[1]), DescriptorKind::OtherSocket);
  EXPECT_EQ(cache.endpoint_for_fd(-1), std::nullopt);
}

TEST(NonblockingFlag, ReadFromTheDescriptorLeavingErrnoAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Adds the flag to those already set. Each pipe end has its own status flags, so the read end
  // stays blocking.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  EXPECT_FALSE(is_nonblocking_fd(fds[0]));
  EXPECT_TRUE(is_nonblocking_fd(fds[1]));
  errno = 4242;
  // A descriptor that cannot be queried counts as blocking.
  EXPECT_FALSE(is_nonblocking_fd(-1));
  EXPECT_EQ(errno, 4242) << "fcntl's EBADF leaked";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace quarvelix
