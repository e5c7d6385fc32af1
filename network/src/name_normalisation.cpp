// Name normalisation: white space, trailing dots and ASCII case.
#include "name_normalisation.h"

#include <cstdint>

#include "shm_contract.h"

namespace quarvelix {

namespace {

// Code points with the White_Space property.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at text[i] of valid UTF-8; returns it and its length.
uint32_t decode_at(std::string_view text, size_t i, size_t& length) {
  const auto lead = static_cast<uint8_t>(text[i]);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's own bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E3 80
  // 80 it leaves 3, and two shifts by six bits give 0x3000, a white space.
  uint32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    code = (code << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  }
  return code;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t length;
    if (!is_white_space(decode_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last code point may span several bytes, so its start is found by stepping back over the
    // continuation bytes.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t length;
    if (!is_white_space(decode_at(text, start, length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

std::optional<std::string> normalize_semantic_name(std::string_view text) {
  // This check must come first: decode_at reads as many bytes as the lead byte announces, without
  // a bounds check.
  if (!is_valid_utf8(text)) return std::nullopt;
  // Trimming first brings the dots to the end: "Example.COM.. " ends as "example.com".
  text = trim_white_space(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string name(text);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::optional<std::string> normalized_name_from_cstr(const char* text) {
  // A string_view cannot be built from a null pointer, so null is answered before the conversion.
  if (text == nullptr) return std::nullopt;
  return normalize_semantic_name(text);
}

}  // namespace quarvelix
