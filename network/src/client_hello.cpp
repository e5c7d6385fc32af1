// The ClientHello reader.
#include "client_hello.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shm_contract.h"

namespace quarvelix {
namespace {

constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameEntry = 0;
// Record version, then the hello's version and random.
constexpr size_t kRecordVersionBytes = 2;
constexpr size_t kVersionAndRandomBytes = 34;

// A bounded view of untrusted bytes, read front to back. Every read checks its own
// length and either succeeds or fails leaving the reader as it was, so a parser only
// tests the result of each step.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  // A big-endian number of 1, 2 or 3 bytes.
  std::optional<size_t> read_number(size_t width) {
    if (rest_.size() < width) return std::nullopt;
    size_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | rest_[i];
    rest_ = rest_.subspan(width);
    return value;
  }

  bool skip(size_t n) { return take(n).has_value(); }

  // The next n bytes, as a reader of their own.
  std::optional<ByteReader> take(size_t n) {
    if (rest_.size() < n) return std::nullopt;
    const ByteReader part(rest_.first(n));
    rest_ = rest_.subspan(n);
    return part;
  }

  // A length of `width` bytes, then that many bytes, as a reader of their own.
  std::optional<ByteReader> take_with_length(size_t width) {
    ByteReader ahead = *this;
    const auto length = ahead.read_number(width);
    if (!length) return std::nullopt;
    auto part = ahead.take(*length);
    if (part) *this = ahead;
    return part;
  }

  // What is left, as text that points into the bytes.
  std::string_view text() const {
    return {reinterpret_cast<const char*>(rest_.data()), rest_.size()};
  }

 private:
  std::span<const uint8_t> rest_;
};

// The first host_name entry of a server_name extension's data.
std::optional<std::string_view> host_name_in(ByteReader extension) {
  auto list = extension.take_with_length(2);
  if (!list) return std::nullopt;
  for (;;) {
    const auto type = list->read_number(1);
    if (!type) return std::nullopt;
    const auto name = list->take_with_length(2);
    if (!name) return std::nullopt;
    if (*type != kHostNameEntry) continue;
    if (!is_valid_utf8(name->text())) return std::nullopt;
    return name->text();
  }
}

// The host name of the first server_name extension in a hello's extension block.
std::optional<std::string_view> server_name_in(ByteReader extensions) {
  for (;;) {
    const auto type = extensions.read_number(2);
    if (!type) return std::nullopt;
    const auto data = extensions.take_with_length(2);
    if (!data) return std::nullopt;
    if (*type == kServerNameExtension) return host_name_in(*data);
  }
}

}  // namespace

std::optional<std::string_view> client_hello_server_name(std::span<const uint8_t> bytes) {
  ByteReader buffer(bytes);
  if (buffer.read_number(1) != kTlsHandshakeRecord || !buffer.skip(kRecordVersionBytes)) {
    return std::nullopt;
  }
  auto record = buffer.take_with_length(2);
  if (!record || record->read_number(1) != kClientHello) return std::nullopt;
  auto hello = record->take_with_length(3);
  if (!hello || !hello->skip(kVersionAndRandomBytes)) return std::nullopt;
  // Session id, cipher suites and compression methods are skipped; the extensions follow.
  if (!hello->take_with_length(1) || !hello->take_with_length(2) || !hello->take_with_length(1)) {
    return std::nullopt;
  }
  const auto extensions = hello->take_with_length(2);
  if (!extensions) return std::nullopt;
  return server_name_in(*extensions);
}

[[gnu::hot]]
std::optional<std::string> server_name_sent(const IoView& data) {
  if (!data.has_bytes() || data.size() == 0) return std::nullopt;
  const iovec* first = data.iov();
  if (data.count() > 1) {
    first = std::find_if(first, first + data.count(), [](const iovec& v) { return v.iov_len != 0; });
  }
  // Most sends are no handshake: one byte tells.
  if (*static_cast<const uint8_t*>(first->iov_base) != kTlsHandshakeRecord) return std::nullopt;
  // One buffer is read in place, whole; a vector's are gathered, up to a record's size.
  std::vector<uint8_t> scratch;
  const size_t limit = data.count() == 1 ? SIZE_MAX : kTlsRecordBytes;
  const auto name = client_hello_server_name(data.contiguous(scratch, limit));
  if (!name) return std::nullopt;
  return std::string(*name);
}

}  // namespace quarvelix
