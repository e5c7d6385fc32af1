/*
 * Builds small ELF images in memory and checks which kind program_kind gives them, then checks
 * when secure_mode_reason finds a reason in a file's mode, owner and mount. A Synthetic describes
 * an image, build lays it out with the 64-bit or 32-bit structs, and from wraps the bytes as the
 * reader that program_kind pulls from. name_of turns kinds into words, so a failed check prints
 * "go" and not a number. Two real programs from the running system go through the same path.
 */
#include "program_file.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quarvelix::cli {
namespace {

// A synthetic ELF program: a header, program headers of the given types (a PT_NOTE one
// holding `note`), and, when `section_names` are given, a section table with those names.
struct Synthetic {
  // Picks the Elf64 or Elf32 structs and also the EI_CLASS byte, so the two agree in an image.
  bool wide = true;
  uint16_t type = ET_DYN;
  std::vector<uint32_t> segments;
  std::string note;
  std::vector<std::string> section_names;
};

// Writes the raw bytes of `value` at `at`, first growing the string with zero bytes if it ends too
// early. It never shrinks the string, so a header can be written over the start of a finished
// image.
template <typename T>
void put(std::string& bytes, size_t at, T value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);  // little-endian, as the host
}

// A Go build ID note as the Go linker writes it: owner "Go" padded to 4, type 4.
std::string go_note() {
  std::string note;
  put<uint32_t>(note, 0, 4);   // name size
  put<uint32_t>(note, 4, 8);   // description size
  put<uint32_t>(note, 8, 4);   // type
  // The length 4 is given because a string built from the bare literal would stop at the first NUL
  // and lose the padding. The whole note is 12 + 4 + 8 = 24 bytes.
  note += std::string("Go\0\0", 4) + "buildid!";
  return note;
}

// The same layout with owner "GNU": 12 + 4 + 4 = 20 bytes, a multiple of 4, so a note appended to
// it starts aligned.
std::string gnu_build_id_note() {
  std::string note;
  put<uint32_t>(note, 0, 4);
  put<uint32_t>(note, 4, 4);
  put<uint32_t>(note, 8, NT_GNU_BUILD_ID);
  note += std::string("GNU\0", 4) + "abcd";
  return note;
}

// Lays the image out as header, program headers, note, section names, section table. The order
// matters because offsets are taken from the size of `bytes` as it grows.
template <typename Ehdr, typename Phdr, typename Shdr>
std::string build(const Synthetic& s) {
  std::string bytes(sizeof(Ehdr), '\0');
  Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = s.wide ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = s.type;
  header.e_phoff = sizeof(Ehdr);
  header.e_phentsize = sizeof(Phdr);
  header.e_phnum = static_cast<uint16_t>(s.segments.size());
  // The note follows the last program header: with two 64-bit segments that is 64 + 2 * 56 = 176.
  const size_t note_at = sizeof(Ehdr) + s.segments.size() * sizeof(Phdr);
  for (size_t i = 0; i < s.segments.size(); ++i) {
    Phdr segment{};
    segment.p_type = s.segments[i];
    // Only note segments get an offset and a size; the others are told apart by type alone.
    if (segment.p_type == PT_NOTE) {
      segment.p_offset = note_at;
      segment.p_filesz = s.note.size();
    }
    put(bytes, sizeof(Ehdr) + i * sizeof(Phdr), segment);
  }
  bytes.resize(note_at);
  bytes += s.note;
  if (!s.section_names.empty()) {
    // The name table starts with a NUL, so offset 0 is the empty name. With ".text",
    // ".go.buildinfo" and ".data" the names start at 1, 7 and 21, and ".shstrtab" at 27.
    std::string names(1, '\0');
    std::vector<uint32_t> offsets;
    for (const std::string& name : s.section_names) {
      offsets.push_back(static_cast<uint32_t>(names.size()));
      names += name + '\0';
    }
    // The table's own name goes in last, which is why e_shstrndx below is the last index.
    offsets.push_back(static_cast<uint32_t>(names.size()));
    names += std::string(".shstrtab") + '\0';
    const size_t names_at = bytes.size();
    bytes += names;
    header.e_shoff = bytes.size();
    header.e_shentsize = sizeof(Shdr);
    header.e_shnum = static_cast<uint16_t>(offsets.size());
    header.e_shstrndx = static_cast<uint16_t>(offsets.size() - 1);
    for (size_t i = 0; i < offsets.size(); ++i) {
      Shdr section{};
      section.sh_name = offsets[i];
      section.sh_type = i + 1 == offsets.size() ? SHT_STRTAB : SHT_PROGBITS;
      // All sections point at the name table's bytes. That is the true content of the last one
      // only; the others matter for their names.
      section.sh_offset = names_at;
      section.sh_size = names.size();
      put(bytes, header.e_shoff + i * sizeof(Shdr), section);
    }
  }
  // Written last, over the zero bytes reserved at the start, because the section fields are known
  // only once the rest is laid out.
  put(bytes, 0, header);
  return bytes;
}

std::string build(const Synthetic& s) {
  return s.wide ? build<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(s)
                : build<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(s);
}

// The reader holds its own copy of the bytes, so it may outlive the argument. A read across the
// end comes back short and one past the end comes back empty; without the check substr would throw
// there.
ReadAt from(const std::string& bytes) {
  return [bytes](uint64_t offset, size_t length) {
    return offset >= bytes.size() ? std::string() : bytes.substr(offset, length);
  };
}

const char* name_of(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::Unknown: return "unknown";
    case ProgramKind::Dynamic: return "dynamic";
    case ProgramKind::Static: return "static";
    case ProgramKind::Go: return "go";
  }
  return "?";
}

TEST(ProgramKind, FromTheElfBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    ProgramKind kind;
  };
  // PT_INTERP is what sets this apart from static_pie below: both are ET_DYN and have a PT_DYNAMIC
  // segment.
  const Synthetic dynamic{true, ET_DYN, {PT_PHDR, PT_INTERP, PT_LOAD, PT_DYNAMIC}, "", {}};
  Synthetic dynamic_32 = dynamic;
  dynamic_32.wide = false;
  // Has a note segment with a GNU note in it, so a note alone must not be taken for Go.
  const Synthetic static_exec{true, ET_EXEC, {PT_LOAD, PT_NOTE}, gnu_build_id_note(), {}};
  const Synthetic static_pie{true, ET_DYN, {PT_LOAD, PT_DYNAMIC}, "", {}};
  // The Go note comes second, 20 bytes in, so it is found only by stepping over the GNU note.
  const Synthetic go{true, ET_EXEC, {PT_LOAD, PT_NOTE}, gnu_build_id_note() + go_note(), {}};
  Synthetic cgo = go;  // dynamically linked, still Go
  cgo.segments = {PT_INTERP, PT_LOAD, PT_NOTE};
  Synthetic go_32 = go;
  go_32.wide = false;
  // Without a note segment, the section name is the only sign of Go.
  const Synthetic go_sections{true, ET_EXEC, {PT_LOAD}, "", {".text", ".go.buildinfo", ".data"}};
  const Synthetic c_sections{true, ET_DYN, {PT_INTERP, PT_LOAD}, "", {".text", ".data"}};
  Synthetic object = dynamic;
  object.type = ET_REL;
  Synthetic cut_note = go;  // a note whose sizes run past its segment
  // 14 bytes hold the 12-byte note header and "Go", while the sizes in it promise 4 + 8 more
  // bytes.
  cut_note.note = go_note().substr(0, 14);
  std::string not_little = build(dynamic);
  // Only the byte order mark in the header changes; the fields stay little-endian.
  not_little[EI_DATA] = ELFDATA2MSB;

  const Case cases[] = {
      {"dynamic", build(dynamic), ProgramKind::Dynamic},
      {"dynamic, 32-bit", build(dynamic_32), ProgramKind::Dynamic},
      {"static", build(static_exec), ProgramKind::Static},
      {"static-pie", build(static_pie), ProgramKind::Static},
      {"Go build ID note", build(go), ProgramKind::Go},
      {"Go, cgo (dynamic)", build(cgo), ProgramKind::Go},
      {"Go, 32-bit", build(go_32), ProgramKind::Go},
      {"Go build information section", build(go_sections), ProgramKind::Go},
      {"C with sections", build(c_sections), ProgramKind::Dynamic},
      {"Go note cut short", build(cut_note), ProgramKind::Static},
      {"relocatable object", build(object), ProgramKind::Unknown},
      {"big-endian", not_little, ProgramKind::Unknown},
      {"script", "#!/bin/sh\necho hi\n", ProgramKind::Unknown},
      {"header cut short", build(dynamic).substr(0, 30), ProgramKind::Unknown},
      {"empty", "", ProgramKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(name_of(program_kind(from(c.bytes))), name_of(c.kind));
  }
}

// Files the system has: this test program is dynamically linked, ldconfig static (Debian
// builds it so).
TEST(ProgramKind, FromProgramsOnTheSystem) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  EXPECT_STREQ(name_of(program_kind(from(bytes))), "dynamic");
  // Takes the first path that opens. If neither does, nothing is checked and the test still
  // passes.
  for (const char* path : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string ldconfig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_STREQ(name_of(program_kind(from(ldconfig))), "static") << path;
    break;
  }
}

TEST(SecureMode, SetIdBitsThatChangeTheIdsAndFileCapabilities) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool nosuid;
    bool capabilities;
    const char* reason;  // "" for none
  };
  // The caller's user and group are both 1000 below, so a set-ID bit counts only where the file's
  // matching ID is another one. 06755 sets both bits with both IDs foreign, and only the nosuid
  // mount leaves it without a reason.
  const Case cases[] = {
      {"plain", 0755, 0, 0, false, false, ""},
      {"set-user-ID, another owner", 04755, 0, 1000, false, false, "is set-user-ID"},
      {"set-user-ID, our own", 04755, 1000, 1000, false, false, ""},
      {"set-group-ID, another group", 02755, 1000, 0, false, false, "is set-group-ID"},
      {"set-group-ID, our own", 02755, 1000, 1000, false, false, ""},
      {"on a nosuid mount", 06755, 0, 0, true, false, ""},
      {"file capabilities", 0755, 0, 0, false, true, "has file capabilities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat file {};
    // The table holds permission and set-ID bits only; the regular file type is added here.
    file.st_mode = S_IFREG | c.mode;
    file.st_uid = c.owner;
    file.st_gid = c.group;
    EXPECT_EQ(secure_mode_reason(file, 1000, 1000, c.nosuid, c.capabilities).value_or(""),
              c.reason);
  }
}

}  // namespace
}  // namespace quarvelix::cli
