// What the supervisor knows of each program descriptor, by process and number: what it is,
// its peer, the server name its ClientHello named, the key under which the core keeps its
// state, and received bytes waiting for its next receive. One record per descriptor; a
// number's life changes only through forget, forget_range and forget_process.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarvelix::notify {

enum class SocketKind : uint8_t { NotSocket, Stream, Datagram, Other };

// An IPv4 or IPv6 peer. An IPv4-mapped IPv6 address is that IPv4 address, as the preloaded
// library takes it.
struct Peer {
  std::array<uint8_t, 16> address{};  // IPv4: 4 bytes in network order, then zeros
  bool ipv6 = false;
  uint16_t port = 0;  // host order

  friend bool operator==(const Peer&, const Peer&) = default;
};

// The peer a socket address names; nothing for another family or a short address.
std::optional<Peer> peer_of(const sockaddr_storage& address, socklen_t length);

// The socket address of a peer.
sockaddr_storage address_of(const Peer& peer, socklen_t& length);

// Bytes a receive hands out before anything else of the socket's: received by the
// supervisor for a call that was interrupted before it could be answered, or an answer the
// supervisor made (a DNS reply). `source` is a datagram's sender.
struct HeldBytes {
  std::vector<uint8_t> bytes;
  sockaddr_storage source{};
  socklen_t source_length = 0;
};

struct DescriptorRecord {
  int32_t connection = -1;  // the core's key: unique among live records
  SocketKind kind = SocketKind::NotSocket;
  std::optional<Peer> peer;    // the connected peer, once known
  bool hello_checked = false;  // a stream's first send was looked at for a ClientHello
  std::optional<std::string> server_name;
  std::deque<HeldBytes> held;
};

class DescriptorBook {
 public:
  // `forgotten` hears of every connection key whose record goes, so that the core's state
  // for it goes too; the key may be given out again afterwards.
  explicit DescriptorBook(std::function<void(int32_t connection)> forgotten)
      : forgotten_(std::move(forgotten)) {}

  DescriptorRecord* find(pid_t process, int fd);
  // A new record for a descriptor just looked up, with a connection key of its own.
  DescriptorRecord& add(pid_t process, int fd, SocketKind kind);

  void forget(pid_t process, int fd);
  void forget_range(pid_t process, unsigned first, unsigned last);
  // Every descriptor of the process (it executed another program, or ended).
  void forget_process(pid_t process);
  size_t size() const { return records_.size(); }

 private:
  static uint64_t key(pid_t process, int fd) {
    return uint64_t{static_cast<uint32_t>(process)} << 32 | static_cast<uint32_t>(fd);
  }
  void release(DescriptorRecord& record);

  std::function<void(int32_t)> forgotten_;
  std::unordered_map<uint64_t, DescriptorRecord> records_;
  // Keys given back, reused first so that they stay small (the core keeps the first
  // 131,072 without a lock).
  std::vector<int32_t> free_keys_;
  int32_t next_key_ = 0;
};

}  // namespace quarvelix::notify
