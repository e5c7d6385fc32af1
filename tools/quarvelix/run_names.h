// The names of what run makes in the shared-memory directory: its regions, and the
// directories that hold its policy-name locks. Names there are a format: ls, set and show
// of one version find the runs of another.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace quarvelix::cli {

// How many hex digits a region name's random part has: 64 bits, which no other user can
// guess to make the name first.
inline constexpr size_t kRunTokenDigits = 16;

// "/quarvelix-run.<program pid>.<token>": the program's id for ls, which tells by it
// whether the program lives, and a random token (kRunTokenDigits lowercase hex digits).
std::string run_region_name(pid_t program, std::string_view token);

// The program's id from an entry of the shared-memory directory: "quarvelix-run.<pid>.<token>",
// or "quarvelix-run.<pid>" as earlier versions named their regions. Nothing for any other
// name.
std::optional<pid_t> program_of_entry(std::string_view entry);

// Directories of policy-name locks are "quarvelix-names.<uid>.<random>"; whose they are is
// told by their owner, never by the name.
inline constexpr std::string_view kNameLockDirectoryPrefix = "quarvelix-names.";

// The lock file of a policy name in such a directory: the name in hex, since a policy name
// may hold any character but NUL ('/' included).
std::string name_lock_file(std::string_view policy_name);

}  // namespace quarvelix::cli
