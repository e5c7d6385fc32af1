// TLS server-name observation.
#include "tls_observation.h"

#include "shm_contract.h"

namespace quarvelix {
namespace {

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
  const size_t record_end = be16(b, 3) + 5;
  if (record_end > len || len < 6) return std::nullopt;
  if (b[5] != kClientHello || len < 9) return std::nullopt;

  const size_t handshake_len = be24(b, 6);
  const size_t hello_end = handshake_len + 9;
  // Version and random take 34 bytes; the session-id length sits at offset 43.
  if (hello_end > record_end || handshake_len < 34 || len < 44) return std::nullopt;
  const size_t session_id_len = b[43];
  if (44 + session_id_len > hello_end) return std::nullopt;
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
  for (;;) {
    if (e + 4 > extensions_end) return std::nullopt;
    next = e + 4 + be16(b, e + 2);
    if (next > extensions_end) return std::nullopt;
    if (be16(b, e) == kServerNameExtension) break;
    e = next;
  }

  // Only the first server_name extension is read.
  if (e + 6 > next) return std::nullopt;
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

}  // namespace quarvelix
