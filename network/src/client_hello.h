// The ClientHello reader: the server name a TLS client asks for, read from the first bytes
// it sends. The bytes are the peer's business and hostile to the reader: every length is
// checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io_view.h"

namespace quarvelix {

// The first byte of a TLS handshake record.
inline constexpr uint8_t kTlsHandshakeRecord = 22;
// A TLS record: at most 16 KiB of payload (and what compression and padding may add)
// after its 5-byte header.
inline constexpr size_t kTlsRecordBytes = 5 + 16384 + 2048;

// The first host_name entry of the first server_name extension of a ClientHello that
// starts at the first byte of `bytes` and lies wholly inside its first TLS record.
// Nothing for anything else (other bytes first, a hello split over records or calls,
// any failed length check, a name that is not UTF-8). Only reads `bytes`; the view
// points into them.
std::optional<std::string_view> client_hello_server_name(std::span<const uint8_t> bytes);

// The server name of a ClientHello at the start of a send's bytes: one spread over several
// buffers of a vector is looked at whole, up to a record's size. Nothing for any other
// bytes, which most sends tell by their first byte.
std::optional<std::string> server_name_sent(const IoView& data);

}  // namespace quarvelix
