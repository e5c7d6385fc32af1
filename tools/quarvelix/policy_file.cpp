// Policy files: the option names as TOML keys, so a file and a command line read alike.
#include <toml++/toml.h>

#include "input_file.h"
#include "policy.h"
#include "text.h"

namespace quarvelix::cli {
namespace {

std::string origin_of(const std::string& source, const toml::node& node, const std::string& key) {
  return source + ":" + std::to_string(node.source().begin.line) + ": " + key;
}

// Text as the file holds it, refused past kMaxPolicyTextBytes (no setting needs more) or
// with a NUL byte (TOML's \u0000).
const std::string& checked_text(const toml::value<std::string>& text, const std::string& origin) {
  const std::string& value = text.get();
  if (value.size() > kMaxPolicyTextBytes) {
    throw UsageError(origin + ": a text of " + std::to_string(value.size()) +
                     " bytes is too long (at most " + std::to_string(kMaxPolicyTextBytes) +
                     "), starting " + in_quotes(value));
  }
  // No setting holds one, and a value cut at it would say less than it seems to.
  if (value.find('\0') != std::string::npos) {
    throw UsageError(origin + ": a NUL byte in " + in_quotes(value));
  }
  return value;
}

// A value as the text an option would carry: strings as they are, whole numbers in
// decimal, booleans as true or false.
std::string value_text(const toml::node& node, const std::string& origin) {
  if (const auto* text = node.as_string()) return checked_text(*text, origin);
  if (const auto* number = node.as_integer()) {
    if (number->get() < 0) throw UsageError(origin + ": negative values are not allowed");
    return std::to_string(number->get());
  }
  if (const auto* flag = node.as_boolean()) return flag->get() ? "true" : "false";
  if (node.is_floating_point()) {
    throw UsageError(origin + ": write the value as text with its unit, e.g. \"1.5s\" or \"0.5%\"");
  }
  throw UsageError(origin + ": expected a text, a number or true/false");
}

}  // namespace

PolicySettings parse_policy_file(std::string_view toml_text, const std::string& source) {
  toml::table table;
  try {
    table = toml::parse(toml_text, source);
  } catch (const toml::parse_error& error) {
    throw UsageError(source + ":" + std::to_string(error.source().begin.line) + ": " +
                     std::string(error.description()));
  }
  PolicySettings policy;
  for (auto&& [raw_key, node] : table) {
    std::string key(raw_key.str());
    for (char& c : key) {
      if (c == '_') c = '-';
    }
    const std::string origin = origin_of(source, node, key);
    if (key == "name") {
      const auto* text = node.as_string();
      if (text == nullptr) throw UsageError(origin + ": expected a text");
      policy.name = SettingValue{checked_text(*text, origin), origin};
    } else if (key == "target" || key == "targets") {
      if (const auto* list = node.as_array()) {
        for (const toml::node& item : *list) {
          const auto* text = item.as_string();
          const std::string item_origin = origin_of(source, item, key);
          if (text == nullptr)
            throw UsageError(item_origin + ": expected a text such as \"port=443\"");
          policy.targets.push_back({checked_text(*text, item_origin), item_origin});
        }
      } else if (const auto* text = node.as_string()) {
        policy.targets.push_back({checked_text(*text, origin), origin});
      } else {
        throw UsageError(origin + ": expected a text or a list of texts");
      }
    } else if (key == "all-descriptors") {
      policy.all_descriptors = SettingValue{value_text(node, origin), origin};
    } else if (setting_info(key) != nullptr) {
      policy.settings[key] = SettingValue{value_text(node, origin), origin};
    } else {
      throw UsageError(source + ":" + std::to_string(node.source().begin.line) + ": " +
                       printable(key, kQuotedPrefixBytes) +
                       ": unknown setting (the keys are the options of quarvelix run)");
    }
  }
  return policy;
}

std::string read_policy_text(const std::string& path) {
  try {
    return read_small_file(path, kMaxPolicyFileBytes, "a policy file");
  } catch (const FileError& error) {
    throw UsageError(error.what());
  }
}

PolicySettings read_policy_file(const std::string& path) {
  return parse_policy_file(read_policy_text(path), path);
}

}  // namespace quarvelix::cli
