// Attachment of the shared configuration region, its layout, the consistent-read
// protocol for records and the few writes the library makes into the region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <atomic>
#include <optional>
#include <string>

#include <quarvelix/quarvelix.h>

namespace quarvelix {

using RuleSet = std::array<QuarvelixTargetRule, QUARVELIX_RULES_PER_SLOT>;

// Thread slot of a kernel thread id: threads whose ids hash alike share one record.
constexpr uint32_t slot_of(uint32_t tid) {
  const uint32_t high = tid >> 16;
  return (((tid ^ high) * 40763u) % 65536u) ^ high;
}

// Attaches the region if the environment allows it and it can be mapped; true when
// it is attached on return. Without a region an attempt (environment read included) is
// made at most once per 10 ms of the coarse monotonic clock; calls between attempts
// answer false at once. A child of fork tries at its first call.
bool try_open_shm();

// In the child of a fork: a new attach lock, and attempts and the process id of the
// default name forgotten.
void renew_attachment_after_fork();

// Start-up entry of the interposition frame.
inline bool init_runtime_shm() { return try_open_shm(); }

// SHM_POINTER: the mapped address, published once (release) and never changed after;
// every call reads it, so it is one atomic load rather than a lock all threads share.
extern std::atomic<uint8_t*> SHM_POINTER;

// The mapped region, or null when none is attached. Never attaches; the address stays
// valid for the life of the process.
inline uint8_t* shm_region() { return SHM_POINTER.load(std::memory_order_acquire); }

// Record, rule set and binding addresses inside a mapped region.
inline uint8_t* descriptor_record(uint8_t* region, uint32_t fd) {
  return region + QUARVELIX_DESCRIPTOR_RECORDS_OFFSET + size_t{fd} * QUARVELIX_CONFIG_SIZE;
}
inline uint8_t* thread_record(uint8_t* region, uint32_t slot) {
  return region + QUARVELIX_THREAD_RECORDS_OFFSET + size_t{slot} * QUARVELIX_CONFIG_SIZE;
}
inline uint8_t* rule_set(uint8_t* region, uint32_t slot) {
  return region + QUARVELIX_RULE_AREA_OFFSET + size_t{slot} * QUARVELIX_RULE_SET_SIZE;
}
inline uint8_t* binding_entry(uint8_t* region, uint32_t fd) {
  return region + QUARVELIX_BINDING_TABLE_OFFSET + size_t{fd} * 8;
}
// The process-wide default record and its rule set, in the global area.
inline uint8_t* default_record(uint8_t* region) { return region + QUARVELIX_DEFAULT_RECORD_OFFSET; }
inline uint8_t* default_rule_set(uint8_t* region) { return region + QUARVELIX_DEFAULT_RULE_SET_OFFSET; }

// ---- Extension area -------------------------------------------------------------------
// Set before the region is published when the object was large enough to map the
// extension area too; the area is used only when the region also announces it.
extern std::atomic<bool> EXTENSION_MAPPED;

// Whether a mapping of `mapped` bytes at region holds an announced extension area. One
// load of the global area's word when it is mapped: resolution asks it for every call that
// no thread slot decides.
inline bool extension_area_in(const uint8_t* region, size_t mapped);
inline bool has_extension_area(const uint8_t* region) {
  return EXTENSION_MAPPED.load(std::memory_order_relaxed) &&
         extension_area_in(region, QUARVELIX_EXTENDED_REGION_SIZE);
}
// Extension record `index` (a thread slot, or QUARVELIX_DEFAULT_EXTENSION_INDEX).
inline uint8_t* extension_record(uint8_t* region, uint32_t index) {
  return region + QUARVELIX_EXTENSION_AREA_OFFSET + size_t{index} * QUARVELIX_EXTENSION_RECORD_SIZE;
}
inline uint8_t* process_directory(uint8_t* region) {
  return region + QUARVELIX_PROCESS_DIRECTORY_OFFSET;
}
inline uint8_t* process_entry(uint8_t* region, uint32_t index) {
  return region + QUARVELIX_PROCESS_ENTRIES_OFFSET + size_t{index} * QUARVELIX_PROCESS_ENTRY_SIZE;
}
// True when the record says that its extension record is set (its marker and bit 1).
inline bool uses_extension_record(const QuarvelixConfig& record) {
  return record.extension_magic == QUARVELIX_EXTENSION_MAGIC &&
         (record.extension_flags & QUARVELIX_EXTENSION_RECORD) != 0;
}

// Word access to memory shared with another process. Each 32-bit word is one atomic
// access; 64-bit values are two words, lower first. Inline: every call reads a few.
inline uint32_t load_word(const uint8_t* at) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_RELAXED);
}

inline bool extension_area_in(const uint8_t* region, size_t mapped) {
  return mapped >= QUARVELIX_EXTENDED_REGION_SIZE &&
         load_word(region + QUARVELIX_EXTENSION_AREA_WORD_OFFSET) ==
             QUARVELIX_EXTENSION_AREA_MAGIC &&
         load_word(region + QUARVELIX_EXTENSION_AREA_VERSION_OFFSET) >=
             QUARVELIX_EXTENSION_AREA_VERSION;
}
inline void store_word(uint8_t* at, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_RELAXED);
}
// The second store of a two-word update whose order readers rely on.
inline void store_word_release(uint8_t* at, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_RELEASE);
}
// Lower word first (acquire), then the upper one.
inline uint64_t load_u64(const uint8_t* at) {
  const uint64_t low = __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE);
  const uint64_t high = load_word(at + 4);
  return (high << 32) | low;
}
void store_u64(uint8_t* at, uint64_t value);
// Writes a binding-table entry: the upper word first, then the lower one (release), so a
// reader that loads the lower word first sees the old entry or the new one, never a slot
// nobody wrote.
inline void store_binding_entry(uint8_t* entry, uint32_t lower, uint32_t upper) {
  store_word(entry + 4, upper);
  store_word_release(entry, lower);
}
// Copies size bytes (a multiple of 4) word by word out of or into shared memory.
void load_bytes(void* to, const uint8_t* from, size_t size);
void store_bytes(uint8_t* to, const void* from, size_t size);

// The record's sequence counter as it is now (odd while a writer is busy).
uint64_t record_sequence(const uint8_t* record);

// ---- Sparse layout: what the library may touch ----------------------------------------
// A page of the region that is not backed would be allocated by the first access, read
// or write, and raise SIGBUS when the file system is full; a sparse region says which
// parts are backed. A region that is not sparse is backed throughout.

inline bool region_sparse(const uint8_t* region) {
  return load_word(region + QUARVELIX_LAYOUT_OFFSET) == QUARVELIX_LAYOUT_SPARSE;
}
// The slot map's 32-bit word that holds a slot's bit, and the bit.
inline size_t slot_map_word(uint32_t slot) { return QUARVELIX_SLOT_MAP_OFFSET + size_t{slot / 32} * 4; }
inline uint32_t slot_map_bit(uint32_t slot) { return uint32_t{1} << (slot % 32); }
// Whether a thread slot's record and rule set may be read or written: every slot of a
// region that is not sparse, else those whose bit in the slot map is set (acquire: the
// record written before the bit is seen). slot < 65,536.
inline bool slot_backed(const uint8_t* region, uint32_t slot) {
  if (!region_sparse(region)) return true;
  const auto* word = reinterpret_cast<const uint32_t*>(region + slot_map_word(slot));
  return (__atomic_load_n(word, __ATOMIC_ACQUIRE) & slot_map_bit(slot)) != 0;
}
// Sets a slot's bit once its record is written (release: a reader that sees the bit sees
// the record).
void mark_slot_backed(uint8_t* region, uint32_t slot);
// Whether descriptor fd's record may be written (fd < 131,072).
inline bool descriptor_record_backed(const uint8_t* region, uint32_t fd) {
  return !region_sparse(region) || fd < load_word(region + QUARVELIX_BACKED_DESCRIPTOR_RECORDS_OFFSET);
}
// Makes the pages holding [at, at + size) of a shared mapping backed, allocating them
// now; false, without any signal, when that cannot be done (the file system is full, or
// the kernel cannot allocate ahead: before Linux 5.14).
bool back_pages(uint8_t* at, size_t size);

// A consistent, validated copy of one record of the region, or nothing when the record
// keeps changing, its writer stays busy, or it is not valid. Allocates nothing.
std::optional<QuarvelixConfig> read_stable_config(const uint8_t* record);

// Writer side of the sequence protocol: between begin and end the counter is odd, so
// readers retry or give up instead of using a half-written record.
void begin_record_write(uint8_t* record);
void end_record_write(uint8_t* record);
// Stores every field of `config` but the sequence counter; between begin and end only.
void store_record_body(uint8_t* record, const QuarvelixConfig& config);

// A record, the rule set that goes with it and, when the record uses one, its extension
// record (all zeros otherwise: every extension field off).
struct PolicyPair {
  QuarvelixConfig record;
  RuleSet rules;
  QuarvelixExtensionRecord extension{};
};

// A record, validated, and its rule set, read as a consistent pair: the record's counter
// is the same before and after the rules are copied. With `extension` (null when the
// region has no extension area), the extension record is copied in the same pass when
// the record uses it. Nothing when the record is not valid or keeps changing. A slot of a
// sparse region is read only when it is backed.
std::optional<PolicyPair> read_policy_pair(const uint8_t* record, const uint8_t* rules,
                                           const uint8_t* extension = nullptr);

// One 64-bit field of a thread's record that an in-band command sets: its offset in
// QuarvelixConfig and its new value.
struct FieldWrite {
  size_t offset = 0;
  uint64_t value = 0;
};

// The fields one in-band command sets, at most two.
struct RecordWrites {
  std::array<FieldWrite, 2> fields{};
  size_t count = 0;
  void add(size_t offset, uint64_t value) {
    if (count < fields.size()) fields[count++] = {offset, value};
  }
};

enum class CommandOutcome {
  kApplied,
  kNoRegion,  // nothing written: no region is attached
  kNoRoom,    // nothing written: the slot of a sparse region cannot be backed
};

// Sets a command's fields in the record of slot_of(tid) under the writer protocol, and
// its magic. A slot without a valid record first gets the default record and rule set,
// when the region holds a valid default. With the thread's start time (not 0) and an
// extension area, the record is for thread tid only (its extension record names it).
// Never attaches; checks no bound (the command channel does).
CommandOutcome update_config_for_tid(uint32_t tid, const RecordWrites& writes,
                                     uint64_t start_time = 0);

// The 8 rule records of a thread slot, copied as they lie (consistency is the caller's
// pair check against the slot's record). Attaches the region if it is not yet; nothing
// for a slot above 65,535, a slot a sparse region does not back, or without a region.
std::optional<RuleSet> get_target_rules_for_tid_slot(uint32_t slot);

// The policy name of the global area; nothing without a region (never attaches), for
// an empty name or one that is not UTF-8.
std::optional<std::string> get_current_policy_name();

// Marks descriptor fd unbound and clears its descriptor record (unless a sparse region
// does not back it); fd above 131,071 (negative included) is ignored.
void clear_rule_for_fd(int fd);

}  // namespace quarvelix
