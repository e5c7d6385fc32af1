// The query reader and the answer maker.
#include "dns_message.h"

namespace quarvelix::notify {
namespace {

// Reads the first question out of a DNS query and builds a failure reply from the query's own
// bytes. The reader notes the offset where the question ends, and the answer maker copies up to it
// unchecked, so both must be given the same message. The TCP helpers add or strip a length prefix
// without looking at the message itself.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxLabelBytes = 63;
constexpr uint8_t kResponseBit = 0x80;  // in the third byte
constexpr uint8_t kOpcodeBits = 0x78;
constexpr uint8_t kRecursionDesired = 0x01;
constexpr uint8_t kRecursionAvailable = 0x80;  // in the fourth byte

uint16_t big_endian(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::optional<DnsQuestion> read_dns_query(std::span<const uint8_t> message) {
  if (message.size() < kHeaderBytes) return std::nullopt;
  if ((message[2] & (kResponseBit | kOpcodeBits)) != 0) return std::nullopt;
  if (big_endian(message, 4) == 0) return std::nullopt;
  DnsQuestion question;
  question.id = big_endian(message, 0);
  size_t at = kHeaderBytes;
  size_t name_bytes = 0;
  while (true) {
    if (at >= message.size()) return std::nullopt;
    const uint8_t length = message[at++];
    if (length == 0) break;
    if (length > kMaxLabelBytes) return std::nullopt;  // a pointer, or a reserved kind
    name_bytes += length + 1u;
    // Comparing with the bytes left keeps the position within the message, so the subtractions
    // here and after the loop cannot wrap.
    if (name_bytes > kMaxNameBytes || length > message.size() - at) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    question.name.append(reinterpret_cast<const char*>(message.data() + at), length);
    at += length;
  }
  if (message.size() - at < 4) return std::nullopt;  // type and class
  question.question_end = at + 4;
  return question;
}

std::vector<uint8_t> failure_answer(std::span<const uint8_t> query, const DnsQuestion& question,
                                    uint8_t code) {
  // Whatever follows the first question is left out, which is why the counts below are rewritten
  // rather than kept.
  std::vector<uint8_t> answer(query.begin(), query.begin() + question.question_end);
  answer[2] = static_cast<uint8_t>(kResponseBit | (query[2] & (kOpcodeBits | kRecursionDesired)));
  // Code 3 gives 0x83 here.
  answer[3] = static_cast<uint8_t>(kRecursionAvailable | (code & 0x0F));
  answer[4] = 0;
  answer[5] = 1;  // the one question
  for (size_t i = 6; i < kHeaderBytes; ++i) answer[i] = 0;
  return answer;
}

std::vector<uint8_t> tcp_framed(std::span<const uint8_t> message) {
  std::vector<uint8_t> framed;
  framed.reserve(message.size() + 2);
  // The prefix has 16 bits, so a message may be at most 65,535 bytes; one of 300 bytes gets 1, 44.
  framed.push_back(static_cast<uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<uint8_t>(message.size()));
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

std::optional<std::span<const uint8_t>> tcp_unframed(std::span<const uint8_t> bytes) {
  // Only exactly one whole frame passes. The result is a view into the caller's bytes and lives no
  // longer than they do.
  if (bytes.size() < 2 || big_endian(bytes, 0) != bytes.size() - 2) return std::nullopt;
  return bytes.subspan(2);
}

}  // namespace quarvelix::notify
