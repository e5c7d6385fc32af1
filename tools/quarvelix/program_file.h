// What a program file is, as far as a preloaded library is concerned: started by the loader
// (which takes the preload), statically linked, or a Go program, whose network calls bypass
// the C library; and whether the loader starts it in secure mode, where it preloads nothing
// named by a path. Read from the ELF bytes with a bound on each part, for run's warning and
// for whatever reaches such programs another way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "elf_file.h"

namespace quarvelix::cli {

enum class ProgramKind {
  Unknown,  // not an ELF program (a script, a damaged file): nothing to say
  Dynamic,  // the loader starts it and takes the preload
  Static,   // no loader: nothing is preloaded
  Go,       // a Go program, dynamically linked or not: its network calls are system calls
};

// The kind of the ELF file `read` gives (either word size, little-endian).
ProgramKind program_kind(const ReadAt& read);

// Why the loader would start the program in secure mode ("is set-user-ID", "is set-group-ID",
// "has file capabilities"), or nothing: the set-user-ID or
// set-group-ID bit of a file owned by another user or group than the real one (a mount
// with nosuid ignores them), or file capabilities.
std::optional<std::string> secure_mode_reason(const struct stat& file, uid_t real_uid,
                                              gid_t real_gid, bool nosuid_mount,
                                              bool file_capabilities);

// The file execvp would start for `program` (searched in PATH when it has no slash), or
// nothing when there is none.
std::optional<std::string> program_path(const std::string& program);

// Why the preloaded library cannot reach a program: the kind, and the words that say it
// ("is statically linked", "is a Go program", "is set-user-ID" ...).
struct PreloadObstacle {
  enum class Kind { SecureMode, Static, Go } kind;
  std::string reason;
};

// What keeps the preload from `program`, or nothing when nothing does (or the file cannot be
// read: starting it will say). The notify backend reaches such programs.
std::optional<PreloadObstacle> preload_obstacle(const std::string& program);

// One line on why faults cannot reach `program` through the preloaded library, or nothing
// when they can: preload_obstacle said for a person.
std::optional<std::string> out_of_reach(const std::string& program);

}  // namespace quarvelix::cli
