// The controlling side of the shared configuration region.
#include "control.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "process_entries.h"
#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix::control {
namespace {

constexpr uint64_t kPage = 4096;

// ---- The writer side --------------------------------------------------------------------
// Controllers in several processes (the programs of a run, quarvelix set) write the same
// records. A writer takes the writer side by moving the sequence counter from the even
// value it read to odd with one compare-and-swap of its lower word (the word a reader
// loads first, and the one that changes with every write), so only one writer at a time
// gets it, and a writer that read the record before another's write finds out and reads
// it again. The library's own in-band writes to a thread slot do not take part.

// A writer that keeps the counter odd this long died in its write: a write is a few
// hundred stores and no system call.
constexpr uint64_t kDeadWriterNs = 1'000'000'000;

uint32_t* sequence_lower_word(uint8_t* record) {
  return reinterpret_cast<uint32_t*>(record + offsetof(QuarvelixConfig, sequence));
}

// Moves the counter's lower word from `from` to `to`; false when it is not `from`.
bool move_sequence(uint8_t* record, uint64_t from, uint64_t to) {
  auto expected = static_cast<uint32_t>(from);
  return __atomic_compare_exchange_n(sequence_lower_word(record), &expected,
                                     static_cast<uint32_t>(to), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

// The counter once no writer is busy. A dead writer's write is ended as it stands, so the
// record is not locked for good (readers validate what it left).
uint64_t settled_sequence(uint8_t* record) {
  uint64_t busy_since = 0;
  for (int polls = 0;; polls = std::min(polls + 1, 100)) {
    const uint64_t sequence = record_sequence(record);
    if ((sequence & 1) == 0) return sequence;
    const uint64_t now = monotonic_now_ns();
    if (busy_since == 0) busy_since = now;
    if (now - busy_since > kDeadWriterNs) {
      move_sequence(record, sequence, sequence + 1);
      busy_since = 0;
      continue;
    }
    if (polls < 100) {
      sched_yield();
    } else {
      const timespec pause{0, 100'000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Takes the writer side whatever the record holds.
void take_writer_side(uint8_t* record) {
  while (true) {
    const uint64_t sequence = settled_sequence(record);
    if (move_sequence(record, sequence, sequence + 1)) return;
  }
}

// Writes the body and the rules and ends the write: the writer side is taken.
void finish_write(uint8_t* record, uint8_t* rule_area, const QuarvelixConfig& config,
                  const RuleSet* rules) {
  store_record_body(record, config);
  if (rules != nullptr) store_bytes(rule_area, rules->data(), QUARVELIX_RULE_SET_SIZE);
  end_record_write(record);
}

void write_record_and_rules(uint8_t* record, uint8_t* rule_area, const QuarvelixConfig& config,
                            const RuleSet* rules) {
  take_writer_side(record);
  finish_write(record, rule_area, config, rules);
}

// The record and its rules as they stand at `sequence`, validated (nothing when the
// record is not valid); false in `unchanged` when a writer came in during the copy.
std::optional<Policy> policy_at(const uint8_t* record, const uint8_t* rule_area, uint64_t sequence,
                                bool& unchanged) {
  Policy copy;
  load_bytes(&copy.record, record, sizeof copy.record);
  load_bytes(copy.rules.data(), rule_area, QUARVELIX_RULE_SET_SIZE);
  // Keeps both copies before the second read of the counter.
  std::atomic_thread_fence(std::memory_order_acquire);
  unchanged = record_sequence(record) == sequence;
  if (!is_valid(copy.record)) return std::nullopt;
  mark_tail_fields(copy.record);
  return copy;
}

// The thread a policy is written for, into its extension record (`at`): the other
// extension fields stay as the record had them (none when it used no extension record).
struct ThreadStamp {
  uint8_t* at;
  const ThreadIdentity& thread;
};

void update_record_and_rules(uint8_t* record, uint8_t* rule_area, const Change& change,
                             const std::optional<ThreadStamp>& stamp = std::nullopt) {
  while (true) {
    const uint64_t sequence = settled_sequence(record);
    bool unchanged = false;
    const std::optional<Policy> current = policy_at(record, rule_area, sequence, unchanged);
    if (!unchanged) continue;
    Policy next = change(current);
    QuarvelixExtensionRecord extension{};
    if (stamp) {
      if (current && uses_extension_record(current->record)) {
        load_bytes(&extension, stamp->at, sizeof extension);
      }
      extension.extension.thread_id = stamp->thread.tid;
      extension.extension.thread_start_time = stamp->thread.start_time;
      mark_tail_fields(next.record);
      next.record.extension_flags |= QUARVELIX_EXTENSION_RECORD;
    }
    // Another writer came in since the read: change what it wrote instead.
    if (!move_sequence(record, sequence, sequence + 1)) continue;
    // Inside the writer protocol, before the counter ends odd: readers copy it with the
    // record's rules and check the counter after.
    if (stamp) store_bytes(stamp->at, &extension, sizeof extension);
    finish_write(record, rule_area, next.record, &next.rules);
    return;
  }
}

// Backs a sparse region's thread slot before its first write; false when it cannot be.
bool back_slot(uint8_t* base, uint32_t slot) {
  return slot_backed(base, slot) ||
         (back_pages(quarvelix::thread_record(base, slot), QUARVELIX_CONFIG_SIZE) &&
          back_pages(rule_set(base, slot), QUARVELIX_RULE_SET_SIZE));
}

// A policy read is one to change and write back: its tail fields as the library reads
// them, marked, so that a record of a controller that did not know them keeps its meaning.
std::optional<Policy> as_policy(const std::optional<PolicyPair>& pair) {
  if (!pair) return std::nullopt;
  Policy policy{pair->record, pair->rules};
  mark_tail_fields(policy.record);
  return policy;
}

// Marks every descriptor unbound: a zero entry would bind it to slot 0. Written through
// the descriptor rather than a mapping, which spares the 256 page faults of the table;
// 0 or the errno of the failure.
int unbind_all(int fd) {
  static const std::vector<uint8_t> kUnbound(64 * 1024, 0xFF);
  for (uint64_t done = 0; done < QUARVELIX_MAX_DESCRIPTORS * 8;) {
    const ssize_t n = pwrite(fd, kUnbound.data(), kUnbound.size(),
                             static_cast<off_t>(QUARVELIX_BINDING_TABLE_OFFSET + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

// Announces the extension area of a region sized for it: a library reads the area only
// once the magic is there.
void announce_extension_area(uint8_t* base) {
  store_word(base + QUARVELIX_EXTENSION_AREA_VERSION_OFFSET, QUARVELIX_EXTENSION_AREA_VERSION);
  store_word_release(base + QUARVELIX_EXTENSION_AREA_WORD_OFFSET, QUARVELIX_EXTENSION_AREA_MAGIC);
}

struct Mapping {
  uint8_t* base;
  size_t size;
};

// Maps an object: whole, extension area included, when it is that large; a region made by
// a controller that predates the area is used without it.
std::optional<Mapping> map_object(const std::string& name, bool create) {
  const int fd = shm_open(name.c_str(), create ? (O_CREAT | O_RDWR) : O_RDWR, 0600);
  if (fd < 0) return std::nullopt;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && st.st_uid == geteuid();
  const bool grown = usable && st.st_size < static_cast<off_t>(QUARVELIX_REGION_SIZE);
  if (grown)
    usable = create && ftruncate(fd, QUARVELIX_EXTENDED_REGION_SIZE) == 0 && unbind_all(fd) == 0;
  const bool extended =
      usable && (grown || st.st_size >= static_cast<off_t>(QUARVELIX_EXTENDED_REGION_SIZE));
  const size_t size = extended ? QUARVELIX_EXTENDED_REGION_SIZE : QUARVELIX_REGION_SIZE;
  void* address = MAP_FAILED;
  if (usable) address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) return std::nullopt;
  auto* base = static_cast<uint8_t*>(address);
  if (grown) announce_extension_area(base);
  return Mapping{base, size};
}

// A record's place in the region: the record, its rule set and its extension record (null
// without the area).
struct Place {
  uint8_t* record;
  uint8_t* rules;
  uint8_t* extension;
};

}  // namespace

std::string Region::default_name(pid_t pid) {
  char name[64];
  std::snprintf(name, sizeof name, QUARVELIX_DEFAULT_REGION_NAME_FORMAT, static_cast<long>(pid));
  return name;
}

std::optional<Region> Region::create(const std::string& name) {
  auto mapped = map_object(name, true);
  if (!mapped) return std::nullopt;
  return Region(mapped->base, mapped->size);
}

Reservation Region::create_sparse(const std::string& name, uint32_t descriptor_records) {
  descriptor_records = std::min(descriptor_records, QUARVELIX_MAX_DESCRIPTORS);
  Reservation made = create_reserved(name, sparse_extents(descriptor_records));
  if (made.region) {
    uint8_t* base = made.region->data();
    store_word(base + QUARVELIX_BACKED_DESCRIPTOR_RECORDS_OFFSET, descriptor_records);
    store_word_release(base + QUARVELIX_LAYOUT_OFFSET, QUARVELIX_LAYOUT_SPARSE);
  }
  return made;
}

Reservation Region::create_reserved(const std::string& name, std::span<const Extent> extents) {
  Reservation result;
  for (const Extent& extent : extents) result.needed_bytes += extent.length;
  const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  auto fail = [&](int error) {
    result.error = error;
    close(fd);
    shm_unlink(name.c_str());
    return std::move(result);
  };
  // Made by this call, so ours; the mode is set apart from the umask, which could have
  // taken the owner's own access away.
  struct stat made;
  if (fchmod(fd, 0600) != 0 || fstat(fd, &made) != 0) return fail(errno);
  if (made.st_uid != geteuid() || (made.st_mode & 0777) != 0600) return fail(EPERM);
  struct statvfs fs;
  if (fstatvfs(fd, &fs) == 0) result.available_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
  if (ftruncate(fd, QUARVELIX_EXTENDED_REGION_SIZE) != 0) return fail(errno);
  for (const Extent& extent : extents) {
    const int error = posix_fallocate(fd, static_cast<off_t>(extent.offset),
                                      static_cast<off_t>(extent.length));
    if (error != 0) return fail(error);
  }
  if (const int error = unbind_all(fd)) return fail(error);
  void* address =
      mmap(nullptr, QUARVELIX_EXTENDED_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return fail(errno);
  close(fd);
  announce_extension_area(static_cast<uint8_t*>(address));
  result.region = Region(static_cast<uint8_t*>(address), QUARVELIX_EXTENDED_REGION_SIZE);
  return result;
}

std::optional<Region> Region::open(const std::string& name) {
  auto mapped = map_object(name, false);
  if (!mapped) return std::nullopt;
  return Region(mapped->base, mapped->size);
}

bool Region::unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

Region::Region(Region&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Region::~Region() {
  if (base_ != nullptr) munmap(base_, size_);
}

bool Region::has_extension_area() const { return extension_area_in(base_, size_); }

uint32_t Region::binding_owner() const { return load_word(base_ + QUARVELIX_BINDING_OWNER_OFFSET); }

void Region::set_binding_owner(pid_t pid) {
  store_word(base_ + QUARVELIX_BINDING_OWNER_OFFSET, static_cast<uint32_t>(pid));
}

std::optional<uint32_t> Region::find_process(const ProcessIdentity& who) const {
  if (!has_extension_area()) return std::nullopt;
  return find_process_entry(process_directory(base_), who);
}

std::optional<uint32_t> Region::claim_process(const ProcessIdentity& who) {
  if (!has_extension_area()) return std::nullopt;
  return claim_process_entry(base_, who, [](const ProcessIdentity& p) { return process_alive(p); });
}

namespace {

Place process_place(uint8_t* base, uint32_t index) {
  uint8_t* entry = process_entry(base, index % QUARVELIX_PROCESS_ENTRIES);
  return {entry + QUARVELIX_PROCESS_RECORD, entry + QUARVELIX_PROCESS_RULE_SET,
          entry + QUARVELIX_PROCESS_EXTENSION};
}

}  // namespace

void Region::write_process(uint32_t index, const QuarvelixConfig& record, const RuleSet* rules) {
  const Place place = process_place(base_, index);
  write_record_and_rules(place.record, place.rules, record, rules);
}

void Region::update_process(uint32_t index, const Change& change) {
  const Place place = process_place(base_, index);
  update_record_and_rules(place.record, place.rules, change);
}

std::optional<Policy> Region::read_process(uint32_t index) const {
  const Place place = process_place(base_, index);
  if (load_word(place.record) != QUARVELIX_CONFIG_MAGIC) return std::nullopt;
  return as_policy(read_policy_pair(place.record, place.rules, place.extension));
}

std::vector<ProcessInfo> Region::processes() const {
  std::vector<ProcessInfo> found;
  if (!has_extension_area()) return found;
  QuarvelixProcessDirectory directory;
  load_bytes(&directory, process_directory(base_), sizeof directory);
  for (uint32_t i = 0; i < QUARVELIX_PROCESS_ENTRIES; ++i) {
    const QuarvelixProcessSlot& slot = directory.slots[i];
    if (slot.pid == 0 || slot.state != QUARVELIX_PROCESS_READY) continue;
    const uint8_t* entry = process_entry(base_, i);
    found.push_back({i,
                     {slot.pid, slot.start_time},
                     load_u64(entry + QUARVELIX_PROCESS_BOUND_DESCRIPTORS),
                     load_word(entry + QUARVELIX_PROCESS_RECORD) == QUARVELIX_CONFIG_MAGIC});
  }
  return found;
}

void Region::write_default(const QuarvelixConfig& record, const RuleSet* rules) {
  write_record_and_rules(default_record(base_), default_rule_set(base_), record, rules);
}

void Region::update_default(const Change& change) {
  update_record_and_rules(default_record(base_), default_rule_set(base_), change);
}

std::optional<Policy> Region::read_default() const {
  return as_policy(read_policy_pair(default_record(base_), default_rule_set(base_),
                                    extension_of(QUARVELIX_DEFAULT_EXTENSION_INDEX)));
}

uint8_t* Region::extension_of(uint32_t index) const {
  return has_extension_area() ? extension_record(base_, index) : nullptr;
}

bool Region::has_default() const { return load_word(default_record(base_)) == QUARVELIX_CONFIG_MAGIC; }

bool Region::write_thread(uint32_t slot, const QuarvelixConfig& record, const RuleSet* rules) {
  slot %= QUARVELIX_THREAD_SLOTS;
  const bool backed = slot_backed(base_, slot);
  if (!back_slot(base_, slot)) return false;
  write_record_and_rules(quarvelix::thread_record(base_, slot), rule_set(base_, slot), record,
                         rules);
  if (!backed) mark_slot_backed(base_, slot);
  return true;
}

bool Region::update_thread(uint32_t slot, const Change& change,
                           const std::optional<ThreadIdentity>& thread) {
  slot %= QUARVELIX_THREAD_SLOTS;
  const bool backed = slot_backed(base_, slot);
  if (!back_slot(base_, slot)) return false;
  std::optional<ThreadStamp> stamp;
  if (thread && has_extension_area()) {
    uint8_t* at = extension_record(base_, slot);
    if (sparse() && !back_pages(at, QUARVELIX_EXTENSION_RECORD_SIZE)) return false;
    stamp.emplace(ThreadStamp{at, *thread});
  }
  update_record_and_rules(quarvelix::thread_record(base_, slot), rule_set(base_, slot), change,
                          stamp);
  if (!backed) mark_slot_backed(base_, slot);
  return true;
}

void Region::write_all_threads(const QuarvelixConfig& record, const RuleSet* rules) {
  for (uint32_t slot = 0; slot < QUARVELIX_THREAD_SLOTS; ++slot) write_thread(slot, record, rules);
}

QuarvelixConfig Region::thread_record(uint32_t slot) const {
  slot %= QUARVELIX_THREAD_SLOTS;
  QuarvelixConfig copy;
  std::memset(&copy, 0, sizeof copy);
  if (slot_backed(base_, slot)) load_bytes(&copy, quarvelix::thread_record(base_, slot), sizeof copy);
  return copy;
}

std::optional<Policy> Region::read_thread(uint32_t slot) const {
  slot %= QUARVELIX_THREAD_SLOTS;
  if (!slot_backed(base_, slot)) return std::nullopt;
  return as_policy(read_policy_pair(quarvelix::thread_record(base_, slot), rule_set(base_, slot),
                                    extension_of(slot)));
}

bool Region::sparse() const { return region_sparse(base_); }

std::optional<std::string> Region::policy_name() const {
  uint8_t field[QUARVELIX_TEXT_FIELD_SIZE];
  load_bytes(field, base_ + QUARVELIX_POLICY_NAME_OFFSET, sizeof field);
  const auto text = text_field(field);
  if (!text) return std::nullopt;
  return std::string(*text);
}

void Region::set_policy_name(std::string_view name) {
  uint8_t field[QUARVELIX_TEXT_FIELD_SIZE];
  set_text(field, name);
  store_bytes(base_ + QUARVELIX_POLICY_NAME_OFFSET, field, sizeof field);
}

std::optional<uint32_t> Region::binding_of(int fd) const {
  const auto index = static_cast<uint32_t>(fd);
  if (index >= QUARVELIX_MAX_DESCRIPTORS) return std::nullopt;
  const uint64_t entry = load_u64(binding_entry(base_, index));
  if (entry >= QUARVELIX_THREAD_SLOTS) return std::nullopt;
  return static_cast<uint32_t>(entry);
}

size_t Region::bound_descriptor_count() const {
  size_t count = 0;
  for (uint32_t fd = 0; fd < QUARVELIX_MAX_DESCRIPTORS; ++fd) {
    if (load_u64(binding_entry(base_, fd)) < QUARVELIX_THREAD_SLOTS) ++count;
  }
  return count;
}

int reserve_extents(const std::string& name, std::span<const Extent> extents) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return errno;
  int error = 0;
  for (const Extent& extent : extents) {
    error =
        posix_fallocate(fd, static_cast<off_t>(extent.offset), static_cast<off_t>(extent.length));
    if (error != 0) break;
  }
  close(fd);
  return error;
}

std::vector<Extent> sparse_extents(uint32_t descriptor_records) {
  std::vector<Extent> extents;
  const uint64_t records = std::min(descriptor_records, QUARVELIX_MAX_DESCRIPTORS);
  if (records != 0) {
    const uint64_t bytes = records * QUARVELIX_CONFIG_SIZE;
    extents.push_back({QUARVELIX_DESCRIPTOR_RECORDS_OFFSET, (bytes + kPage - 1) / kPage * kPage});
  }
  extents.push_back({QUARVELIX_GLOBAL_AREA_OFFSET, QUARVELIX_GLOBAL_AREA_SIZE});
  extents.push_back(
      {QUARVELIX_BINDING_TABLE_OFFSET, QUARVELIX_REGION_SIZE - QUARVELIX_BINDING_TABLE_OFFSET});
  // Every process looks its entry up here; the entries and extension records are backed
  // one by one as they are written.
  extents.push_back({QUARVELIX_PROCESS_DIRECTORY_OFFSET, QUARVELIX_PROCESS_DIRECTORY_SIZE});
  return extents;
}

QuarvelixConfig empty_config() {
  QuarvelixConfig config;
  std::memset(&config, 0, sizeof config);
  config.magic = QUARVELIX_CONFIG_MAGIC;
  mark_tail_fields(config);
  return config;
}

void set_text(uint8_t (&field)[QUARVELIX_TEXT_FIELD_SIZE], std::string_view text) {
  std::memset(field, 0, sizeof field);
  size_t length = std::min(text.size(), sizeof field);
  // Never cut a character in two: the library ignores text that is not UTF-8.
  if (length < text.size()) {
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, text.data(), length);
}

}  // namespace quarvelix::control
