// Region attachment, record reads and writes under the sequence protocol.
#include "shm_runtime.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shm_contract.h"

// Older C library headers lack it; the kernel answers EINVAL where it does not know it.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quarvelix {
namespace {

constexpr size_t kSequenceOffset = offsetof(QuarvelixConfig, sequence);
constexpr int kReadAttempts = 10;
constexpr int kPairAttempts = 3;

// Set once the region is mapped; never cleared, since the mapping is never removed.
std::atomic<bool> SHM_OPEN{false};
// Serialises attach attempts so that two threads never map the region twice.
pthread_mutex_t SHM_INIT_LOCK = PTHREAD_MUTEX_INITIALIZER;

bool attach_disabled() {
  const char* value = std::getenv("QUARVELIX_ENABLED");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "0" || v == "no" || v == "off" || v == "false";
}

// Without a region, attempts to attach are spaced: each costs a failing shm_open and
// three environment reads, too dear for every call, while a region made later is still
// found within one spacing (and the coarse clock's tick).
constexpr int64_t kAttachSpacingNs = 10'000'000;
std::atomic<int64_t> NEXT_ATTEMPT_NS{0};

// The process id for the default region name, kept: getpid is a system call of its own.
std::atomic<pid_t> OWN_PID{0};


pid_t own_pid() {
  pid_t pid = OWN_PID.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = getpid();
  OWN_PID.store(pid, std::memory_order_relaxed);
  return pid;
}

// Read without a system call (the vDSO) on both architectures.
int64_t coarse_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Writes the region name into out: QUARVELIX_CONFIG_SHM when it is usable text, else
// "/quarvelix_<pid>_config". False for a name too long for any shared-memory object,
// which must fail the attempt rather than attach a region nobody named.
bool region_name(char (&out)[256]) {
  const char* env = std::getenv("QUARVELIX_CONFIG_SHM");
  if (env != nullptr && env[0] != '\0' && is_valid_utf8(env)) {
    if (std::strlen(env) >= sizeof out) return false;
    std::strcpy(out, env);
    return true;
  }
  std::snprintf(out, sizeof out, QUARVELIX_DEFAULT_REGION_NAME_FORMAT,
                static_cast<long>(own_pid()));
  return true;
}

bool creator_mode() {
  const char* env = std::getenv("QUARVELIX_SHM_OPEN_MODE");
  if (env == nullptr) return false;
  constexpr std::string_view kCreator = "creator";
  const std::string_view v(env);
  if (v.size() != kCreator.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCreator[i]) return false;
  }
  return true;
}

// A region owned by another user could steer this process, so only our own is used.
bool owned_by_us(const struct stat& st) { return st.st_uid == geteuid(); }

// Maps the region: creates it in creator mode, else opens an existing one of full size.
// Returns null on any failure; the descriptor is closed either way.
uint8_t* map_region(const char* name, bool create) {
  const int flags = create ? (O_CREAT | O_RDWR | O_CLOEXEC) : (O_RDWR | O_CLOEXEC);
  const int fd = shm_open(name, flags, create ? 0600 : 0);
  if (fd < 0) return nullptr;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && owned_by_us(st);
  if (usable && create) {
    usable = ftruncate(fd, QUARVELIX_REGION_SIZE) == 0;
  } else if (usable) {
    usable = st.st_size >= static_cast<off_t>(QUARVELIX_REGION_SIZE);
  }
  // The extension area is mapped when the object has room for it; a region made in creator
  // mode, as one made by a controller that does not know the area, has none.
  const bool extended =
      usable && !create && st.st_size >= static_cast<off_t>(QUARVELIX_EXTENDED_REGION_SIZE);
  const size_t size = extended ? QUARVELIX_EXTENDED_REGION_SIZE : QUARVELIX_REGION_SIZE;
  void* address = MAP_FAILED;
  if (usable) address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) return nullptr;
  EXTENSION_MAPPED.store(extended, std::memory_order_relaxed);
  auto* region = static_cast<uint8_t*>(address);
  if (create) {
    // Bindings left by an earlier process would name slots of threads that are gone.
    std::memset(region + QUARVELIX_BINDING_TABLE_OFFSET, 0xFF,
                QUARVELIX_REGION_SIZE - QUARVELIX_BINDING_TABLE_OFFSET);
  }
  return region;
}

}  // namespace

std::atomic<uint8_t*> SHM_POINTER{nullptr};
std::atomic<bool> EXTENSION_MAPPED{false};

void store_u64(uint8_t* at, uint64_t value) {
  store_word(at, static_cast<uint32_t>(value));
  store_word(at + 4, static_cast<uint32_t>(value >> 32));
}

void load_bytes(void* to, const uint8_t* from, size_t size) {
  auto* out = static_cast<uint8_t*>(to);
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t word = load_word(from + i);
    std::memcpy(out + i, &word, 4);
  }
}

void store_bytes(uint8_t* to, const void* from, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(from);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    store_word(to + i, word);
  }
}

[[gnu::hot]]
bool try_open_shm() {
  if (SHM_OPEN.load(std::memory_order_acquire)) return true;
  const int64_t now = coarse_now_ns();
  if (now < NEXT_ATTEMPT_NS.load(std::memory_order_relaxed)) return false;

  pthread_mutex_lock(&SHM_INIT_LOCK);
  // Another thread may have attached or tried while this one waited for the lock.
  if (SHM_OPEN.load(std::memory_order_acquire) ||
      now < NEXT_ATTEMPT_NS.load(std::memory_order_relaxed)) {
    pthread_mutex_unlock(&SHM_INIT_LOCK);
    return SHM_OPEN.load(std::memory_order_acquire);
  }
  char name[256];
  uint8_t* region = nullptr;
  if (!attach_disabled() && region_name(name)) region = map_region(name, creator_mode());
  if (region != nullptr) {
    SHM_POINTER.store(region, std::memory_order_release);
    SHM_OPEN.store(true, std::memory_order_release);
  } else {
    // Spaced only once it failed: threads arriving during a successful attempt wait for
    // the lock and find the region, rather than passing their calls on unfaulted.
    NEXT_ATTEMPT_NS.store(now + kAttachSpacingNs, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&SHM_INIT_LOCK);
  return region != nullptr;
}

// A child of fork has a process id (and so a default name) of its own and attaches at its
// first call; a thread attaching at the fork did not come along.
void renew_attachment_after_fork() {
  pthread_mutex_init(&SHM_INIT_LOCK, nullptr);
  OWN_PID.store(0, std::memory_order_relaxed);
  NEXT_ATTEMPT_NS.store(0, std::memory_order_relaxed);
}

uint64_t record_sequence(const uint8_t* record) { return load_u64(record + kSequenceOffset); }

void mark_slot_backed(uint8_t* region, uint32_t slot) {
  auto* word = reinterpret_cast<uint32_t*>(region + slot_map_word(slot));
  __atomic_fetch_or(word, slot_map_bit(slot), __ATOMIC_RELEASE);
}

bool back_pages(uint8_t* at, size_t size) {
  const auto page = static_cast<uintptr_t>(getpagesize());
  const uintptr_t start = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + size + page - 1) & ~(page - 1);
  // Unlike a first write, this reports a full file system as an error instead of SIGBUS.
  return madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

std::optional<QuarvelixConfig> read_stable_config(const uint8_t* record) {
  const uint8_t* sequence = record + kSequenceOffset;
  uint64_t s = load_u64(sequence);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (s & 1) {
      s = load_u64(sequence);
      continue;
    }
    // The counter was loaded with acquire, so the copy cannot be read before it; the
    // fence keeps the copy before the second load of the counter. A reader needs no
    // more: it never writes what the writer reads.
    QuarvelixConfig copy;
    load_bytes(&copy, record, sizeof copy);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t s2 = load_u64(sequence);
    if (s2 == s) {
      if (!is_valid(copy)) return std::nullopt;
      return copy;
    }
    s = s2;
  }
  return std::nullopt;
}

void begin_record_write(uint8_t* record) {
  uint8_t* sequence = record + kSequenceOffset;
  const uint64_t s = load_u64(sequence) | 1;
  store_word(sequence, static_cast<uint32_t>(s));
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void store_record_body(uint8_t* record, const QuarvelixConfig& config) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&config);
  store_bytes(record, bytes, kSequenceOffset);
  store_bytes(record + kSequenceOffset + 8, bytes + kSequenceOffset + 8,
              sizeof(QuarvelixConfig) - kSequenceOffset - 8);
}

std::optional<PolicyPair> read_policy_pair(const uint8_t* record, const uint8_t* rules,
                                           const uint8_t* extension) {
  for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
    const auto config = read_stable_config(record);
    if (!config) return std::nullopt;
    PolicyPair pair{*config, {}};
    load_bytes(pair.rules.data(), rules, QUARVELIX_RULE_SET_SIZE);
    if (extension != nullptr && uses_extension_record(*config)) {
      load_bytes(&pair.extension, extension, sizeof pair.extension);
    }
    // Keeps the rule copy before the second read of the counter.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (record_sequence(record) == config->sequence) return pair;
  }
  return std::nullopt;
}

void end_record_write(uint8_t* record) {
  uint8_t* sequence = record + kSequenceOffset;
  const uint64_t s = load_u64(sequence) | 1;
  store_u64(sequence, s);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Upper word first: a reader that loads the lower word first then sees either the
  // odd value or the finished one.
  const uint64_t next = s + 1;
  store_word(sequence + 4, static_cast<uint32_t>(next >> 32));
  store_word(sequence, static_cast<uint32_t>(next));
}

namespace {

// Names the thread a slot's record is for in its extension record, keeping the record's
// other extension fields, and sets the record's bit for it (its tail marked as a
// controller that knows the tail marks it). Between begin and end of the record's write.
void stamp_thread(uint8_t* record, uint8_t* extension, uint32_t tid, uint64_t start_time) {
  QuarvelixConfig copy;
  load_bytes(&copy, record, sizeof copy);
  QuarvelixExtensionRecord fields{};
  if (uses_extension_record(copy)) load_bytes(&fields, extension, sizeof fields);
  fields.extension.thread_id = tid;
  fields.extension.thread_start_time = start_time;
  store_bytes(extension, &fields, sizeof fields);
  mark_tail_fields(copy);
  copy.extension_flags |= QUARVELIX_EXTENSION_RECORD;
  constexpr size_t kTail = offsetof(QuarvelixConfig, loss_model);
  store_bytes(record + kTail, reinterpret_cast<const uint8_t*>(&copy) + kTail, sizeof copy - kTail);
}

}  // namespace

CommandOutcome update_config_for_tid(uint32_t tid, const RecordWrites& writes,
                                     uint64_t start_time) {
  uint8_t* region = shm_region();
  if (region == nullptr) return CommandOutcome::kNoRegion;
  const uint32_t slot = slot_of(tid);
  uint8_t* record = thread_record(region, slot);
  uint8_t* rules = rule_set(region, slot);
  const bool backed = slot_backed(region, slot);
  if (!backed && !(back_pages(record, QUARVELIX_CONFIG_SIZE) &&
                   back_pages(rules, QUARVELIX_RULE_SET_SIZE))) {
    return CommandOutcome::kNoRoom;
  }
  uint8_t* extension = nullptr;
  if (start_time != 0 && has_extension_area(region)) {
    extension = extension_record(region, slot);
    if (region_sparse(region) && !back_pages(extension, QUARVELIX_EXTENSION_RECORD_SIZE)) {
      return CommandOutcome::kNoRoom;
    }
  }
  // A thread's own changes start from the process's policy: a slot without a record of
  // its own gets the default first.
  std::optional<PolicyPair> start;
  if (!backed || !read_stable_config(record)) {
    start = read_policy_pair(default_record(region), default_rule_set(region));
  }
  auto field = [record](size_t offset) { return record + offset; };

  begin_record_write(record);
  if (start) {
    store_record_body(record, start->record);
    store_bytes(rules, start->rules.data(), QUARVELIX_RULE_SET_SIZE);
  }
  for (size_t i = 0; i < writes.count; ++i) {
    const FieldWrite& write = writes.fields[i];
    if (write.offset <= QUARVELIX_CONFIG_SIZE - 8) store_u64(field(write.offset), write.value);
  }
  store_word(field(offsetof(QuarvelixConfig, magic)), QUARVELIX_CONFIG_MAGIC);
  if (extension != nullptr) stamp_thread(record, extension, tid, start_time);
  end_record_write(record);
  if (!backed) mark_slot_backed(region, slot);
  return CommandOutcome::kApplied;
}

std::optional<RuleSet> get_target_rules_for_tid_slot(uint32_t slot) {
  if (shm_region() == nullptr) try_open_shm();
  uint8_t* region = shm_region();
  if (slot >= QUARVELIX_THREAD_SLOTS || region == nullptr || !slot_backed(region, slot)) {
    return std::nullopt;
  }
  RuleSet rules;
  load_bytes(rules.data(), rule_set(region, slot), QUARVELIX_RULE_SET_SIZE);
  return rules;
}

std::optional<std::string> get_current_policy_name() {
  uint8_t* region = shm_region();
  if (region == nullptr) return std::nullopt;
  uint8_t field[QUARVELIX_TEXT_FIELD_SIZE];
  load_bytes(field, region + QUARVELIX_POLICY_NAME_OFFSET, sizeof field);
  const auto text = text_field(field);
  if (!text) return std::nullopt;
  return std::string(*text);
}

void clear_rule_for_fd(int fd) {
  const auto index = static_cast<uint32_t>(fd);
  if (index >= QUARVELIX_MAX_DESCRIPTORS) return;
  uint8_t* region = shm_region();
  if (region == nullptr) return;
  store_binding_entry(binding_entry(region, index), UINT32_MAX, UINT32_MAX);
  if (!descriptor_record_backed(region, index)) return;

  uint8_t* record = descriptor_record(region, index);
  begin_record_write(record);
  for (size_t i = 0; i < kSequenceOffset; i += 4) store_word(record + i, 0);
  for (size_t i = kSequenceOffset + 8; i < sizeof(QuarvelixConfig); i += 4) store_word(record + i, 0);
  end_record_write(record);
}

}  // namespace quarvelix
