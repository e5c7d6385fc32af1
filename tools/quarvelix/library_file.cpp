// The ELF header, program headers and dynamic section, enough to tell a preloadable shared
// object from anything else.
#include "library_file.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>

#include "elf_file.h"
#include "input_file.h"

namespace quarvelix::cli {
namespace {

#if defined(__x86_64__)
constexpr bool kWide = true;
constexpr uint16_t kMachine = EM_X86_64;
constexpr const char* kArchitecture = "x86_64";
#else
constexpr bool kWide = false;
constexpr uint16_t kMachine = EM_386;
constexpr const char* kArchitecture = "i386";
#endif

// Far more than a shared object has; past them the file is not one the loader makes use of.
constexpr uint64_t kMaxDynamicBytes = 1 << 20;

// Whether the dynamic section marks a position-independent program.
bool marks_a_program(const std::string& dynamic) {
  const size_t word = kWide ? 8 : 4;
  for (size_t d = 0; d + 2 * word <= dynamic.size(); d += 2 * word) {
    const uint64_t tag = little_endian_field(dynamic, d, word);
    if (tag == DT_NULL) break;
    if (tag == DT_FLAGS_1 && (little_endian_field(dynamic, d + word, word) & DF_1_PIE) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> preload_problem(const std::string& path) {
  try {
    InputFile file(path);
    const std::optional<ElfFile> elf = ElfFile::open(read_at(file));
    if (!elf) return path + ": not a shared library (no ELF header)";
    if (elf->wide() != kWide || elf->machine() != kMachine) {
      return path + ": built for another architecture; the programs run here need an " +
             kArchitecture + " library";
    }
    if (elf->type() != ET_DYN) return path + ": not a shared library";
    const auto segments = elf->segments();
    if (!segments) return path + ": not a shared library (its program headers are not readable)";
    for (const ElfSegment& segment : *segments) {
      if (segment.type != PT_DYNAMIC) continue;
      const std::string dynamic = elf->bytes(
          segment.offset, static_cast<size_t>(std::min(segment.file_size, kMaxDynamicBytes)));
      if (marks_a_program(dynamic)) {
        return path + ": a program, not a shared library (the loader preloads no program)";
      }
      return std::nullopt;
    }
    return path + ": not a shared library (no dynamic section)";
  } catch (const FileError& error) {
    return std::string(error.what());
  }
}

}  // namespace quarvelix::cli
