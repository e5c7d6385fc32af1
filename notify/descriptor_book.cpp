// The descriptor records.
#include "descriptor_book.h"

#include <netinet/in.h>

#include <cstring>
#include <iterator>

namespace quarvelix::notify {

// Translates between socket addresses and peers, and keeps a hash map of records under one number
// built from process and descriptor. Adding to the book first drops whatever record held that
// place. Each removal goes through release, which reports the connection key to the callback and
// then queues it for the next add. A pointer or reference handed out stays good until its record
// is erased.
std::optional<Peer> peer_of(const sockaddr_storage& address, socklen_t length) {
  Peer peer;
  if (address.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(peer.address.data(), &v4.sin_addr, 4);
    peer.port = ntohs(v4.sin_port);
    return peer;
  }
  if (address.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    peer.port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::memcpy(peer.address.data(), v6.sin6_addr.s6_addr + 12, 4);
      return peer;
    }
    std::memcpy(peer.address.data(), v6.sin6_addr.s6_addr, 16);
    peer.ipv6 = true;
    return peer;
  }
  return std::nullopt;
}

sockaddr_storage address_of(const Peer& peer, socklen_t& length) {
  sockaddr_storage address{};
  if (peer.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(peer.port);
    std::memcpy(v6.sin6_addr.s6_addr, peer.address.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(peer.port);
    std::memcpy(&v4.sin_addr, peer.address.data(), 4);
    length = sizeof(sockaddr_in);
  }
  return address;
}

DescriptorRecord* DescriptorBook::find(pid_t process, int fd) {
  const auto found = records_.find(key(process, fd));
  return found == records_.end() ? nullptr : &found->second;
}

DescriptorRecord& DescriptorBook::add(pid_t process, int fd, SocketKind kind) {
  // Without this, the lookup below could return the old record, held bytes and all, and
  // overwriting its key would leave that key neither reported nor reusable.
  forget(process, fd);
  DescriptorRecord& record = records_[key(process, fd)];
  if (!free_keys_.empty()) {
    record.connection = free_keys_.back();
    free_keys_.pop_back();
  } else {
    record.connection = next_key_++;
  }
  record.kind = kind;
  return record;
}

void DescriptorBook::release(DescriptorRecord& record) {
  // The callback runs before the key is queued, so the old state is dropped before a new record
  // can take the same key. The caller still has to erase the record.
  forgotten_(record.connection);
  free_keys_.push_back(record.connection);
}

void DescriptorBook::forget(pid_t process, int fd) {
  const auto found = records_.find(key(process, fd));
  if (found == records_.end()) return;
  release(found->second);
  records_.erase(found);
}

void DescriptorBook::forget_range(pid_t process, unsigned first, unsigned last) {
  for (auto it = records_.begin(); it != records_.end();) {
    // The map key holds the process in its upper 32 bits and the descriptor in its lower 32. Both
    // bounds are inclusive.
    const auto fd = static_cast<unsigned>(it->first & 0xFFFFFFFFu);
    if ((it->first >> 32) == static_cast<uint32_t>(process) && fd >= first && fd <= last) {
      release(it->second);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

void DescriptorBook::forget_process(pid_t process) { forget_range(process, 0, ~0u); }

}  // namespace quarvelix::notify
