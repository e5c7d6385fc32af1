// Text from other people (recordings, policy files, option values) made safe to show: in
// messages only a short prefix, and never a terminal control character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvelix::cli {

// How much of a refused value a message quotes.
inline constexpr size_t kQuotedPrefixBytes = 40;

// `text` with every control character (C0, DEL and the C1 range U+0080 to U+009F, which
// terminals read as escape sequences) and every byte that is not part of UTF-8 written as
// \xNN, and cut after `max_bytes` of `text` (never inside a character)
// with "..." added.
std::string printable(std::string_view text, size_t max_bytes = SIZE_MAX);

// printable(text) of at most kQuotedPrefixBytes, in double quotes, for messages. (Not
// "quoted", which std::quoted would take over by argument-dependent lookup.)
std::string in_quotes(std::string_view text);

}  // namespace quarvelix::cli
