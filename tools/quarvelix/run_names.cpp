// Names of run regions and of policy-name lock files, written and read in one place.
#include "run_names.h"

#include <algorithm>

namespace quarvelix::cli {
namespace {

constexpr std::string_view kRunPrefix = "quarvelix-run.";
constexpr char kHex[] = "0123456789abcdef";

bool is_token(std::string_view text) {
  return text.size() == kRunTokenDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string run_region_name(pid_t program, std::string_view token) {
  return "/" + std::string(kRunPrefix) + std::to_string(program) + "." + std::string(token);
}

std::optional<pid_t> program_of_entry(std::string_view entry) {
  if (entry.substr(0, kRunPrefix.size()) != kRunPrefix) return std::nullopt;
  std::string_view digits = entry.substr(kRunPrefix.size());
  const size_t dot = digits.find('.');
  if (dot != std::string_view::npos) {
    if (!is_token(digits.substr(dot + 1))) return std::nullopt;
    digits = digits.substr(0, dot);
  }
  // A process id as the kernel writes it: 1 to 9 digits, no leading zero.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

std::string name_lock_file(std::string_view policy_name) {
  std::string file = "name-";
  for (char c : policy_name) {
    const auto byte = static_cast<unsigned char>(c);
    file += kHex[byte >> 4];
    file += kHex[byte & 0xF];
  }
  return file;
}

}  // namespace quarvelix::cli
