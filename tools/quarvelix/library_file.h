// Whether a file can be preloaded into the programs this command runs: an ELF shared
// object for this command's architecture that the loader takes (not a program, which it
// refuses with a message of its own and then runs the program without faults).
#pragma once

#include <optional>
#include <string>

namespace quarvelix::cli {

// Why `path` cannot be preloaded, starting with the path; nothing when it can.
std::optional<std::string> preload_problem(const std::string& path);

}  // namespace quarvelix::cli
