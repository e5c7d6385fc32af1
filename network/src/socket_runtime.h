// What the core learns about a call's peer and the clock it measures time with.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

#include <quarvelix/quarvelix.h>

namespace quarvelix {

// An endpoint's family and transport take the values of a target rule's family and
// protocol fields, so the two compare directly.
inline constexpr uint64_t kFamilyIpv4 = QUARVELIX_FAMILY_IPV4;
inline constexpr uint64_t kFamilyIpv6 = QUARVELIX_FAMILY_IPV6;

inline constexpr uint64_t kTransportUnknown = 0;  // neither: only a rule for any protocol fits
inline constexpr uint64_t kTransportStream = QUARVELIX_PROTOCOL_STREAM;
inline constexpr uint64_t kTransportDatagram = QUARVELIX_PROTOCOL_DATAGRAM;

// The remote end of a call. Only IPv4 and IPv6 peers make one; an IPv4-mapped IPv6
// address stays IPv6, and flow label and scope id are not kept.
struct Endpoint {
  // IPv6: the 16 address bytes; IPv4: the 4 bytes in network order, then 12 zeros.
  std::array<uint8_t, 16> address{};
  uint64_t family = 0;     // kFamilyIpv4 or kFamilyIpv6
  uint64_t transport = 0;  // kTransport*, from the socket's type
  uint16_t port = 0;       // host byte order

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The connected peer of socket fd, or nothing (not connected, not a socket, not IP).
std::optional<Endpoint> endpoint_for_fd(int fd);

// The endpoint of a call that names its peer: the address argument when it is a usable
// IPv4 or IPv6 address, else the socket's connected peer. The transport always comes
// from fd's socket type (kTransportUnknown for a negative fd).
std::optional<Endpoint> endpoint_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len);

// CLOCK_MONOTONIC as nanoseconds (seconds x 10^9 + nanoseconds, saturating); 0 when the
// clock cannot be read.
uint64_t monotonic_now_ns();

}  // namespace quarvelix
