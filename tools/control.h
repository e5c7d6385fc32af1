// The controlling side of the shared configuration region: create or open a region,
// write the process-wide default and thread records with their rule sets under the
// writer protocol, name the policy and read the binding table. Used by the tests and the
// command-line tool.
#pragma once

#include <quarvelix/quarvelix.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process_entries.h"
#include "shm_runtime.h"

namespace quarvelix::control {

using quarvelix::RuleSet;  // a thread slot's or the default's rules, as the library reads them

// A byte range of the region.
struct Extent {
  uint64_t offset;
  uint64_t length;
};

// A record and its rule set, read as a pair: a thread slot's or the default's.
struct Policy {
  QuarvelixConfig record;
  RuleSet rules;
};

// A change of a policy as it stands: given the scope's policy (nothing when its record is
// not valid), the policy to write. May throw, and then nothing is written.
using Change = std::function<Policy(const std::optional<Policy>& current)>;

// The thread a thread slot's policy is written for.
struct ThreadIdentity {
  uint32_t tid;
  uint64_t start_time;  // clock ticks since boot
};

// A process entry of the extension area, as show lists it.
struct ProcessInfo {
  uint32_t index;
  ProcessIdentity process;
  uint64_t bound_descriptors;  // as the process's library counts them
  bool has_policy;             // its record carries the magic
};

class Region;

// What create_reserved gives: a region, or why there is none.
struct Reservation;

// A mapped region. Movable, not copyable; unmaps on destruction (the shared-memory
// object itself stays until unlink).
class Region {
 public:
  // The name the library derives for a process without QUARVELIX_CONFIG_SHM.
  static std::string default_name(pid_t pid);

  // Creates the object if needed (mode 0600), sizes it (extension area included) and maps
  // it. A new or grown object gets every binding set to unbound and the extension area
  // announced. Fails on an object owned by another user.
  static std::optional<Region> create(const std::string& name);
  // Creates a new object (failing with EEXIST when the name is taken), owned by us with
  // mode 0600 whatever the umask, sizes it and allocates `extents` in the shared-memory
  // filesystem before mapping it, so that a full filesystem answers ENOSPC here rather
  // than SIGBUS at a later write there. Every descriptor is unbound. On failure the object
  // is removed again.
  static Reservation create_reserved(const std::string& name, std::span<const Extent> extents);
  // The same with only sparse_extents(descriptor_records) allocated, and the sparse layout
  // declared, so that the library touches nothing else: a region that takes a few MiB.
  // Thread slots are backed one by one as they are written.
  static Reservation create_sparse(const std::string& name, uint32_t descriptor_records);
  // Maps an existing object of full size owned by this user.
  static std::optional<Region> open(const std::string& name);
  // Removes the object's name; mappings stay valid.
  static bool unlink(const std::string& name);

  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  // Writes the process-wide default record (everything but its sequence counter) and,
  // when given, its rule set, inside one pass of the default's writer protocol: the
  // policy of every thread whose slot holds no valid record. Every write of this class
  // takes the writer side with a compare-and-swap of the sequence counter, so writers in
  // several processes never write one record at once.
  void write_default(const QuarvelixConfig& record, const RuleSet* rules = nullptr);
  // Read-modify-write of the default: `change` gets the default as it stands and gives
  // what to write. When another writer changed the default in between, `change` is asked
  // again with what that writer wrote, so concurrent changes never lose one another.
  void update_default(const Change& change);
  // The default record, validated, and its rule set, consistent with each other; nothing
  // when there is no valid default or it keeps changing. The record's tail fields are as
  // the library reads them, and marked (mark_tail_fields), as is every policy read here.
  std::optional<Policy> read_default() const;
  // Whether a default record was ever written (its magic is there), even if it cannot be
  // read at this moment.
  bool has_default() const;

  // Writes a thread slot's record (everything but its sequence counter) and, when
  // given, its rule set, inside one pass of the writer protocol. In a sparse region the
  // slot's pages are backed first and its bit set after; false, with nothing written,
  // when they cannot be backed (the file system is full).
  bool write_thread(uint32_t slot, const QuarvelixConfig& record, const RuleSet* rules = nullptr);
  // Read-modify-write of a thread slot, as update_default; false, with nothing written,
  // when the slot's pages cannot be backed. With `thread` (and the extension area), the
  // policy is for that thread only: another thread that comes to the slot later (the same
  // id hash, or the id reused) does not get it.
  bool update_thread(uint32_t slot, const Change& change,
                     const std::optional<ThreadIdentity>& thread = std::nullopt);
  // write_thread for every thread slot: a policy for the whole process, as controllers
  // that predate the default wrote it.
  void write_all_threads(const QuarvelixConfig& record, const RuleSet* rules = nullptr);
  // Reads a thread slot's record as it lies, sequence included, without the protocol; a
  // slot a sparse region does not back reads as zeros.
  QuarvelixConfig thread_record(uint32_t slot) const;
  // A thread slot's record, validated, and its rule set, consistent with each other under
  // the reader side of the protocol; nothing when the record is not valid or keeps
  // changing, or the slot is not backed.
  std::optional<Policy> read_thread(uint32_t slot) const;

  // Whether the region declares the sparse layout.
  bool sparse() const;

  // Whether the region has an announced extension area, mapped: what the process table,
  // the extension records and the binding owner need.
  bool has_extension_area() const;
  // The process whose descriptors the shared binding table holds (0: every process shares
  // it, as before the owner was recorded). Set before the program runs.
  uint32_t binding_owner() const;
  void set_binding_owner(pid_t pid);

  // A process's entry: its own when it has one, else claimed (a free one, or one whose
  // process is gone). Nothing without the extension area or when every entry is held by a
  // live process (or, sparse, the entry cannot be backed).
  std::optional<uint32_t> claim_process(const ProcessIdentity& who);
  std::optional<uint32_t> find_process(const ProcessIdentity& who) const;
  // The entry's record as the thread slots' are written and read; index < 256, of an
  // entry the caller holds.
  void write_process(uint32_t index, const QuarvelixConfig& record, const RuleSet* rules = nullptr);
  void update_process(uint32_t index, const Change& change);
  // Nothing when the entry has no record (its magic is not there) or it is not valid.
  std::optional<Policy> read_process(uint32_t index) const;
  // The entries held by a process, ready.
  std::vector<ProcessInfo> processes() const;

  // Stores the policy name (at most 32 bytes; longer text is cut).
  void set_policy_name(std::string_view name);
  // The policy name, or nothing when it is empty or not UTF-8.
  std::optional<std::string> policy_name() const;

  // The thread slot that owns descriptor fd, or nothing when it is unbound.
  std::optional<uint32_t> binding_of(int fd) const;
  // How many descriptors some thread slot owns.
  size_t bound_descriptor_count() const;

  uint8_t* data() const { return base_; }

 private:
  Region(uint8_t* base, size_t size) : base_(base), size_(size) {}
  // Extension record `index` (a slot, or the default's), or null without the area.
  uint8_t* extension_of(uint32_t index) const;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;  // what is mapped: with or without the extension area
};

struct Reservation {
  std::optional<Region> region;
  int error = 0;                 // errno of the step that failed
  uint64_t needed_bytes = 0;     // what the extents take
  uint64_t available_bytes = 0;  // free in the filesystem before the allocation
};

// Allocates `extents` of an existing object in the shared-memory filesystem; 0 or the
// errno of the failure (ENOSPC when it is full).
int reserve_extents(const std::string& name, std::span<const Extent> extents);

// What a sparse region keeps backed: the records of descriptors 0..descriptor_records-1
// (whole pages), the global area (name, default, slot map) and the binding table.
std::vector<Extent> sparse_extents(uint32_t descriptor_records);

// A record that carries the magic and the extensions' marker (its tail fields set, all 0)
// and nothing else: valid, and describes no fault.
QuarvelixConfig empty_config();

// Copies text into a 32-byte text field, cutting it at 32 bytes (or before a character
// that would not fit whole).
void set_text(uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE], std::string_view text);

}  // namespace quarvelix::control
