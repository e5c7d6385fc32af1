// Escaping and cutting text for terminals and messages.
#include "text.h"

#include <cstdint>

namespace quarvelix::cli {
namespace {

// Length of the UTF-8 character at the start of `text`, or 0 when it is not one (an
// overlong form, a surrogate, past U+10FFFF or cut short).
size_t utf8_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(0);
  if (first < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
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
