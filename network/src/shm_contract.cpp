// Validation of the shared configuration record.
#include "shm_contract.h"

namespace quarvelix {

bool is_valid(const QuarvelixConfig& record) {
  if (record.magic != QUARVELIX_CONFIG_MAGIC) return false;
#define QX_CHECK_BOUND(name, bound) \
  if (record.name > (bound)) return false;
  // Expands to one early return per listed field. For a field listed with kNoBound the comparison
  // is with UINT64_MAX, so it can never fail.
  QX_CONFIG_BASE_FIELDS(QX_CHECK_BOUND)
#undef QX_CHECK_BOUND
  const uint64_t max_prefix = record.target_family == QUARVELIX_FAMILY_IPV6 ? 128 : 32;
  // Any family other than IPv6 gets the limit of 32, so a prefix of 64 passes only with IPv6.
  return record.target_prefix_len <= max_prefix;
}

bool tail_fields_set(const QuarvelixConfig& record) {
  return record.extension_magic == QUARVELIX_EXTENSION_MAGIC &&
         (record.extension_flags & QUARVELIX_EXTENSION_TAIL_FIELDS) != 0;
}

void mark_tail_fields(QuarvelixConfig& record) {
  // Taken before the marker is written below; read afterwards it would be true for every record,
  // and leftover bytes would pass as real settings.
  const bool set = tail_fields_set(record);
#define QX_SETTLE_TAIL(name, bound) \
  if (!set || record.name > (bound)) record.name = 0;
  QX_CONFIG_TAIL_FIELDS(QX_SETTLE_TAIL)
#undef QX_SETTLE_TAIL
  if (!set) record.extension_flags = 0;  // bits of areas nobody announced mean nothing
  record.extension_magic = QUARVELIX_EXTENSION_MAGIC;
  record.extension_flags |= QUARVELIX_EXTENSION_TAIL_FIELDS;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the number of continuation bytes, the top bits of the code point and the
    // smallest code point that needs this length. E2 82 AC has two more bytes and starts at 0x2,
    // then grows to 0x82 and 0x20AC, above the minimum of 0x800.
    size_t extra;
    uint32_t code;
    uint32_t min_code;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1F, min_code = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0F, min_code = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07, min_code = 0x10000;
    } else {
      return false;
    }
    // Keeps bytes[i + k] inside the view when the text ends in the middle of a sequence.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string_view> text_field(const uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE]) {
  size_t len = 0;
  while (len < QUARVELIX_TEXT_FIELD_SIZE && field[len] != 0) ++len;
  // The view borrows the caller's array, so it must not outlive it; get_current_policy_name copies
  // the text out of its local buffer for that reason.
  const std::string_view text(reinterpret_cast<const char*>(field), len);
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace quarvelix
