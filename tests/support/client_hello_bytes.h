// ClientHello bytes as the reader's and the send hooks' tests build them, well-formed or
// with one length skewed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace quarvelix::testing_support {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void append(Bytes& out, const Bytes& more) {
  for (const uint8_t byte : more) out.push_back(byte);
}

constexpr uint8_t kCiphers[] = {0x13, 0x01, 0x13, 0x02};
constexpr uint8_t kCompression[] = {0x00};

// Builds ClientHello bytes; each *_delta skews one length field to break the hello.
struct Hello {
  Bytes session_id;
  Bytes ciphers = Bytes(std::begin(kCiphers), std::end(kCiphers));
  Bytes compression = Bytes(std::begin(kCompression), std::end(kCompression));
  std::vector<std::pair<uint16_t, Bytes>> extensions;
  Bytes after_extensions;  // inside the hello, past its extension block
  int record_delta = 0, handshake_delta = 0, session_delta = 0, cipher_delta = 0,
      compression_delta = 0, extensions_delta = 0;

  Bytes bytes() const {
    Bytes body = {0x03, 0x03};
    body.resize(body.size() + 32, 0xAB);  // random
    body.push_back(static_cast<uint8_t>(session_id.size() + session_delta));
    append(body, session_id);
    put16(body, ciphers.size() + cipher_delta);
    append(body, ciphers);
    body.push_back(static_cast<uint8_t>(compression.size() + compression_delta));
    append(body, compression);
    Bytes ext;
    for (const auto& [type, data] : extensions) {
      put16(ext, type);
      put16(ext, data.size());
      append(ext, data);
    }
    put16(body, ext.size() + extensions_delta);
    append(body, ext);
    append(body, after_extensions);

    Bytes handshake = {0x01};
    const size_t hs_len = body.size() + handshake_delta;
    handshake.push_back(static_cast<uint8_t>(hs_len >> 16));
    put16(handshake, hs_len & 0xFFFF);
    append(handshake, body);
    Bytes record = {0x16, 0x03, 0x01};
    put16(record, handshake.size() + record_delta);
    append(record, handshake);
    return record;
  }
};

// server_name extension data: a list of (type, name) entries, with skewable lengths.
inline Bytes server_names(const std::vector<std::pair<uint8_t, std::string>>& entries, int list_delta = 0,
                   int name_delta = 0) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    put16(list, name.size() + name_delta);
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes data;
  put16(data, list.size() + list_delta);
  append(data, list);
  return data;
}

inline Hello hello_for(const std::string& name) {
  Hello h;
  h.extensions = {{0x000A, {0x00, 0x02, 0x00, 0x1D}},  // supported groups first
                  {0x0000, server_names({{0, name}})},
                  {0x002B, {0x02, 0x03, 0x04}}};
  return h;
}

}  // namespace quarvelix::testing_support
