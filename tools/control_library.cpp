// libquarvelix-control: the C interface over the command's policy model and the region's
// writer side, for code inside a preloaded program (Python through ctypes) and for
// quarvelix set. Failures become a status and a per-thread message; nothing unwinds out.
#include <quarvelix/control.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "control.h"
#include "policy.h"
#include "policy_text.h"
#include "process_entries.h"
#include "shm_contract.h"
#include "shm_runtime.h"
#include "socket_runtime.h"

#define QX_CONTROL_EXPORT extern "C" __attribute__((visibility("default")))

// A handle is the mapping and nothing else, so that threads may share it.
struct QuarvelixControl {
  quarvelix::control::Region region;
};

namespace quarvelix::control {
namespace {

// The calling thread's last message: a plain array, so that a thread constructs and
// destroys nothing for it.
thread_local char LAST_ERROR[512];

// A failure other than a refused option: a QUARVELIX_CONTROL_* status and its message.
using Failed = cli::Failure;

void set_error(const char* message) {
  size_t length = std::min(std::strlen(message), sizeof LAST_ERROR - 1);
  // Never cut a character in two.
  while (length > 0 && length < std::strlen(message) &&
         (static_cast<uint8_t>(message[length]) & 0xC0) == 0x80) {
    --length;
  }
  std::memcpy(LAST_ERROR, message, length);
  LAST_ERROR[length] = '\0';
}

// Runs `body` and turns whatever it throws into a status and the thread's message.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    body();
    LAST_ERROR[0] = '\0';
    return QUARVELIX_CONTROL_OK;
  } catch (const cli::UsageError& error) {
    set_error(error.what());
    return QUARVELIX_CONTROL_USAGE;
  } catch (const Failed& error) {
    set_error(error.what());
    return error.status();
  } catch (const std::bad_alloc&) {
    set_error("out of memory");
  } catch (const std::exception& error) {
    set_error(error.what());
  } catch (...) {
    set_error("an internal failure");
  }
  return QUARVELIX_CONTROL_INTERNAL;
}

void require(bool condition, const char* message) {
  if (!condition) throw Failed(QUARVELIX_CONTROL_INVALID, message);
}

// Where a policy goes: a thread slot, the calling process's entry, or the run's default
// when it is neither.
struct Where {
  std::optional<uint32_t> slot;
  std::optional<uint32_t> process;  // the entry's index
  uint32_t tid = 0;                 // the thread a slot's policy is for
};

// The calling process as the process table names it.
ProcessIdentity calling_process() {
  const auto pid = static_cast<uint32_t>(getpid());
  const auto start = start_time_of(pid, pid);
  if (!start)
    throw Failed(QUARVELIX_CONTROL_INTERNAL, "cannot read this process's start time in /proc");
  return {pid, *start};
}

void require_process_table(const Region& region) {
  if (!region.has_extension_area()) {
    throw Failed(QUARVELIX_CONTROL_INVALID,
                 "the region has no per-process policies (made by an older quarvelix); use the "
                 "run scope");
  }
}

// The calling process's entry: its own, or one claimed when `claim`; nothing when it has
// none and none is claimed.
std::optional<uint32_t> process_entry_of(Region& region, bool claim) {
  require_process_table(region);
  const ProcessIdentity me = calling_process();
  if (!claim) return region.find_process(me);
  const auto index = region.claim_process(me);
  if (!index) {
    throw Failed(QUARVELIX_CONTROL_NO_SPACE,
                 "no free process entry in the region (every one is held by a live process, "
                 "or /dev/shm is full)");
  }
  return index;
}

// The scope's place; a process scope claims its entry only when `claim` (a write).
Where where_of(Region& region, uint32_t scope, uint32_t tid, bool claim) {
  switch (scope) {
    case QUARVELIX_SCOPE_CALLING_THREAD: {
      const auto own = static_cast<uint32_t>(syscall(SYS_gettid));
      return {slot_of(own), std::nullopt, own};
    }
    case QUARVELIX_SCOPE_THREAD:
      require(tid != 0, "thread id 0 names no thread");
      return {slot_of(tid), std::nullopt, tid};
    case QUARVELIX_SCOPE_RUN:
      return {};
    case QUARVELIX_SCOPE_PROCESS: {
      const auto index = process_entry_of(region, claim);
      // A process without an entry reads as one without a policy of its own.
      return {std::nullopt, index.value_or(QUARVELIX_PROCESS_ENTRIES)};
    }
  }
  throw Failed(QUARVELIX_CONTROL_INVALID, "unknown scope " + std::to_string(scope) +
                                              " (0 calling thread, 1 thread id, 2 run, 3 process)");
}

bool no_entry(Where where) { return where.process && *where.process >= QUARVELIX_PROCESS_ENTRIES; }

// The calling process's own policy, when it has an entry with one (without claiming).
std::optional<Policy> process_policy(const Region& region) {
  if (!region.has_extension_area()) return std::nullopt;
  const auto index = region.find_process(calling_process());
  if (!index) return std::nullopt;
  return region.read_process(*index);
}

// The scope's own policy; none for a thread slot without a valid record (or one that keeps
// changing, which the reader cannot tell apart), for a process without one, and for a
// region without a default.
std::optional<Policy> own_policy(const Region& region, Where where) {
  if (where.slot) return region.read_thread(*where.slot);
  if (where.process) return no_entry(where) ? std::nullopt : region.read_process(*where.process);
  if (!region.has_default()) return std::nullopt;
  auto policy = region.read_default();
  if (!policy) throw Failed(QUARVELIX_CONTROL_BUSY, "the default policy keeps changing");
  return policy;
}

// No faults, shaped as the command shapes the ones a policy adds (quarvelix run starts
// from the same), so that an option means the same here as on the command line.
QuarvelixConfig no_faults() {
  QuarvelixConfig record = empty_config();
  cli::apply_command_defaults(record);
  return record;
}

// What a change starts from when the scope has no policy of its own: for a thread the
// default, which the thread follows until then, else no faults with the default targets.
Policy starting_point(const Region& region, Where where) {
  if (where.slot) {
    if (auto policy = process_policy(region)) return *policy;
  }
  if (where.slot || where.process) {
    if (auto policy = own_policy(region, Where{})) return *policy;
  }
  const cli::Scope scope = cli::default_scope();
  Policy policy{no_faults(), scope.rules};
  policy.record.target_rule_count = scope.rule_count;
  return policy;
}

void write(Region& region, Where where, const QuarvelixConfig& record, const RuleSet& rules) {
  if (where.process) {
    if (!no_entry(where)) region.write_process(*where.process, record, &rules);
    return;
  }
  if (!where.slot) {
    region.write_default(record, &rules);
    return;
  }
  if (!region.write_thread(*where.slot, record, &rules)) {
    throw Failed(QUARVELIX_CONTROL_NO_SPACE,
                 "no room in /dev/shm for the thread's record (the file system is full)");
  }
}

// A thread slot that never held a record needs no write to hold none; writing it would
// back its pages for nothing.
bool never_written(const Region& region, Where where) {
  if (where.process) return no_entry(where);
  return where.slot && region.thread_record(*where.slot).magic == 0;
}

// Only a live thread's slot is changed by its id: a thread that has ended would take its
// policy nowhere (or to a thread that gets its id later). /proc finds any thread by id,
// of this process or of another program of the run; without /proc nothing can be told.
void require_live_thread(uint32_t scope, uint32_t tid) {
  if (scope != QUARVELIX_SCOPE_THREAD) return;
  struct stat st;
  if (stat(("/proc/" + std::to_string(tid)).c_str(), &st) == 0 || stat("/proc/self", &st) != 0) {
    return;
  }
  throw Failed(QUARVELIX_CONTROL_NO_THREAD,
               "no thread has the id " + std::to_string(tid) + " (it has ended, or never was)");
}

// The thread a policy is for, as /proc tells it (any thread of any process by its id);
// nothing when it cannot be read, and the policy then names no thread.
std::optional<ThreadIdentity> identity_of(uint32_t tid) {
  const auto start = start_time_of(tid, tid);
  if (!start) return std::nullopt;
  return ThreadIdentity{tid, *start};
}

// One read-modify-write of the scope's record: settings that another controller changes
// at the same moment are kept, whichever writes first.
void apply_words(Region& region, Where where, const std::vector<std::string>& words) {
  const cli::PolicySettings settings = cli::parse_policy_words(words);
  std::optional<cli::Scope> scope;
  if (settings.has_scope()) scope = cli::build_scope(settings);
  const uint64_t now = monotonic_now_ns();
  const Change change = [&](const std::optional<Policy>& current) {
    Policy next = current ? *current : starting_point(region, where);
    cli::apply_settings(settings, now, next.record);
    if (scope) {
      next.rules = scope->rules;
      next.record.target_rule_count = scope->rule_count;
    }
    return next;
  };
  if (where.process) {
    region.update_process(*where.process, change);
  } else if (!where.slot) {
    region.update_default(change);
  } else if (!region.update_thread(*where.slot, change, identity_of(where.tid))) {
    throw Failed(QUARVELIX_CONTROL_NO_SPACE,
                 "no room in /dev/shm for the thread's record (the file system is full)");
  }
}

void clear(Region& region, Where where) {
  if (where.slot || where.process) {
    if (never_written(region, where)) return;
    QuarvelixConfig none;
    std::memset(&none, 0, sizeof none);
    write(region, where, none, RuleSet{});
    return;
  }
  const cli::Scope scope = cli::default_scope();
  QuarvelixConfig record = no_faults();
  record.target_rule_count = scope.rule_count;
  write(region, where, record, scope.rules);
}

std::string show(const Region& region, Where where) {
  std::optional<Policy> policy = own_policy(region, where);
  if (!policy && where.slot) policy = process_policy(region);
  if (!policy && (where.slot || where.process)) policy = own_policy(region, Where{});
  if (policy) return cli::describe_policy(*policy);
  const cli::Scope scope = cli::default_scope();
  return cli::describe_policy(Policy{no_faults(), scope.rules});
}

void save(const Region& region, Where where, QuarvelixControlSaved& out) {
  std::memset(&out, 0, sizeof out);
  const std::optional<Policy> policy = own_policy(region, where);
  if (!policy) return;
  out.present = 1;
  out.record = policy->record;
  std::memcpy(out.rules, policy->rules.data(), sizeof out.rules);
}

bool all_zero(const void* bytes, size_t size) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  return std::all_of(at, at + size, [](uint8_t byte) { return byte == 0; });
}

// A saved policy is written back as it is, so it must be what save gives: a record the
// library would use (its magic, every field within bounds), or none and nothing else. A
// record the library refused would turn the scope's faults off without a word.
void check_saved(const QuarvelixControlSaved& saved) {
  require(saved.present <= 1, "not a saved policy (present is neither 0 nor 1)");
  require(saved.reserved == 0, "not a saved policy (reserved is not 0)");
  if (saved.present == 0) {
    const bool nothing_follows =
        all_zero(&saved.record, sizeof saved.record) && all_zero(saved.rules, sizeof saved.rules);
    require(nothing_follows, "not a saved policy (present is 0, yet a record follows)");
    return;
  }
  require(is_valid(saved.record),
          "not a saved policy: the record is not one the library would use (no magic, or a "
          "field out of its bounds)");
}

void restore(Region& region, Where where, const QuarvelixControlSaved& saved) {
  check_saved(saved);
  if (saved.present == 0 && never_written(region, where)) return;
  QuarvelixConfig record;
  std::memset(&record, 0, sizeof record);
  RuleSet rules{};
  if (saved.present == 1) {
    record = saved.record;
    std::memcpy(rules.data(), saved.rules, sizeof saved.rules);
  }
  write(region, where, record, rules);
}

std::string region_name(const char* name) {
  if (name != nullptr && name[0] != '\0') return name;
  // The name the preloaded library derives.
  const char* env = std::getenv("QUARVELIX_CONFIG_SHM");
  if (env != nullptr && env[0] != '\0' && is_valid_utf8(env)) return env;
  return Region::default_name(getpid());
}

}  // namespace
}  // namespace quarvelix::control

using namespace quarvelix::control;

QX_CONTROL_EXPORT int quarvelix_control_open(const char* name, QuarvelixControl** out) {
  return guarded([&] {
    require(out != nullptr, "no place for the handle (out is NULL)");
    *out = nullptr;
    const std::string region_name_used = region_name(name);
    errno = 0;
    std::optional<Region> region = Region::open(region_name_used);
    if (!region) {
      const int error = errno;
      throw Failed(QUARVELIX_CONTROL_NO_REGION,
                   "cannot open the region " + region_name_used + ": " +
                       (error == 0 ? "not the caller's own, or too small" : std::strerror(error)) +
                       " (is the program running under quarvelix run?)");
    }
    *out = new QuarvelixControl{std::move(*region)};
  });
}

QX_CONTROL_EXPORT void quarvelix_control_close(QuarvelixControl* control) { delete control; }

QX_CONTROL_EXPORT int quarvelix_control_apply_words(QuarvelixControl* control, uint32_t scope,
                                                    uint32_t tid, const char* const* words,
                                                    size_t count) {
  return guarded([&] {
    require(control != nullptr, "no handle (control is NULL)");
    require(words != nullptr || count == 0, "no words (words is NULL)");
    std::vector<std::string> list;
    for (size_t i = 0; i < count; ++i) {
      require(words[i] != nullptr, "a word is NULL");
      list.emplace_back(words[i]);
    }
    const Where where = where_of(control->region, scope, tid, true);
    require_live_thread(scope, tid);
    apply_words(control->region, where, list);
  });
}

QX_CONTROL_EXPORT int quarvelix_control_apply(QuarvelixControl* control, uint32_t scope,
                                              uint32_t tid, const char* options) {
  return guarded([&] {
    require(control != nullptr, "no handle (control is NULL)");
    require(options != nullptr, "no options (options is NULL)");
    const Where where = where_of(control->region, scope, tid, true);
    require_live_thread(scope, tid);
    apply_words(control->region, where, quarvelix::cli::split_words(options));
  });
}

QX_CONTROL_EXPORT int quarvelix_control_clear(QuarvelixControl* control, uint32_t scope,
                                              uint32_t tid) {
  return guarded([&] {
    require(control != nullptr, "no handle (control is NULL)");
    clear(control->region, where_of(control->region, scope, tid, false));
  });
}

QX_CONTROL_EXPORT int quarvelix_control_show(QuarvelixControl* control, uint32_t scope,
                                             uint32_t tid, char* text, size_t size,
                                             size_t* length) {
  return guarded([&] {
    require(control != nullptr, "no handle (control is NULL)");
    const std::string shown = show(control->region, where_of(control->region, scope, tid, false));
    if (length != nullptr) *length = shown.size();
    require(text != nullptr && size > shown.size(), "the buffer is too small for the text");
    std::memcpy(text, shown.c_str(), shown.size() + 1);
  });
}

QX_CONTROL_EXPORT int quarvelix_control_save(QuarvelixControl* control, uint32_t scope,
                                             uint32_t tid, QuarvelixControlSaved* out) {
  return guarded([&] {
    require(control != nullptr, "no handle (control is NULL)");
    require(out != nullptr, "no place for the saved policy (out is NULL)");
    save(control->region, where_of(control->region, scope, tid, false), *out);
  });
}

QX_CONTROL_EXPORT int quarvelix_control_restore(QuarvelixControl* control, uint32_t scope,
                                                uint32_t tid, const QuarvelixControlSaved* saved) {
  return guarded([&] {
    require(control != nullptr, "no handle (control is NULL)");
    require(saved != nullptr, "no saved policy (saved is NULL)");
    restore(control->region, where_of(control->region, scope, tid, saved->present == 1), *saved);
  });
}

QX_CONTROL_EXPORT const char* quarvelix_control_error(void) { return LAST_ERROR; }
