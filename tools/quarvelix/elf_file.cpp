// ELF headers and tables read with a bound on each, from a file or from bytes in memory.
#include "elf_file.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "input_file.h"

namespace quarvelix::cli {

// A field that does not lie wholly within `bytes` reads as 0, which a caller cannot tell from a
// stored 0, so the callers check sizes first. The width is compared with what is left after
// `offset`, since `offset + width` could wrap for a huge offset. The bytes 34 12 (hex) read with
// width 2 give 0x1234, whatever the host's byte order; `width` must not exceed 8.
uint64_t little_endian_field(const std::string& bytes, uint64_t offset, size_t width) {
  if (offset > bytes.size() || width > bytes.size() - offset) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  }
  return value;
}

// The returned reader keeps a reference, so `file` must outlive it and any ElfFile opened with it.
// A read that comes up short gives a shorter string, which is how callers notice a truncated file.
ReadAt read_at(InputFile& file) {
  return [&file](uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    bytes.resize(file.read_at(offset, bytes.data(), length));
    return bytes;
  };
}

// Reads twice: the identification bytes tell the class, and only then is the header's full size
// known. Big-endian files are turned down, as every field is decoded as little-endian.
std::optional<ElfFile> ElfFile::open(ReadAt read) {
  std::string header = read(0, EI_NIDENT);
  if (header.size() < EI_NIDENT || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  const auto word_size = static_cast<unsigned char>(header[EI_CLASS]);
  if ((word_size != ELFCLASS32 && word_size != ELFCLASS64) || header[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  const bool wide = word_size == ELFCLASS64;
  const size_t size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  // Read again from offset 0, so that the offsetof values used later index `header_` directly.
  header = read(0, size);
  if (header.size() < size) return std::nullopt;
  return ElfFile(std::move(read), std::move(header), wide);
}

uint16_t ElfFile::half(size_t at) const {
  return static_cast<uint16_t>(little_endian_field(header_, at, 2));
}

// Takes two offsets because address-sized fields move between the classes: e_phoff is at 28 in a
// 32-bit header and at 32 in a 64-bit one.
uint64_t ElfFile::word(size_t at32, size_t at64) const {
  return wide_ ? little_endian_field(header_, at64, 8) : little_endian_field(header_, at32, 4);
}

// Nothing means a table that is refused or cut short; an empty list means a well-formed header
// that counts no segments.
std::optional<std::vector<ElfSegment>> ElfFile::segments() const {
  const uint64_t table = word(offsetof(Elf32_Ehdr, e_phoff), offsetof(Elf64_Ehdr, e_phoff));
  const size_t entry_size = half(wide_ ? offsetof(Elf64_Ehdr, e_phentsize)
                                       : offsetof(Elf32_Ehdr, e_phentsize));
  const size_t count = half(wide_ ? offsetof(Elf64_Ehdr, e_phnum) : offsetof(Elf32_Ehdr, e_phnum));
  // Entries larger than the known struct are accepted, since the loop steps by `entry_size`; the
  // upper limits bound the read below.
  if (entry_size < (wide_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)) ||
      entry_size > kMaxEntryBytes || count > kMaxSegments) {
    return std::nullopt;
  }
  const std::string entries = read_(table, entry_size * count);
  if (entries.size() < entry_size * count) return std::nullopt;
  std::vector<ElfSegment> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * entry_size;
    ElfSegment segment{};
    // p_type comes first in both classes, so it needs no case of its own.
    segment.type = static_cast<uint32_t>(little_endian_field(entries, at, 4));
    if (wide_) {
      segment.offset = little_endian_field(entries, at + offsetof(Elf64_Phdr, p_offset), 8);
      segment.file_size = little_endian_field(entries, at + offsetof(Elf64_Phdr, p_filesz), 8);
    } else {
      segment.offset = little_endian_field(entries, at + offsetof(Elf32_Phdr, p_offset), 4);
      segment.file_size = little_endian_field(entries, at + offsetof(Elf32_Phdr, p_filesz), 4);
    }
    out.push_back(segment);
  }
  return out;
}

// Unlike segments(), answers with an empty list both for a file without a section table and for a
// table it refuses.
std::vector<ElfSection> ElfFile::sections() const {
  const uint64_t table = word(offsetof(Elf32_Ehdr, e_shoff), offsetof(Elf64_Ehdr, e_shoff));
  const size_t entry_size = half(wide_ ? offsetof(Elf64_Ehdr, e_shentsize)
                                       : offsetof(Elf32_Ehdr, e_shentsize));
  const size_t count = half(wide_ ? offsetof(Elf64_Ehdr, e_shnum) : offsetof(Elf32_Ehdr, e_shnum));
  const size_t names_index =
      half(wide_ ? offsetof(Elf64_Ehdr, e_shstrndx) : offsetof(Elf32_Ehdr, e_shstrndx));
  // An offset of 0 is ELF's mark for no section table. Requiring `names_index < count` also
  // rejects a count of 0 and keeps `out[names_index]` within the list.
  if (table == 0 || entry_size < (wide_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)) ||
      entry_size > kMaxEntryBytes || count > kMaxSections || names_index >= count) {
    return {};
  }
  const std::string entries = read_(table, entry_size * count);
  if (entries.size() < entry_size * count) return {};
  std::vector<ElfSection> out;
  // Names wait for a second pass, because the section that holds their text may come anywhere in
  // the table.
  std::vector<uint32_t> name_offsets;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * entry_size;
    ElfSection section{};
    name_offsets.push_back(static_cast<uint32_t>(little_endian_field(entries, at, 4)));
    section.type = static_cast<uint32_t>(little_endian_field(entries, at + 4, 4));
    if (wide_) {
      section.offset = little_endian_field(entries, at + offsetof(Elf64_Shdr, sh_offset), 8);
      section.size = little_endian_field(entries, at + offsetof(Elf64_Shdr, sh_size), 8);
    } else {
      section.offset = little_endian_field(entries, at + offsetof(Elf32_Shdr, sh_offset), 4);
      section.size = little_endian_field(entries, at + offsetof(Elf32_Shdr, sh_size), 4);
    }
    out.push_back(section);
  }
  const ElfSection& names = out[names_index];
  // A short or capped read is no failure here: sections whose names start beyond the text just
  // stay unnamed.
  const std::string text =
      read_(names.offset, static_cast<size_t>(std::min<uint64_t>(names.size, kMaxSectionNamesBytes)));
  for (size_t i = 0; i < count; ++i) {
    if (name_offsets[i] < text.size()) {
      const char* start = text.data() + name_offsets[i];
      // The length is limited to the text left, as the last name may lack its terminator. With the
      // text "\0.text\0", offset 1 gives ".text" and offset 0 an empty name.
      out[i].name.assign(start, strnlen(start, text.size() - name_offsets[i]));
    }
  }
  return out;
}

}  // namespace quarvelix::cli
