// Endpoints of calls and the monotonic clock.
#include "socket_runtime.h"

#include <netinet/in.h>
#include <time.h>

#include <cstring>

namespace quarvelix {
namespace {

uint64_t transport_of(int fd) {
  // No descriptor, no socket type: skipping the call also keeps errno untouched.
  if (fd < 0) return kTransportUnknown;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || len != sizeof type) {
    return kTransportUnknown;
  }
  if (type == SOCK_STREAM) return kTransportStream;
  if (type == SOCK_DGRAM) return kTransportDatagram;
  return kTransportUnknown;
}

// The caller's buffer may be unaligned and only `len` bytes long, so every field is
// copied out after the length check for its family.
std::optional<Endpoint> endpoint_from_address(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, addr, sizeof family);
  Endpoint endpoint;
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
    endpoint.family = kFamilyIpv6;
    endpoint.port = ntohs(in6.sin6_port);
    return endpoint;
  }
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in4;
    std::memcpy(&in4, addr, sizeof in4);
    std::memcpy(endpoint.address.data(), &in4.sin_addr, 4);
    endpoint.family = kFamilyIpv4;
    endpoint.port = ntohs(in4.sin_port);
    return endpoint;
  }
  return std::nullopt;
}

std::optional<Endpoint> peer_address(int fd) {
  if (fd < 0) return std::nullopt;
  sockaddr_storage peer;
  static_assert(sizeof peer == 128);
  std::memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  return endpoint_from_address(reinterpret_cast<const sockaddr*>(&peer), len);
}

}  // namespace

std::optional<Endpoint> endpoint_for_fd(int fd) {
  auto endpoint = peer_address(fd);
  if (endpoint) endpoint->transport = transport_of(fd);
  return endpoint;
}

std::optional<Endpoint> endpoint_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len) {
  const uint64_t transport = transport_of(fd);
  auto endpoint = endpoint_from_address(addr, len);
  if (!endpoint) endpoint = peer_address(fd);
  if (endpoint) endpoint->transport = transport;
  return endpoint;
}

uint64_t monotonic_now_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  if (ts.tv_sec < 0) return UINT64_MAX;
  const auto seconds = static_cast<uint64_t>(ts.tv_sec);
  const auto nanos = static_cast<uint64_t>(ts.tv_nsec);
  if (seconds > (UINT64_MAX - nanos) / 1'000'000'000ull) return UINT64_MAX;
  return seconds * 1'000'000'000ull + nanos;
}

}  // namespace quarvelix
