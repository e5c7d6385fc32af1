// TLS server-name observation.
#include "tls_observation.h"

#include <utility>
#include <vector>

#include "interceptor_bridge.h"
#include "lib.h"
#include "shm_contract.h"

namespace quarvelix {
namespace {

// Finds the server name a TLS client asks for and reports it for the descriptor that carries the
// connection. One path parses a ClientHello out of a send buffer; the other follows TLS objects
// through two maps keyed by the object's address, one holding descriptors and one names. Name and
// descriptor may arrive in either order, and whichever comes second triggers the report. Each map
// has its own lock, and no function here holds both at once.
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameEntry = 0;

// Big-endian reads; callers have checked the bounds.
size_t be16(std::span<const uint8_t> b, size_t at) { return size_t{b[at]} << 8 | b[at + 1]; }
size_t be24(std::span<const uint8_t> b, size_t at) {
  return size_t{b[at]} << 16 | size_t{b[at + 1]} << 8 | b[at + 2];
}

}  // namespace

std::optional<std::string_view> client_hello_server_name(std::span<const uint8_t> b) {
  const size_t len = b.size();
  if (len < 5 || b[0] != kHandshakeRecord) return std::nullopt;
  // The length field leaves out the 5-byte record header, hence the addition: length bytes 02 00
  // give 512 + 5 = 517.
  const size_t record_end = be16(b, 3) + 5;
  if (record_end > len || len < 6) return std::nullopt;
  if (b[5] != kClientHello || len < 9) return std::nullopt;

  const size_t handshake_len = be24(b, 6);
  // The 9 bytes before the hello body are the record header (5), the handshake type (1) and its
  // length (3).
  const size_t hello_end = handshake_len + 9;
  // Version and random take 34 bytes; the session-id length sits at offset 43.
  if (hello_end > record_end || handshake_len < 34 || len < 44) return std::nullopt;
  const size_t session_id_len = b[43];
  if (44 + session_id_len > hello_end) return std::nullopt;
  // Skips the session id and the two length bytes of the cipher suites, so the check below also
  // covers the read of that length. With a 32-byte session id the length sits at 76 and p becomes
  // 78.
  size_t p = 46 + session_id_len;
  if (p > hello_end) return std::nullopt;

  p += be16(b, 44 + session_id_len);  // cipher suites
  if (p > hello_end || p >= len) return std::nullopt;
  p += 1 + size_t{b[p]};  // compression methods
  if (p > hello_end || p + 2 > hello_end) return std::nullopt;

  const size_t extensions_end = p + 2 + be16(b, p);
  if (extensions_end > hello_end) return std::nullopt;
  size_t e = p + 2;
  size_t next;
  // Each extension is a 2-byte type, a 2-byte length and a body. Every step advances by at least
  // 4, so the walk ends; on a match, e and next still bound the extension found.
  for (;;) {
    if (e + 4 > extensions_end) return std::nullopt;
    next = e + 4 + be16(b, e + 2);
    if (next > extensions_end) return std::nullopt;
    if (be16(b, e) == kServerNameExtension) break;
    e = next;
  }

  // Only the first server_name extension is read.
  if (e + 6 > next) return std::nullopt;
  // For the 11-byte name example.com, the entry takes 3 + 11 = 14 bytes, so the list length is 14
  // and list_end is e + 20, which is also entry_end in the loop below.
  const size_t list_end = e + 6 + be16(b, e + 4);
  if (list_end > next) return std::nullopt;
  size_t q = e + 6;
  for (;;) {
    if (q + 3 > list_end) return std::nullopt;
    const size_t name_len = be16(b, q + 1);
    const size_t entry_end = q + 3 + name_len;
    if (entry_end > list_end) return std::nullopt;
    if (b[q] == kHostNameEntry) {
      const std::string_view name(reinterpret_cast<const char*>(b.data() + q + 3), name_len);
      if (!is_valid_utf8(name)) return std::nullopt;
      return name;
    }
    q = entry_end;
  }
}

// ---- Outgoing bytes and TLS objects ----

namespace {

uintptr_t key_of(const ssl_st* ssl) { return reinterpret_cast<uintptr_t>(ssl); }

}  // namespace

void observe_tls_sni_from_send_buffer(int fd, const void* buf, size_t len) {
  if (fd < 0 || buf == nullptr) return;
  const auto name = client_hello_server_name({static_cast<const uint8_t*>(buf), len});
  if (name) observe_sni_for_fd(fd, *name);
}

SslDescriptorMap& fd_by_ssl() {
  // Allocated once and never freed, so calls made while the process is exiting still find a live
  // map and lock.
  static SslDescriptorMap* const FD_BY_SSL = new SslDescriptorMap();
  return *FD_BY_SSL;
}

SslNameMap& sni_by_ssl() {
  static SslNameMap* const SNI_BY_SSL = new SslNameMap();
  return *SNI_BY_SSL;
}

void remember_ssl_fd(const ssl_st* ssl, int fd) {
  if (ssl == nullptr || fd < 0) return;
  {
    SslDescriptorMap& map = fd_by_ssl();
    MutexGuard hold(map.lock);
    map.fds[key_of(ssl)] = fd;
  }
  // The name is copied out under the lock and reported after its release. This covers a name that
  // was set before the descriptor was known.
  std::optional<std::string> name;
  {
    SslNameMap& map = sni_by_ssl();
    MutexGuard hold(map.lock);
    const auto found = map.names.find(key_of(ssl));
    if (found != map.names.end()) name = found->second;
  }
  if (name) observe_sni_for_fd(fd, *name);
}

// A later object may be allocated at the same address, so entries left behind would give it the
// old object's name and descriptor.
void forget_ssl_state(const ssl_st* ssl) {
  if (ssl == nullptr) return;
  {
    SslNameMap& map = sni_by_ssl();
    MutexGuard hold(map.lock);
    map.names.erase(key_of(ssl));
  }
  SslDescriptorMap& map = fd_by_ssl();
  MutexGuard hold(map.lock);
  map.fds.erase(key_of(ssl));
}

void forget_ssl_objects_on_fd(int fd) {
  if (fd < 0) return;
  SslDescriptorMap& fds = fd_by_ssl();
  // The map is keyed by object, so finding a descriptor's objects takes a full scan; the list then
  // drives the erasures in both maps.
  std::vector<uintptr_t> objects;
  {
    MutexGuard hold(fds.lock);
    for (const auto& [object, object_fd] : fds.fds) {
      if (object_fd == fd) objects.push_back(object);
    }
  }
  if (objects.empty()) return;
  {
    MutexGuard hold(fds.lock);
    for (uintptr_t object : objects) fds.fds.erase(object);
  }
  SslNameMap& names = sni_by_ssl();
  MutexGuard hold(names.lock);
  for (uintptr_t object : objects) names.names.erase(object);
}

void observe_ssl_host_name(ssl_st* ssl, const char* text, SSL_get_fd_fn get_fd) {
  std::optional<std::string> name = normalized_name_from_cstr(text);
  if (!name) {
    // Clearing the name (or setting an unusable one) unties the object entirely.
    forget_ssl_state(ssl);
    return;
  }
  if (ssl == nullptr) return;

  const int fd = get_fd != nullptr ? get_fd(ssl) : -1;
  if (fd >= 0) {
    remember_ssl_fd(ssl, fd);
    // remember_ssl_fd may just have reported the object's earlier name, so the new one must be
    // reported after it.
    observe_sni_for_fd(fd, *name);
  } else {
    SslDescriptorMap& map = fd_by_ssl();
    MutexGuard hold(map.lock);
    const auto found = map.fds.find(key_of(ssl));
    if (found != map.fds.end()) observe_sni_for_fd(found->second, *name);
  }
  SslNameMap& map = sni_by_ssl();
  MutexGuard hold(map.lock);
  map.names[key_of(ssl)] = std::move(*name);
}

std::optional<int32_t> ssl_descriptor(const ssl_st* ssl) {
  SslDescriptorMap& map = fd_by_ssl();
  MutexGuard hold(map.lock);
  const auto found = map.fds.find(key_of(ssl));
  if (found == map.fds.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> ssl_server_name(const ssl_st* ssl) {
  SslNameMap& map = sni_by_ssl();
  MutexGuard hold(map.lock);
  const auto found = map.names.find(key_of(ssl));
  if (found == map.names.end()) return std::nullopt;
  return found->second;
}

}  // namespace quarvelix
