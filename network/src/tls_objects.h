// The TLS library's objects as the library follows them: which descriptor each was tied
// to and which server name it asked for, so that a name reaches its descriptor whichever
// of the two is set first.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "descriptor_table.h"

struct ssl_st;

namespace quarvelix {

class ObservedSniByFd;

// Objects are keyed by address only: nothing checks that an address still denotes a live
// object, so SSL_free and close must remove their entries.
class TlsObjects final : public DescriptorState {
 public:
  // The object's descriptor as the TLS library tells it; -1 when it cannot.
  using DescriptorOf = int (*)(const ssl_st* ssl);

  // Names found for a descriptor are reported to `server_names`, which must outlive this.
  explicit TlsObjects(ObservedSniByFd& server_names) : server_names_(server_names) {}
  TlsObjects(const TlsObjects&) = delete;
  TlsObjects& operator=(const TlsObjects&) = delete;

  // After a successful SSL_set_fd: ties ssl to fd and reports a name set earlier for ssl.
  // Nothing for a null object or a negative descriptor.
  void tie(const ssl_st* ssl, int fd);
  // Removes ssl from both maps (its name first). Nothing for a null object.
  void forget_object(const ssl_st* ssl);
  // The bookkeeping of a set-host-name request (SSL_ctrl command 55, name type 0). A name
  // that is absent, not UTF-8 or empty once normalised forgets the object instead. With a
  // name, the object's descriptor comes from descriptor_of (may be null) or, failing
  // that, from the object's tie; the name is reported for it and kept for a later tie.
  void observe_host_name(const ssl_st* ssl, const char* name, DescriptorOf descriptor_of);
  // A part of the descriptor table. Once fd is closed every object tied to it goes from
  // both maps (one lock held at a time: an object tied to fd meanwhile stays recorded).
  // A number a new socket took, or that a dup or accept made, keeps the objects tied to
  // it: only SSL_free or a close unties them.
  void forget(int fd, LifeEnd how) noexcept override;
  void clone(int, int) noexcept override {}

  // What the maps hold for ssl.
  std::optional<int32_t> descriptor(const ssl_st* ssl) const;
  std::optional<std::string> server_name(const ssl_st* ssl) const;

 private:
  ObservedSniByFd& server_names_;
  // FD_BY_SSL. Guards fds_; held for one map operation, and by observe_host_name also
  // while it reports a name for the descriptor found (so it is taken before the server
  // names' lock). Never held together with names_lock_.
  mutable pthread_mutex_t fds_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<uintptr_t, int32_t> fds_;
  // SNI_BY_SSL. Guards names_; held for one map operation.
  mutable pthread_mutex_t names_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<uintptr_t, std::string> names_;
};

}  // namespace quarvelix
