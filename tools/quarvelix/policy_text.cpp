// Policies as option text, read with the command's own option table, and shown as show
// shows them.
#include "policy_text.h"

#include <CLI/CLI.hpp>

#include "options.h"
#include "text.h"

namespace quarvelix::cli {
namespace {

// A carriage return is not a blank here, so it stays part of the word it touches.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A switch is shown as its option alone: it is only ever shown when on.
std::string option_text(const std::string& name, const std::string& value) {
  const SettingInfo* info = setting_info(name);
  if (info != nullptr && info->value_hint.empty()) return "--" + name;
  return "--" + name + " " + value;
}

}  // namespace

// Each branch leaves `i` on the last byte it used, and the loop's own step moves past it. Quoted
// and unquoted stretches append to the same `word`, so --target 'port=4'43 gives the two words
// --target and port=443.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' sets it without adding a byte, so an empty value is kept
  // as a word, while a run of blanks adds nothing.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // A backslash that is the last byte has nothing to keep and is dropped.
      if (++i < text.size()) word += text[i];
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw UsageError("a ' is not closed in the options");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) throw UsageError("a \" is not closed in the options");
        if (text[i] == '"') break;
        // Before any other byte, or at the end of the text, the backslash inside double quotes is
        // an ordinary byte and is kept.
        const bool escape = text[i] == '\\' && i + 1 < text.size() &&
                            std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos;
        if (escape) ++i;
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

PolicySettings parse_policy_words(const std::vector<std::string>& words) {
  // A C caller's text would end at the NUL, and a value cut there says less than it seems
  // to ("port=80\0,addr=10.0.0.1" would fault every address).
  for (const std::string& word : words) {
    if (word.find('\0') != std::string::npos) {
      throw UsageError("a NUL byte in the options, in " + in_quotes(word));
    }
  }
  CLI::App app{"", "quarvelix"};
  // Takes away CLI11's built-in --help, and the next call collects words no option takes instead
  // of throwing, so that they are refused below in this function's own words.
  app.set_help_flag();
  app.allow_extras();
  PolicyOptions options(app);
  // CLI11's vector overload takes arguments from the back, so the words go in reversed; in written
  // order, --latency 100ms would be met as 100ms first.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }
  const std::vector<std::string> extra = app.remaining();
  if (!extra.empty()) {
    // A lone "-" is reported as an argument, not as an option.
    const bool option = extra.front().size() > 1 && extra.front()[0] == '-';
    throw UsageError(std::string(option ? "unknown option " : "unexpected argument ") +
                     in_quotes(extra.front()) + " (the options are those of quarvelix set)");
  }
  PolicySettings policy = options.policy();
  if (policy.name) {
    throw UsageError(policy.name->origin +
                     ": a name is not a fault setting (the region is chosen when it is opened)");
  }
  return policy;
}

std::string describe_policy(const control::Policy& policy) {
  const auto settings = render_settings(policy.record);
  const auto targets = render_scope(policy.rules, policy.record.target_rule_count);
  std::string out = settings.empty() ? "faults: none\n" : "faults:\n";
  for (const auto& [name, value] : settings) out += "  " + option_text(name, value) + "\n";
  // The two whole-scope answers of render_scope are recognised only as the sole entry; any other
  // list is shown target by target.
  if (targets == std::vector<std::string>{"default"}) {
    out += "targets: every IP peer and every name lookup (the default)\n";
  } else if (targets == std::vector<std::string>{"all-descriptors"}) {
    out += "targets: every descriptor (--all-descriptors)\n";
  } else {
    out += "targets:\n";
    // Another controller may have written any bytes there.
    for (const std::string& target : targets) out += "  --target " + printable(target) + "\n";
  }
  return out;
}

}  // namespace quarvelix::cli
