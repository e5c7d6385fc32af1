// What the core learns about a call's peer and its descriptor.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include <quarvelix/quarvelix.h>

#include "base/descriptor_slots.h"
#include "descriptor_table.h"

namespace quarvelix {

// An endpoint's family and transport take the values of a target rule's family and
// protocol fields, so the two compare directly.
inline constexpr uint64_t kFamilyIpv4 = QUARVELIX_FAMILY_IPV4;
inline constexpr uint64_t kFamilyIpv6 = QUARVELIX_FAMILY_IPV6;

inline constexpr uint64_t kTransportUnknown = 0;  // neither: only a rule for any protocol fits
inline constexpr uint64_t kTransportStream = QUARVELIX_PROTOCOL_STREAM;
inline constexpr uint64_t kTransportDatagram = QUARVELIX_PROTOCOL_DATAGRAM;

// The remote end of a call. Only IPv4 and IPv6 peers make one; an IPv4-mapped IPv6
// address (::ffff:a.b.c.d, a dual-stack socket's IPv4 peer) is that IPv4 address, and flow
// label and scope id are not kept.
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

// fcntl(fd, F_GETFL) succeeded and has O_NONBLOCK. Leaves errno alone.
bool is_nonblocking_fd(int fd) noexcept;

// What a descriptor is, as far as the stream hooks care.
enum class DescriptorKind : uint8_t {
  NotSocket,    // a file, pipe, terminal: a byte stream
  Stream,       // SOCK_STREAM
  Datagram,     // SOCK_DGRAM
  OtherSocket,  // raw, sequenced packets, or a type that could not be read
};

// What the library remembers about descriptors between calls, so that a call does not
// pay getsockopt and getpeername each time: whether the descriptor is a socket, its
// type, and its IPv4/IPv6 peer once it has one. The facts stay true while the number
// names the same open file; every way the number can change meaning must forget it
// (close, dup2/dup3 onto it, a new socket or accepted connection on it, connect, fclose,
// close_range). Lock-free; descriptors 0..131,071 are remembered, others are asked
// every time.
// Moves on whenever something a target rule is matched on may have changed for some
// descriptor (its peer, the names observed for it or its address): a match remembered
// under an older value is made again. Read before the inputs of a match.
uint32_t match_inputs_generation();
void match_inputs_changed();

class PeerCache final : public DescriptorState {
 public:

  PeerCache() = default;
  PeerCache(const PeerCache&) = delete;
  PeerCache& operator=(const PeerCache&) = delete;

  // endpoint_for_fd and endpoint_for_addr_or_fd, from what is remembered when possible.
  std::optional<Endpoint> endpoint_for_fd(int fd);
  std::optional<Endpoint> endpoint_for_addr_or_fd(int fd, const sockaddr* addr, socklen_t len);
  DescriptorKind kind_of(int fd);

  // A part of the descriptor table: the number may name another file from now on, however
  // its life ended; a clone is asked anew.
  void forget(int fd, LifeEnd how) noexcept override;
  // Every remembered descriptor in first..last (inclusive).
  void forget_range(unsigned first, unsigned last) noexcept override;
  // The socket stays, its peer may change (connect).
  void forget_peer(int fd);

 private:
  struct Entry {
    std::atomic<uint32_t> version{0};  // odd while a writer changes the entry
    std::atomic<uint32_t> info{0};     // 0: nothing known
    std::atomic<uint32_t> address[4] = {};
  };
  struct Facts;

  Facts facts(int fd);
  // Fills in what is not known yet. False when nothing may be remembered (the
  // descriptor is not open, or a call failed for another reason).
  static bool learn(int fd, Facts& f);

  DescriptorSlots<Entry> entries_;
};

// PEER_BY_FD, the process's (Process::peer_cache), for the core's modules below the
// process object: created on first use, never destroyed; a new one in the child of a fork.
PeerCache& peer_cache();

}  // namespace quarvelix
