// The TLS objects' descriptors and server names.
#include "tls_objects.h"

#include <utility>
#include <vector>

#include "base/locks.h"
#include "name_normalisation.h"
#include "observed_names.h"

namespace quarvelix {
namespace {

// Links TLS objects to descriptors and server names through two maps keyed by object address, each
// with its own lock. Tying an object looks up a name kept earlier, and naming an object looks up
// its descriptor, so whichever call comes second reports the name. The end of the object or the
// close of its descriptor removes its entries.
uintptr_t key_of(const ssl_st* ssl) { return reinterpret_cast<uintptr_t>(ssl); }

}  // namespace

void TlsObjects::tie(const ssl_st* ssl, int fd) {
  if (ssl == nullptr || fd < 0) return;
  {
    MutexGuard hold(fds_lock_);
    fds_[key_of(ssl)] = fd;
  }
  std::optional<std::string> name;
  {
    MutexGuard hold(names_lock_);
    const auto found = names_.find(key_of(ssl));
    // The name is copied out so that the report below runs with neither lock held.
    if (found != names_.end()) name = found->second;
  }
  if (name) server_names_.observe(fd, *name);
}

void TlsObjects::forget_object(const ssl_st* ssl) {
  if (ssl == nullptr) return;
  {
    MutexGuard hold(names_lock_);
    names_.erase(key_of(ssl));
  }
  MutexGuard hold(fds_lock_);
  fds_.erase(key_of(ssl));
}

void TlsObjects::forget(int fd, LifeEnd how) noexcept {
  if (fd < 0 || how != LifeEnd::Closed) return;
  // The map leads from object to descriptor, so finding the objects of fd takes a full scan; the
  // list then carries their keys to both erasures.
  std::vector<uintptr_t> objects;
  {
    MutexGuard hold(fds_lock_);
    for (const auto& [object, object_fd] : fds_) {
      if (object_fd == fd) objects.push_back(object);
    }
  }
  if (objects.empty()) return;
  {
    MutexGuard hold(fds_lock_);
    for (uintptr_t object : objects) fds_.erase(object);
  }
  MutexGuard hold(names_lock_);
  for (uintptr_t object : objects) names_.erase(object);
}

void TlsObjects::observe_host_name(const ssl_st* ssl, const char* text,
                                   DescriptorOf descriptor_of) {
  std::optional<std::string> name = normalized_name_from_cstr(text);
  if (!name) {
    // Clearing the name (or setting an unusable one) unties the object entirely.
    forget_object(ssl);
    return;
  }
  if (ssl == nullptr) return;

  const int fd = descriptor_of != nullptr ? descriptor_of(ssl) : -1;
  if (fd >= 0) {
    // An older name is still stored here, so tie may report that one first; the report after it
    // makes the new name the last one observed.
    tie(ssl, fd);
    server_names_.observe(fd, *name);
  } else {
    MutexGuard hold(fds_lock_);
    const auto found = fds_.find(key_of(ssl));
    if (found != fds_.end()) server_names_.observe(found->second, *name);
  }
  MutexGuard hold(names_lock_);
  // Stored last because this moves the name away, and the reports above still need it.
  names_[key_of(ssl)] = std::move(*name);
}

std::optional<int32_t> TlsObjects::descriptor(const ssl_st* ssl) const {
  MutexGuard hold(fds_lock_);
  const auto found = fds_.find(key_of(ssl));
  if (found == fds_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> TlsObjects::server_name(const ssl_st* ssl) const {
  MutexGuard hold(names_lock_);
  const auto found = names_.find(key_of(ssl));
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quarvelix
