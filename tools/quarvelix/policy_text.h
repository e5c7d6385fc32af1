// A policy as one text in the command's option syntax ("--latency 100ms --target
// port=443"), and a policy shown as `show` shows it: what the control library takes and
// gives, so that it reads and writes exactly what the command does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "policy.h"

namespace quarvelix::cli {

// The words of `text` as a POSIX shell splits them: blanks separate words, '...' keeps
// every byte, "..." keeps every byte but takes \" \\ \$ \` as escapes, and a backslash
// elsewhere keeps the next byte. No expansion of any kind. Throws UsageError for a quote
// that is not closed.
std::vector<std::string> split_words(std::string_view text);

// The fault options, --target, --all-descriptors and --policy of run and set, read from
// `words` by the command's own option table. --name is refused: the region is chosen
// already, and so is a NUL byte in any word. Throws UsageError naming the option, the
// value and what is allowed.
PolicySettings parse_policy_words(const std::vector<std::string>& words);

// What show prints for a policy: "faults:" with one option a line, then the targets, with
// control characters and bytes that are not UTF-8 escaped.
std::string describe_policy(const control::Policy& policy);

}  // namespace quarvelix::cli
