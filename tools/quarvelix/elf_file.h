// ELF files read with a bound on each part: the header, the program and section headers
// and what they point at, of either word size, little-endian. One place reads the format
// for the command's checks of a library to preload and of a program to run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvelix::cli {

// Up to `length` bytes of a file from `offset`, fewer at its end.
using ReadAt = std::function<std::string(uint64_t offset, size_t length)>;

// `read` over an open file.
class InputFile;
ReadAt read_at(InputFile& file);

struct ElfSegment {
  uint32_t type;  // PT_*
  uint64_t offset;
  uint64_t file_size;
};

struct ElfSection {
  std::string name;
  uint32_t type;  // SHT_*
  uint64_t offset;
  uint64_t size;
};

class ElfFile {
 public:
  // Far more than any program or library has; past them a table is not read.
  static constexpr size_t kMaxSegments = 256;
  static constexpr size_t kMaxSections = 4096;
  static constexpr size_t kMaxEntryBytes = 256;  // the standard's are 32 to 64
  static constexpr size_t kMaxSectionNamesBytes = 1 << 20;

  // Nothing when the first bytes are not a little-endian ELF header of either word size.
  static std::optional<ElfFile> open(ReadAt read);

  bool wide() const { return wide_; }  // 64-bit
  uint16_t type() const { return half(16); }  // ET_*
  uint16_t machine() const { return half(18); }  // EM_*

  // The program headers; nothing when they are not readable whole.
  std::optional<std::vector<ElfSegment>> segments() const;
  // The section headers with their names; empty when there are none (a stripped table) or
  // they are not readable.
  std::vector<ElfSection> sections() const;
  // Up to `length` bytes of the file from `offset`.
  std::string bytes(uint64_t offset, size_t length) const { return read_(offset, length); }

 private:
  ElfFile(ReadAt read, std::string header, bool wide)
      : read_(std::move(read)), header_(std::move(header)), wide_(wide) {}
  uint16_t half(size_t at) const;
  uint64_t word(size_t at32, size_t at64) const;

  ReadAt read_;
  std::string header_;
  bool wide_;
};

// A field of `width` bytes (little-endian) at `offset` of `bytes`, or 0 past their end.
uint64_t little_endian_field(const std::string& bytes, uint64_t offset, size_t width);

}  // namespace quarvelix::cli
