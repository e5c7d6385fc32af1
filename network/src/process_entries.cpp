// The process table: identities, the own entry's lookup, claims and releases.
#include "process_entries.h"

#include <fcntl.h>
#include <quarvelix/quarvelix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "base/thread_id.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

constexpr size_t kSlotsOffset = offsetof(QuarvelixProcessDirectory, slots);
constexpr size_t kSlotSize = sizeof(QuarvelixProcessSlot);

const uint8_t* slot_at(const uint8_t* directory, uint32_t index) {
  return directory + kSlotsOffset + size_t{index} * kSlotSize;
}
uint8_t* slot_at(uint8_t* directory, uint32_t index) {
  return directory + kSlotsOffset + size_t{index} * kSlotSize;
}
uint32_t* pid_word(uint8_t* slot) { return reinterpret_cast<uint32_t*>(slot); }

uint32_t generation_of(const uint8_t* directory) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(directory), __ATOMIC_ACQUIRE);
}
void next_generation(uint8_t* directory) {
  __atomic_fetch_add(reinterpret_cast<uint32_t*>(directory), 1u, __ATOMIC_RELEASE);
}

// Clears an entry's body under its record's writer protocol, so that a reader that had it
// sees the counter move and never takes the old policy for the new owner's.
void clear_body(uint8_t* entry) {
  uint8_t* record = entry + QUARVELIX_PROCESS_RECORD;
  begin_record_write(record);
  constexpr size_t kSequence = QUARVELIX_PROCESS_RECORD + offsetof(QuarvelixConfig, sequence);
  for (size_t i = 0; i < QUARVELIX_PROCESS_ENTRY_SIZE; i += 4) {
    if (i != kSequence && i != kSequence + 4) store_word(entry + i, 0);
  }
  end_record_write(record);
}

// This process's own entry as last looked up: (generation << 32) | kLookedUp | index + 1
// (index + 1 == 0: none). 0 before the first look.
constexpr uint64_t kLookedUp = uint64_t{1} << 31;
std::atomic<uint64_t> OWN_ENTRY{0};
// This process's identity, read at the first entry that names its process id.
std::atomic<uint32_t> OWN_PID{0};
std::atomic<uint64_t> OWN_START_TIME{0};

}  // namespace

uint32_t own_process_id() {
  uint32_t pid = OWN_PID.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    OWN_PID.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

namespace {

uint64_t own_start_time() {
  uint64_t time = OWN_START_TIME.load(std::memory_order_relaxed);
  if (time == 0) {
    time = start_time_of(own_process_id(), own_process_id()).value_or(0);
    OWN_START_TIME.store(time, std::memory_order_relaxed);
  }
  return time;
}

std::optional<uint32_t> look_up_own_entry(const uint8_t* directory) {
  const uint32_t pid = own_process_id();
  for (uint32_t i = 0; i < QUARVELIX_PROCESS_ENTRIES; ++i) {
    const uint8_t* slot = slot_at(directory, i);
    if (load_word(slot) != pid) continue;
    const ProcessIdentity me{pid, own_start_time()};
    if (const auto found = find_process_entry(directory, me)) return found;
    break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> parse_start_time(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name: state is field 3, the start time field 22.
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    if (at >= stat.size()) return std::nullopt;
    if (field == 22) {
      uint64_t value = 0;
      size_t digits = 0;
      for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9' && digits < 20;
           ++at, ++digits) {
        value = value * 10 + static_cast<uint64_t>(stat[at] - '0');
      }
      if (digits == 0 || digits == 20) return std::nullopt;
      return value;
    }
    while (at < stat.size() && stat[at] != ' ') ++at;
  }
  return std::nullopt;
}

std::optional<uint64_t> start_time_of(uint32_t pid, uint32_t tid) {
  char path[64];
  if (pid == tid) {
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  } else {
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", pid, tid);
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t length;
  do {
    length = read(fd, text, sizeof text);
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length <= 0) return std::nullopt;
  return parse_start_time(std::string_view(text, static_cast<size_t>(length)));
}

namespace {

struct ThreadStart {
  uint64_t time = 0;  // 0: not read yet
  uint32_t tid = 0;
};
thread_local ThreadStart THREAD_START;

}  // namespace

uint64_t current_thread_start_time() {
  ThreadStart& known = THREAD_START;
  const uint32_t tid = current_tid();
  // A forked child's thread has another id than the thread it was copied from.
  if (known.time == 0 || known.tid != tid) {
    known.time = start_time_of(own_process_id(), tid).value_or(0);
    known.tid = tid;
  }
  return known.time;
}

bool applies_to_calling_thread(const QuarvelixExtension& identity) {
  if (identity.thread_id == 0) return true;
  if (identity.thread_id != current_tid()) return false;
  return identity.thread_start_time == 0 ||
         identity.thread_start_time == current_thread_start_time();
}

std::optional<uint32_t> find_process_entry(const uint8_t* directory, const ProcessIdentity& who) {
  if (who.pid == 0) return std::nullopt;
  for (uint32_t i = 0; i < QUARVELIX_PROCESS_ENTRIES; ++i) {
    const uint8_t* slot = slot_at(directory, i);
    if (load_word(slot) != who.pid) continue;
    // The state is made ready (release) after the start time is written.
    const uint32_t state =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(slot + 4), __ATOMIC_ACQUIRE);
    if (state == QUARVELIX_PROCESS_READY && load_u64(slot + 8) == who.start_time) return i;
  }
  return std::nullopt;
}

namespace {

// Out of line: the look-up runs once per change of the directory, the check before it on
// every call no thread slot decides.
[[gnu::noinline]]
std::optional<uint32_t> look_up_and_remember(const uint8_t* directory, uint64_t generation) {
  const auto found = look_up_own_entry(directory);
  OWN_ENTRY.store((generation << 32) | kLookedUp | (found ? *found + 1 : 0),
                  std::memory_order_release);
  return found;
}

}  // namespace

[[gnu::hot]]
std::optional<uint32_t> own_process_entry() {
  uint8_t* region = shm_region();
  if (region == nullptr || !has_extension_area(region)) return std::nullopt;
  const uint8_t* directory = process_directory(region);
  const uint64_t generation = generation_of(directory);
  const uint64_t known = OWN_ENTRY.load(std::memory_order_acquire);
  if ((known & kLookedUp) != 0 && (known >> 32) == generation) [[likely]] {
    const uint32_t index = static_cast<uint32_t>(known & (kLookedUp - 1));
    if (index == 0) return std::nullopt;
    return index - 1;
  }
  return look_up_and_remember(directory, generation);
}

void renew_own_process_entry_after_fork() {
  OWN_ENTRY.store(0, std::memory_order_relaxed);
  OWN_PID.store(0, std::memory_order_relaxed);
  OWN_START_TIME.store(0, std::memory_order_relaxed);
}

// A process id reused since is a process that started later than the one recorded. Not
// "another start time": an emulated process (qemu) records its own start time as the
// emulator tells it, a few ticks after the kernel's.
bool process_alive(const ProcessIdentity& who) {
  const auto time = start_time_of(who.pid, who.pid);
  return time && (who.start_time == 0 || *time <= who.start_time);
}

std::optional<uint32_t> claim_process_entry(uint8_t* region, const ProcessIdentity& who,
                                            LivenessCheck alive) {
  uint8_t* directory = process_directory(region);
  if (const auto own = find_process_entry(directory, who)) return own;
  for (uint32_t i = 0; i < QUARVELIX_PROCESS_ENTRIES; ++i) {
    uint8_t* slot = slot_at(directory, i);
    uint32_t holder = load_word(slot);
    if (holder != 0) {
      // A claim that never became ready has no start time yet: its process id alone tells.
      const bool ready = load_word(slot + 4) == QUARVELIX_PROCESS_READY;
      if (alive(ProcessIdentity{holder, ready ? load_u64(slot + 8) : 0})) continue;
    }
    if (!__atomic_compare_exchange_n(pid_word(slot), &holder, who.pid, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED)) {
      continue;  // another claimer took it first
    }
    store_word(slot + 4, QUARVELIX_PROCESS_FREE);
    uint8_t* entry = process_entry(region, i);
    if (region_sparse(region) && !back_pages(entry, QUARVELIX_PROCESS_ENTRY_SIZE)) {
      __atomic_store_n(pid_word(slot), 0u, __ATOMIC_RELEASE);
      return std::nullopt;
    }
    clear_body(entry);
    store_u64(slot + 8, who.start_time);
    __atomic_store_n(reinterpret_cast<uint32_t*>(slot + 4), QUARVELIX_PROCESS_READY,
                     __ATOMIC_RELEASE);
    next_generation(directory);
    return i;
  }
  return std::nullopt;
}

void release_process_entry(uint8_t* region, uint32_t index, const ProcessIdentity& who) {
  if (index >= QUARVELIX_PROCESS_ENTRIES) return;
  uint8_t* directory = process_directory(region);
  uint8_t* slot = slot_at(directory, index);
  if (load_word(slot) != who.pid || load_u64(slot + 8) != who.start_time) return;
  store_word(slot + 4, QUARVELIX_PROCESS_FREE);
  clear_body(process_entry(region, index));
  uint32_t expected = who.pid;
  __atomic_compare_exchange_n(pid_word(slot), &expected, 0u, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_RELAXED);
  next_generation(directory);
}

}  // namespace quarvelix
