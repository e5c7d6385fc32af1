// The extension area's process table: which entry belongs to a process (told apart from a
// reused process id by its start time), finding this process's own entry cheaply, and
// claiming and releasing entries.
#pragma once

#include <quarvelix/quarvelix.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/function_ref.h"

namespace quarvelix {

// A process as the table names it.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start_time = 0;  // clock ticks since boot
};

// The start time (field 22) of a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat text;
// nothing when the text is not one. The command name may hold spaces and parentheses, so
// fields are counted from its last ')'.
std::optional<uint64_t> parse_start_time(std::string_view stat);

// The start time of a thread (tid == pid for a process); nothing when it is gone or
// cannot be read. Reads /proc, no allocation.
std::optional<uint64_t> start_time_of(uint32_t pid, uint32_t tid);

// The calling thread's start time, read of /proc once per thread (and again in a child of
// fork), only when asked: the first time a policy that names a thread is met. 0 when it
// cannot be read.
uint64_t current_thread_start_time();

// Whether a thread slot's policy written for `identity` applies to the calling thread: it
// names no thread (an older controller's), or this one (its id and start time, a start
// time of 0 not compared). A slot's next thread with the same id hash, or the same id
// reused, does not get the policy of a thread that has ended.
bool applies_to_calling_thread(const QuarvelixExtension& identity);

// The index of the ready entry that names `who` in a directory, or nothing.
std::optional<uint32_t> find_process_entry(const uint8_t* directory, const ProcessIdentity& who);

// This process's id, read once per process (renewed in a child of fork).
uint32_t own_process_id();

// This process's entry in the attached region's extension area, or nothing (no region, no
// area, no entry). Remembered against the directory's generation, so that a call costs two
// loads while no entry is claimed or released; this process's start time is read once, at
// the first entry that carries its process id.
std::optional<uint32_t> own_process_entry();
// In the child of a fork: another process, with an identity of its own.
void renew_own_process_entry_after_fork();

// Whether `who` still runs: its process id is there, and started no later than recorded.
using LivenessCheck = FunctionRef<bool(const ProcessIdentity&)>;
bool process_alive(const ProcessIdentity& who);

// The entry of `who` in region's process table: its own when it has one, else a free one
// or one whose process is gone, claimed (compare-and-swap of the pid word), backed when
// the region is sparse, cleared and made ready. Nothing when every entry is taken by a
// live process or the pages cannot be backed. The region must have the extension area.
std::optional<uint32_t> claim_process_entry(uint8_t* region, const ProcessIdentity& who,
                                            LivenessCheck alive);

// Frees entry `index` when `who` still holds it: cleared, then free.
void release_process_entry(uint8_t* region, uint32_t index, const ProcessIdentity& who);

}  // namespace quarvelix
