// What a program file is: its ELF program headers (an interpreter means the loader starts
// it), its notes and section names (a Go build ID or build information means Go), and its
// mode and owner (secure mode).
#include "program_file.h"

#include <elf.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input_file.h"
#include "text.h"

namespace quarvelix::cli {
namespace {

// Notes are a few hundred bytes; a note segment past this is not read further.
constexpr size_t kMaxNoteBytes = 64 * 1024;
// The Go linker's build ID note: owner "Go", type 4.
constexpr std::string_view kGoNoteOwner("Go\0", 3);
constexpr uint32_t kGoBuildIdNote = 4;

uint64_t padded(uint64_t size) { return (size + 3) & ~uint64_t{3}; }

// Whether the notes in `bytes` (a PT_NOTE segment) hold Go's build ID.
bool holds_go_note(const std::string& bytes) {
  uint64_t at = 0;
  while (at + 12 <= bytes.size()) {
    const uint64_t name_size = little_endian_field(bytes, at, 4);
    const uint64_t description_size = little_endian_field(bytes, at + 4, 4);
    const uint64_t type = little_endian_field(bytes, at + 8, 4);
    const uint64_t name_at = at + 12;
    if (padded(name_size) > bytes.size() - name_at) return false;
    const std::string_view name(bytes.data() + name_at, name_size);
    if (type == kGoBuildIdNote && name.substr(0, kGoNoteOwner.size()) == kGoNoteOwner) return true;
    const uint64_t next = name_at + padded(name_size);
    if (padded(description_size) > bytes.size() - next) return false;
    at = next + padded(description_size);
  }
  return false;
}

bool is_go(const ElfFile& elf, const std::vector<ElfSegment>& segments) {
  for (const ElfSegment& segment : segments) {
    if (segment.type != PT_NOTE) continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(segment.file_size, kMaxNoteBytes));
    if (holds_go_note(elf.bytes(segment.offset, length))) return true;
  }
  // A build whose notes were dropped still has the build information Go programs read.
  for (const ElfSection& section : elf.sections()) {
    if (section.name == ".go.buildinfo" || section.name == ".note.go.buildid") return true;
  }
  return false;
}

}  // namespace

ProgramKind program_kind(const ReadAt& read) {
  const std::optional<ElfFile> elf = ElfFile::open(read);
  if (!elf || (elf->type() != ET_EXEC && elf->type() != ET_DYN)) return ProgramKind::Unknown;
  const auto segments = elf->segments();
  if (!segments) return ProgramKind::Unknown;
  if (is_go(*elf, *segments)) return ProgramKind::Go;
  const bool interpreted = std::any_of(segments->begin(), segments->end(),
                                       [](const ElfSegment& s) { return s.type == PT_INTERP; });
  return interpreted ? ProgramKind::Dynamic : ProgramKind::Static;
}

std::optional<std::string> secure_mode_reason(const struct stat& file, uid_t real_uid,
                                              gid_t real_gid, bool nosuid_mount,
                                              bool file_capabilities) {
  if (!nosuid_mount) {
    if ((file.st_mode & S_ISUID) != 0 && file.st_uid != real_uid) return "is set-user-ID";
    if ((file.st_mode & S_ISGID) != 0 && file.st_gid != real_gid) return "is set-group-ID";
    if (file_capabilities) return "has file capabilities";
  }
  return std::nullopt;
}

std::optional<std::string> program_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  // execvp's own default when PATH is not set.
  const char* path = std::getenv("PATH");
  const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    const size_t end = std::min(directories.find(':', start), directories.size());
    std::string directory(directories.substr(start, end - start));
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<PreloadObstacle> preload_obstacle(const std::string& program) {
  const std::optional<std::string> path = program_path(program);
  if (!path) return std::nullopt;
  try {
    InputFile file(*path);
    struct stat st;
    struct statvfs mount;
    if (stat(path->c_str(), &st) == 0) {
      const bool nosuid = statvfs(path->c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) != 0;
      const bool capabilities = getxattr(path->c_str(), "security.capability", nullptr, 0) > 0;
      if (auto reason = secure_mode_reason(st, getuid(), getgid(), nosuid, capabilities)) {
        return PreloadObstacle{PreloadObstacle::Kind::SecureMode, *reason};
      }
    }
    switch (program_kind(read_at(file))) {
      case ProgramKind::Static:
        return PreloadObstacle{PreloadObstacle::Kind::Static, "is statically linked"};
      case ProgramKind::Go:
        return PreloadObstacle{PreloadObstacle::Kind::Go, "is a Go program"};
      case ProgramKind::Dynamic:
      case ProgramKind::Unknown:
        break;
    }
  } catch (const FileError&) {
    // Unreadable (execute-only, or gone): starting it says what there is to say.
  }
  return std::nullopt;
}

std::optional<std::string> out_of_reach(const std::string& program) {
  const std::optional<PreloadObstacle> obstacle = preload_obstacle(program);
  if (!obstacle) return std::nullopt;
  const std::string shown = printable(program, 256) + " " + obstacle->reason;
  switch (obstacle->kind) {
    case PreloadObstacle::Kind::Static:
      return shown + ": nothing can be preloaded into it, so it runs without faults";
    case PreloadObstacle::Kind::Go:
      return shown +
             ": its network calls bypass the C library, so only the name lookups of "
             "a cgo build are faulted";
    case PreloadObstacle::Kind::SecureMode:
      break;
  }
  return shown + ": the loader preloads nothing into it, so it runs without faults";
}

}  // namespace quarvelix::cli
