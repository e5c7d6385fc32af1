// The one form of host and TLS server names, in which they are learnt and compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvelix {

// The single form of host and TLS server names: Unicode white space trimmed at both
// ends, trailing dots removed, ASCII letters lower-cased. Nothing when no text is left
// or the input is not UTF-8.
std::optional<std::string> normalize_semantic_name(std::string_view text);
// The same for a C string from the host: nothing for a null pointer.
std::optional<std::string> normalized_name_from_cstr(const char* text);

}  // namespace quarvelix
