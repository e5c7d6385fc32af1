// The names the library learns for calls: TLS server names by descriptor, and host names
// from the process's lookups, by address and by descriptor. Target rules that name hosts
// or servers are matched against them.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "descriptor_table.h"
#include "socket_runtime.h"

namespace quarvelix {

// What both kinds of observed names keep per descriptor: a name that lives until its
// descriptor is closed or replaced, and that a clone of the descriptor gets a copy of.
class NamesByDescriptor : public DescriptorState {
 public:
  NamesByDescriptor(const NamesByDescriptor&) = delete;
  NamesByDescriptor& operator=(const NamesByDescriptor&) = delete;

  // fd's own name goes.
  void clear(int fd);
  // A part of the descriptor table: the descriptor's own name goes, however its life
  // ended.
  void forget(int fd, LifeEnd) noexcept override { clear(fd); }
  // new_fd gets a copy of old_fd's name, or loses its own when old_fd has none.
  void clone(int old_fd, int new_fd) noexcept override;
  // Lookups that took the lock so far: none does before a name was ever observed.
  uint64_t lookups() const { return lookups_.load(std::memory_order_relaxed); }

 protected:
  NamesByDescriptor() = default;
  ~NamesByDescriptor() = default;  // never destroyed through this type

  // Guards by_fd_ and the kind's own maps; held for one operation, copies of answers
  // included.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, std::string> by_fd_;
  // Set once a name was stored: until then no operation needs the lock.
  std::atomic<bool> any_{false};
  mutable std::atomic<uint64_t> lookups_{0};
};

// TLS server names by descriptor.
class ObservedSniByFd final : public NamesByDescriptor {
 public:
  ObservedSniByFd() = default;

  // Stores the normalised name for fd; a name that normalises to nothing changes nothing.
  void observe(int fd, std::string_view name);
  std::optional<std::string> lookup(int fd) const;
  size_t size() const;
};

// Identifies one host-name observation: the peer as a lookup answered it.
struct EndpointKey {
  std::array<uint8_t, 16> address{};
  uint64_t family = 0;
  uint64_t transport = 0;
  uint16_t port = 0;

  friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
};

// The map of addresses holds at most this many entries after an insertion.
inline constexpr size_t kHostnameCapacity = 4096;

// Host names, learnt from the process's lookups: by address for the whole process (a
// program often resolves on one thread and connects on another), and by descriptor from
// the moment it connects for as long as it lives (a connection keeps the name it was
// opened for, however long it lasts and whatever the address is later resolved for).
// Times are monotonic nanoseconds passed in by the caller, to find the oldest entries.
class ObservedHostnames final : public NamesByDescriptor {
 public:
  ObservedHostnames() = default;

  // Stores the normalised host for the endpoint at now_ns, then drops the oldest entries
  // above capacity.
  void observe(const Endpoint& endpoint, std::string_view host, uint64_t now_ns);
  // fd connects to `peer`: it keeps the name known for the peer now, if any.
  void attach(int fd, const Endpoint& peer);
  // The name of a call on fd (negative: none) with this endpoint: the descriptor's own,
  // else the one stored for exactly the endpoint, else the latest one for its family and
  // address whatever its port and transport.
  std::optional<std::string> lookup(int fd, const Endpoint& endpoint);
  // Addresses with a name.
  size_t size() const;

 private:
  struct Entry {
    std::string name;
    uint64_t observed_ns = 0;
  };
  struct KeyHash {
    size_t operator()(const EndpointKey& key) const;
  };
  using Map = std::unordered_map<EndpointKey, Entry, KeyHash>;

  // The name of the endpoint's address, with lock_ held; null when there is none.
  const Entry* by_address(const Endpoint& endpoint) const;

  Map entries_;  // guarded by lock_
};

// OBSERVED_SNI_BY_FD and OBSERVED_HOSTNAME_BY_ENDPOINT, the process's
// (Process::server_names and Process::host_names), for the core's modules below the
// process object: created on first use, never destroyed; empty again in the child of a
// fork.
ObservedSniByFd& observed_sni_by_fd();
ObservedHostnames& observed_hostname_by_endpoint();

// The process-wide observation operations; negative descriptors are ignored.
void observe_sni_for_fd(int fd, std::string_view name);
// Records host for a resolved address, for the whole process.
void observe_hostname_for_addr(const sockaddr* addr, socklen_t len, std::string_view host);
// fd connects to addr: it keeps the host name known for that address now.
void attach_hostname_for_fd(int fd, const sockaddr* addr, socklen_t len);
std::optional<std::string> lookup_observed_sni(int fd);
std::optional<std::string> lookup_observed_hostname(int fd, const Endpoint& endpoint);

}  // namespace quarvelix
