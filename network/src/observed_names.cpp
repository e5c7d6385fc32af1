// The observed server and host names.
#include "observed_names.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/locks.h"
#include "base/time_source.h"
#include "name_normalisation.h"

namespace quarvelix {

// While no name was ever stored there is nothing to remove, so closing a descriptor costs one load
// and no lock.
void NamesByDescriptor::clear(int fd) {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  by_fd_.erase(fd);
}

void NamesByDescriptor::clone(int old_fd, int new_fd) noexcept {
  if (old_fd < 0 || new_fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  const auto found = by_fd_.find(old_fd);
  // The new descriptor may still hold a name from an earlier life; it must not survive when the
  // source has none.
  if (found == by_fd_.end()) {
    by_fd_.erase(new_fd);
  } else if (old_fd != new_fd) {
    // The insertion may rehash the map, but that moves no element, so the name found before stays
    // valid while it is copied. Cloning a descriptor onto itself changes nothing.
    by_fd_[new_fd] = found->second;
  }
}

void ObservedSniByFd::observe(int fd, std::string_view name) {
  if (fd < 0) return;
  // Normalising happens before the lock is taken, and a name that is rejected leaves the
  // descriptor's earlier one in place.
  auto normalized = normalize_semantic_name(name);
  if (!normalized) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  by_fd_[fd] = std::move(*normalized);
  // Set after the name is stored and never cleared here. The release store pairs with the acquire
  // loads that let the other operations return early.
  any_.store(true, std::memory_order_release);
}

std::optional<std::string> ObservedSniByFd::lookup(int fd) const {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return std::nullopt;
  lookups_.fetch_add(1, std::memory_order_relaxed);
  MutexGuard hold(lock_);
  const auto found = by_fd_.find(fd);
  if (found == by_fd_.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a later clear cannot affect the caller's
  // string.
  return found->second;
}

size_t ObservedSniByFd::size() const {
  MutexGuard hold(lock_);
  return by_fd_.size();
}

// Covers the same four fields that equality compares. They are mixed one by one because hashing
// the whole struct would take in the padding after port, and equal keys could then hash
// differently.
size_t ObservedHostnames::KeyHash::operator()(const EndpointKey& key) const {
  // FNV-1a over the key's parts.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  };
  mix(key.address.data(), key.address.size());
  mix(&key.family, sizeof key.family);
  mix(&key.transport, sizeof key.transport);
  mix(&key.port, sizeof key.port);
  return static_cast<size_t>(hash);
}

namespace {

EndpointKey key_of(const Endpoint& endpoint) {
  return EndpointKey{endpoint.address, endpoint.family, endpoint.transport, endpoint.port};
}

}  // namespace

void ObservedHostnames::observe(const Endpoint& endpoint, std::string_view host, uint64_t now_ns) {
  auto name = normalize_semantic_name(host);
  if (!name) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  // A repeated observation of the same endpoint replaces both name and time, so the entry counts
  // as new again.
  entries_[key_of(endpoint)] = Entry{std::move(*name), now_ns};
  any_.store(true, std::memory_order_release);
  if (entries_.size() <= kHostnameCapacity) return;
  std::vector<Map::const_iterator> by_age;
  by_age.reserve(entries_.size());
  for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) by_age.push_back(it);
  // An insertion adds at most one entry, so this is normally 4097 - 4096 = 1.
  const size_t excess = entries_.size() - kHostnameCapacity;
  // A partial ordering is enough: it puts the excess oldest entries in front without sorting the
  // rest. The early return above guarantees an excess of at least 1, so the position is never
  // negative.
  std::nth_element(
      by_age.begin(), by_age.begin() + static_cast<ptrdiff_t>(excess - 1), by_age.end(),
      [](const auto& a, const auto& b) { return a->second.observed_ns < b->second.observed_ns; });
  // Erasing from an unordered_map invalidates only the iterators to the erased element, so the
  // remaining ones in by_age can still be used.
  for (size_t i = 0; i < excess; ++i) entries_.erase(by_age[i]);
}

// Without an exact match it scans the whole map, so a name stored with port 0 also answers for
// port 443 at the same address. The returned pointer is valid only while lock_ stays held.
const ObservedHostnames::Entry* ObservedHostnames::by_address(const Endpoint& endpoint) const {
  auto found = entries_.find(key_of(endpoint));
  if (found != entries_.end()) return &found->second;
  const Entry* latest = nullptr;
  for (const auto& [key, entry] : entries_) {
    if (key.family != endpoint.family || key.address != endpoint.address) continue;
    if (latest == nullptr || entry.observed_ns > latest->observed_ns) latest = &entry;
  }
  return latest;
}

void ObservedHostnames::attach(int fd, const Endpoint& peer) {
  if (fd < 0 || !any_.load(std::memory_order_acquire)) return;
  match_inputs_changed();
  MutexGuard hold(lock_);
  const Entry* entry = by_address(peer);
  if (entry == nullptr) {
    // A name left from an earlier connection of this descriptor must not be taken for the new
    // peer's.
    by_fd_.erase(fd);
    return;
  }
  // Stores a copy, so the descriptor keeps this name when the address entry is later replaced or
  // dropped for capacity.
  by_fd_[fd] = entry->name;
}

std::optional<std::string> ObservedHostnames::lookup(int fd, const Endpoint& endpoint) {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  lookups_.fetch_add(1, std::memory_order_relaxed);
  MutexGuard hold(lock_);
  // The descriptor's own name comes first, since the address may have been resolved for another
  // host after the connection was opened.
  if (fd >= 0) {
    const auto own = by_fd_.find(fd);
    if (own != by_fd_.end()) return own->second;
  }
  const Entry* entry = by_address(endpoint);
  if (entry == nullptr) return std::nullopt;
  return entry->name;
}

size_t ObservedHostnames::size() const {
  MutexGuard hold(lock_);
  return entries_.size();
}

void observe_sni_for_fd(int fd, std::string_view name) { observed_sni_by_fd().observe(fd, name); }

void observe_hostname_for_addr(const sockaddr* addr, socklen_t len, std::string_view host) {
  // Passes -1 as the descriptor, so the endpoint has to come from the address alone; without one
  // nothing is recorded.
  const auto endpoint = endpoint_for_addr_or_fd(-1, addr, len);
  if (!endpoint) return;
  observed_hostname_by_endpoint().observe(*endpoint, host, process_time().now_ns());
}

void attach_hostname_for_fd(int fd, const sockaddr* addr, socklen_t len) {
  const auto endpoint = endpoint_for_addr_or_fd(-1, addr, len);
  if (!endpoint) {
    // With no usable address no name can be matched, so the descriptor loses the one it had rather
    // than carrying it into this connection.
    observed_hostname_by_endpoint().clear(fd);
    return;
  }
  observed_hostname_by_endpoint().attach(fd, *endpoint);
}

std::optional<std::string> lookup_observed_sni(int fd) { return observed_sni_by_fd().lookup(fd); }

std::optional<std::string> lookup_observed_hostname(int fd, const Endpoint& endpoint) {
  return observed_hostname_by_endpoint().lookup(fd, endpoint);
}

}  // namespace quarvelix
