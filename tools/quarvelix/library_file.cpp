// ELF header, program headers and dynamic section read with a bound on each, enough to
// tell a preloadable shared object from anything else.
#include "library_file.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "input_file.h"

namespace quarvelix::cli {
namespace {

#if defined(__x86_64__)
constexpr unsigned char kClass = ELFCLASS64;
constexpr uint16_t kMachine = EM_X86_64;
constexpr const char* kArchitecture = "x86_64";
#else
constexpr unsigned char kClass = ELFCLASS32;
constexpr uint16_t kMachine = EM_386;
constexpr const char* kArchitecture = "i386";
#endif
constexpr bool kWide = kClass == ELFCLASS64;

// Far more than a shared object has; past them the file is not one the loader makes use of.
constexpr size_t kMaxProgramHeaders = 256;
constexpr uint64_t kMaxDynamicBytes = 1 << 20;

uint64_t little_endian(const unsigned char* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

// A field of `width` bytes at `offset`, or 0 past the end of `bytes`.
uint64_t field(const std::vector<unsigned char>& bytes, size_t offset, size_t width) {
  return offset + width <= bytes.size() ? little_endian(bytes.data() + offset, width) : 0;
}

std::vector<unsigned char> read_part(InputFile& file, uint64_t offset, size_t length) {
  std::vector<unsigned char> bytes(length);
  bytes.resize(file.read_at(offset, reinterpret_cast<char*>(bytes.data()), length));
  return bytes;
}

}  // namespace

std::optional<std::string> preload_problem(const std::string& path) {
  try {
    InputFile file(path);
    const size_t word = kWide ? 8 : 4;
    const std::vector<unsigned char> header = read_part(file, 0, kWide ? 64 : 52);
    if (header.size() < (kWide ? 64u : 52u) || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) {
      return path + ": not a shared library (no ELF header)";
    }
    if (header[EI_CLASS] != kClass || header[EI_DATA] != ELFDATA2LSB ||
        field(header, 18, 2) != kMachine) {
      return path + ": built for another architecture; the programs run here need an " +
             kArchitecture + " library";
    }
    if (field(header, 16, 2) != ET_DYN) return path + ": not a shared library";

    // e_phoff, e_phentsize and e_phnum.
    const uint64_t table = field(header, kWide ? 32 : 28, word);
    const size_t entry_size = field(header, kWide ? 54 : 42, 2);
    const size_t entries = field(header, kWide ? 56 : 44, 2);
    if (entry_size < (kWide ? 56u : 32u) || entries > kMaxProgramHeaders) {
      return path + ": not a shared library (its program headers are not readable)";
    }
    const std::vector<unsigned char> headers = read_part(file, table, entry_size * entries);
    for (size_t i = 0; i < entries; ++i) {
      const size_t at = i * entry_size;
      if (field(headers, at, 4) != PT_DYNAMIC) continue;
      // p_offset and p_filesz.
      const uint64_t offset = field(headers, at + (kWide ? 8 : 4), word);
      const uint64_t size = field(headers, at + (kWide ? 32 : 16), word);
      const std::vector<unsigned char> dynamic =
          read_part(file, offset, static_cast<size_t>(std::min(size, kMaxDynamicBytes)));
      for (size_t d = 0; d + 2 * word <= dynamic.size(); d += 2 * word) {
        const uint64_t tag = field(dynamic, d, word);
        if (tag == DT_NULL) break;
        if (tag == DT_FLAGS_1 && (field(dynamic, d + word, word) & DF_1_PIE) != 0) {
          return path + ": a program, not a shared library (the loader preloads no program)";
        }
      }
      return std::nullopt;
    }
    return path + ": not a shared library (no dynamic section)";
  } catch (const FileError& error) {
    return std::string(error.what());
  }
}

}  // namespace quarvelix::cli
