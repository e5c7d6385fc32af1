// The controlling side of the shared configuration region: create or open a region,
// write thread records and rule sets under the writer protocol, name the policy and
// read the binding table. Used by the tests and the command-line tool.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quarvelix/quarvelix.h>

namespace quarvelix::control {

using RuleSet = std::array<QuarvelixTargetRule, QUARVELIX_RULES_PER_SLOT>;

// A byte range of the region.
struct Extent {
  uint64_t offset;
  uint64_t length;
};

// A thread slot's record and rule set, read as a pair.
struct ThreadPolicy {
  QuarvelixConfig record;
  RuleSet rules;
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

  // Creates the object if needed (mode 0600), sizes it and maps it. A new or grown
  // object gets every binding set to unbound. Fails on an object owned by another user.
  static std::optional<Region> create(const std::string& name);
  // Creates a new object (failing with EEXIST when the name is taken), sizes it and
  // allocates `extents` in the shared-memory filesystem before mapping it, so that a full
  // filesystem answers ENOSPC here rather than SIGBUS at a later write there. Every
  // descriptor is unbound. On failure the object is removed again.
  static Reservation create_reserved(const std::string& name, std::span<const Extent> extents);
  // Maps an existing object of full size owned by this user.
  static std::optional<Region> open(const std::string& name);
  // Removes the object's name; mappings stay valid.
  static bool unlink(const std::string& name);

  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  // Writes a thread slot's record (everything but its sequence counter) and, when
  // given, its rule set, inside one pass of the writer protocol.
  void write_thread(uint32_t slot, const QuarvelixConfig& record,
                    const RuleSet* rules = nullptr);
  // The same for every thread slot: a policy for the whole process.
  void write_all_threads(const QuarvelixConfig& record, const RuleSet* rules = nullptr);
  // Reads a thread slot's record as it lies, sequence included, without the protocol.
  QuarvelixConfig thread_record(uint32_t slot) const;
  // A thread slot's record, validated, and its rule set, consistent with each other under
  // the reader side of the protocol; nothing when the record is not valid or keeps
  // changing.
  std::optional<ThreadPolicy> read_thread(uint32_t slot) const;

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
  explicit Region(uint8_t* base) : base_(base) {}
  uint8_t* base_ = nullptr;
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

// A record that carries the magic and nothing else: valid, and describes no fault.
QuarvelixConfig empty_config();

// Copies text into a 32-byte text field, cutting it at 32 bytes (or before a character
// that would not fit whole).
void set_text(uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE], std::string_view text);

}  // namespace quarvelix::control
