// DNS messages as the notify backend meets them in a program's own resolver: the question of
// a query read (untrusted bytes, every length checked), and the "no such name" answer made
// from it. Over TCP each message follows a two-byte length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarvelix::notify {

// Name lookups go to this port; the supervisor treats calls to it as lookups.
inline constexpr uint16_t kDnsPort = 53;

struct DnsQuestion {
  uint16_t id = 0;
  std::string name;         // dotted, as the labels spell it, without the root's dot
  size_t question_end = 0;  // where the (first) question ends in the message
};

// The first question of a standard query (QR 0, opcode 0, one question or more), with a
// name of labels only (no compression pointer) of at most 255 bytes. Nothing for anything
// else.
std::optional<DnsQuestion> read_dns_query(std::span<const uint8_t> message);

// Answer codes of the failures the backend answers with.
inline constexpr uint8_t kServerFailure = 2;
inline constexpr uint8_t kNoSuchName = 3;

// The failure `code` as the answer to `query`: its id, its recursion-desired bit, the
// recursion-available bit, and its first question; no record. `question` is what
// read_dns_query found in it.
std::vector<uint8_t> failure_answer(std::span<const uint8_t> query, const DnsQuestion& question,
                                    uint8_t code);

// A message as DNS over TCP frames it, and the message inside such a frame (nothing when
// the length does not match the bytes).
std::vector<uint8_t> tcp_framed(std::span<const uint8_t> message);
std::optional<std::span<const uint8_t>> tcp_unframed(std::span<const uint8_t> bytes);

}  // namespace quarvelix::notify
