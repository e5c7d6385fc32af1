// Escaping and cutting text for terminals and messages.
#include "text.h"

#include <algorithm>
#include <cstdint>

#include "shm_contract.h"

namespace quarvelix::cli {
namespace {

// Length of the UTF-8 character at the start of `text`, or 0 when it is not one (an
// overlong form, a surrogate, past U+10FFFF or cut short): the shortest prefix that is
// UTF-8, as every longer one starts with the same character.
size_t utf8_length(std::string_view text) {
  for (size_t length = 1; length <= std::min<size_t>(4, text.size()); ++length) {
    if (is_valid_utf8(text.substr(0, length))) return length;
  }
  return 0;
}

void append_hex(std::string& out, uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string printable(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<uint8_t>(text[at]);
    const size_t length = utf8_length(text.substr(at));
    const size_t taken = length == 0 ? 1 : length;
    if (at + taken > max_bytes) {
      out += "...";
      break;
    }
    // U+0080 to U+009F are C2 80 to C2 9F.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<uint8_t>(text[at + 1]) < 0xA0;
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      append_hex(out, byte);
    } else if (c1) {
      append_hex(out, byte);
      append_hex(out, static_cast<uint8_t>(text[at + 1]));
    } else {
      out.append(text.substr(at, taken));
    }
    at += taken;
  }
  return out;
}

std::string in_quotes(std::string_view text) {
  return "\"" + printable(text, kQuotedPrefixBytes) + "\"";
}

}  // namespace quarvelix::cli
