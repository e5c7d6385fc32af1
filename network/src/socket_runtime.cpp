// Endpoints of calls and what a descriptor is.
#include "socket_runtime.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "base/errno_keeper.h"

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
    endpoint.port = ntohs(in6.sin6_port);
    // A dual-stack socket sees an IPv4 peer as ::ffff:a.b.c.d: it is that IPv4 peer.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      std::memcpy(endpoint.address.data(), &in6.sin6_addr.s6_addr[12], 4);
      endpoint.family = kFamilyIpv4;
      return endpoint;
    }
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
    endpoint.family = kFamilyIpv6;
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

bool is_nonblocking_fd(int fd) noexcept {
  ErrnoKeeper keep_errno;
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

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

namespace {
constinit std::atomic<uint32_t> MATCH_INPUTS_GENERATION{0};
}  // namespace

uint32_t match_inputs_generation() { return MATCH_INPUTS_GENERATION.load(std::memory_order_acquire); }

void match_inputs_changed() { MATCH_INPUTS_GENERATION.fetch_add(1, std::memory_order_acq_rel); }

// ---- PeerCache ----

namespace {

// The socket's peer as far as it is known.
enum class PeerState : uint8_t {
  NotYet = 0,  // not connected when last asked: ask again next time
  None = 1,    // no IPv4/IPv6 peer, and none will come without a connect
  Ip = 2,
};

// Packing of Entry::info: bit 0 known, bits 1..3 kind, bits 4..5 peer state, bits 6..7
// family, bits 16..31 port.
constexpr uint32_t kKnown = 1;

}  // namespace

struct PeerCache::Facts {
  bool known = false;
  DescriptorKind kind = DescriptorKind::OtherSocket;
  PeerState peer = PeerState::NotYet;
  Endpoint endpoint;  // family, address and port when peer is Ip

  uint32_t pack() const {
    if (!known) return 0;
    return kKnown | static_cast<uint32_t>(kind) << 1 | static_cast<uint32_t>(peer) << 4 |
           static_cast<uint32_t>(endpoint.family) << 6 | uint32_t{endpoint.port} << 16;
  }
  static Facts unpack(uint32_t info) {
    Facts f;
    f.known = (info & kKnown) != 0;
    f.kind = static_cast<DescriptorKind>((info >> 1) & 7);
    f.peer = static_cast<PeerState>((info >> 4) & 3);
    f.endpoint.family = (info >> 6) & 3;
    f.endpoint.port = static_cast<uint16_t>(info >> 16);
    return f;
  }
  uint64_t transport() const {
    if (kind == DescriptorKind::Stream) return kTransportStream;
    if (kind == DescriptorKind::Datagram) return kTransportDatagram;
    return kTransportUnknown;
  }
};

PeerCache::Facts PeerCache::facts(int fd) {
  Entry* e = entries_.find(fd, true);
  uint32_t version = 0;
  Facts f;
  if (e != nullptr) {
    version = e->version.load(std::memory_order_acquire);
    const uint32_t info = e->info.load(std::memory_order_relaxed);
    // Only an IP peer has address words to read: most calls on files and pipes stop at
    // the one word.
    const bool ip = Facts::unpack(info).peer == PeerState::Ip;
    uint32_t words[4] = {};
    if (ip) {
      for (int i = 0; i < 4; ++i) words[i] = e->address[i].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((version & 1) == 0 && e->version.load(std::memory_order_relaxed) == version) {
      f = Facts::unpack(info);
      if (ip) std::memcpy(f.endpoint.address.data(), words, sizeof words);
    } else {
      e = nullptr;  // a writer is busy: ask the kernel, remember nothing
    }
  }
  const bool complete = f.known && f.peer != PeerState::NotYet;
  if (complete) return f;
  const uint32_t before = f.pack();
  if (!learn(fd, f) || e == nullptr || f.pack() == before) return f;
  // Stored only if nothing changed the entry meanwhile: a forget that came in while the
  // kernel was asked wins over what was learnt before it.
  if (!e->version.compare_exchange_strong(version, version + 1, std::memory_order_relaxed)) {
    return f;
  }
  std::atomic_thread_fence(std::memory_order_release);
  uint32_t words[4];
  std::memcpy(words, f.endpoint.address.data(), sizeof words);
  for (int i = 0; i < 4; ++i) e->address[i].store(words[i], std::memory_order_relaxed);
  e->info.store(f.pack(), std::memory_order_relaxed);
  e->version.store(version + 2, std::memory_order_release);
  return f;
}

bool PeerCache::learn(int fd, Facts& f) {
  if (!f.known) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      if (errno != ENOTSOCK) return false;
      f.known = true;
      f.kind = DescriptorKind::NotSocket;
      f.peer = PeerState::None;
      return true;
    }
    f.known = true;
    f.kind = len != sizeof type        ? DescriptorKind::OtherSocket
             : type == SOCK_STREAM ? DescriptorKind::Stream
             : type == SOCK_DGRAM  ? DescriptorKind::Datagram
                                   : DescriptorKind::OtherSocket;
  }
  sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    if (errno == EBADF) return false;
    // A datagram socket only gets a peer through connect, which forgets this; a stream
    // socket may still be connecting.
    if (f.kind == DescriptorKind::Datagram) f.peer = PeerState::None;
    return true;
  }
  const auto endpoint = endpoint_from_address(reinterpret_cast<const sockaddr*>(&peer), len);
  if (!endpoint) {
    f.peer = PeerState::None;
    return true;
  }
  f.peer = PeerState::Ip;
  f.endpoint.address = endpoint->address;
  f.endpoint.family = endpoint->family;
  f.endpoint.port = endpoint->port;
  return true;
}

std::optional<Endpoint> PeerCache::endpoint_for_fd(int fd) {
  if (fd < 0) return std::nullopt;
  // Files, pipes and sockets without an IP peer, the common case of a call that rules
  // leave alone, are answered from one word.
  if (const Entry* e = entries_.find(fd, false)) {
    const uint32_t version = e->version.load(std::memory_order_acquire);
    const uint32_t info = e->info.load(std::memory_order_acquire);
    if ((info & kKnown) != 0 && Facts::unpack(info).peer == PeerState::None &&
        e->version.load(std::memory_order_relaxed) == version && (version & 1) == 0) {
      return std::nullopt;
    }
  }
  const Facts f = facts(fd);
  if (f.peer != PeerState::Ip) return std::nullopt;
  Endpoint endpoint = f.endpoint;
  endpoint.transport = f.transport();
  return endpoint;
}

std::optional<Endpoint> PeerCache::endpoint_for_addr_or_fd(int fd, const sockaddr* addr,
                                                           socklen_t len) {
  auto endpoint = endpoint_from_address(addr, len);
  if (!endpoint) return endpoint_for_fd(fd);
  if (fd >= 0) endpoint->transport = facts(fd).transport();
  return endpoint;
}

DescriptorKind PeerCache::kind_of(int fd) {
  if (fd < 0) return DescriptorKind::OtherSocket;
  const Facts f = facts(fd);
  return f.known ? f.kind : DescriptorKind::OtherSocket;
}

namespace {

// Runs change(entry) as the entry's one writer, waiting out another writer (whose
// update never makes a call).
template <typename Change>
void rewrite(std::atomic<uint32_t>& version, Change change) {
  uint32_t v = version.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & 1) == 0 &&
        version.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
      break;
    }
    v = version.load(std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);
  change();
  version.store(v + 2, std::memory_order_release);
}

}  // namespace

void PeerCache::forget(int fd, LifeEnd) noexcept {
  match_inputs_changed();
  Entry* e = entries_.find(fd, false);
  if (e == nullptr) return;
  // Even an entry that holds nothing gets a new version, so a lookup that is asking the
  // kernel about the old file right now does not store its answer.
  rewrite(e->version, [e] { e->info.store(0, std::memory_order_relaxed); });
}

void PeerCache::forget_range(unsigned first, unsigned last) noexcept {
  match_inputs_changed();
  entries_.for_each(first, last, [](int, Entry& e) {
    rewrite(e.version, [&e] { e.info.store(0, std::memory_order_relaxed); });
  });
}

void PeerCache::forget_peer(int fd) {
  match_inputs_changed();
  Entry* e = entries_.find(fd, false);
  if (e == nullptr) return;
  rewrite(e->version, [e] {
    Facts f = Facts::unpack(e->info.load(std::memory_order_relaxed));
    if (!f.known) return;
    f.peer = f.kind == DescriptorKind::NotSocket ? PeerState::None : PeerState::NotYet;
    f.endpoint = Endpoint{};
    e->info.store(f.pack(), std::memory_order_relaxed);
  });
}

}  // namespace quarvelix
