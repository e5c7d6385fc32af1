// Run regions and policy-name locks in the shared-memory directory (run_names.h).
#include "runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "commands.h"
#include "policy.h"
#include "socket_runtime.h"

namespace quarvelix::cli {
namespace {

constexpr std::string_view kShmDirectory = "/dev/shm";

// kRunTokenDigits hex digits from the kernel's random source.
std::string draw_run_token() {
  unsigned char bytes[kRunTokenDigits / 2] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only kernels before 3.17 lack it, far older than the library runs on; should it
    // fail, the clock's nanoseconds and our id are the best at hand.
    const uint64_t mixed = monotonic_now_ns() * 0x9E3779B97F4A7C15ull ^ uint64_t(getpid());
    std::memcpy(bytes, &mixed, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

// Drawn as quarvelix starts: run forks its program later, and both name the region.
const std::string RUN_TOKEN = draw_run_token();

struct ProcessState {
  bool zombie = false;
  std::optional<double> started;  // seconds since the epoch
};

// What /proc tells of a process; nothing when it is gone.
std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name in parentheses may hold spaces: count fields after its end.
  const size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size()) return ProcessState{};
  ProcessState state;
  std::istringstream fields(line.substr(end_of_name + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) state.zombie = field == "Z" || field == "X";
    if (index == 22) {
      start_ticks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  std::ifstream proc_stat("/proc/stat");
  unsigned long long boot_seconds = 0;
  for (std::string key; proc_stat >> key;) {
    if (key == "btime") {
      proc_stat >> boot_seconds;
      break;
    }
  }
  if (boot_seconds != 0) {
    state.started = double(boot_seconds) + double(start_ticks) / double(sysconf(_SC_CLK_TCK));
  }
  return state;
}

// The program is alive when its id is taken by a running process that started before the
// region was made: one that took over the id after the program ended started later.
bool program_alive(pid_t pid, const struct stat& region) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  const auto state = process_state(pid);
  if (!state) return false;
  if (state->zombie) return false;
  if (!state->started) return true;
  const double made = double(region.st_ctim.tv_sec) + double(region.st_ctim.tv_nsec) / 1e9;
  return *state->started <= made + 1.0;  // the boot time is known to the second only
}

}  // namespace

std::string run_region_name(pid_t program) { return run_region_name(program, RUN_TOKEN); }

uint32_t run_descriptor_records(uint64_t descriptor_limit) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(descriptor_limit, 1, 4096));
}

// ---- Policy-name locks --------------------------------------------------------------------
// Every user may make entries in /dev/shm, so a lock directory of a fixed name could be
// made first by another user, who would then hold (or block) our names. Ours are made by
// mkdtemp under names nobody can foresee and are found by owner and mode (ours, 0700), so
// nothing another user makes is ever used. A run with none makes one and looks again,
// then takes the name's lock in every one it finds, in name order: none is ever removed,
// so every run finds the first one made, and two runs of one name always meet in it.

namespace {

// This user's lock directories, open. Each is checked through its open descriptor, so the
// directory checked is the one used.
std::vector<int> open_lock_directories() {
  std::vector<std::pair<std::string, int>> found;
  DIR* shm = opendir(std::string(kShmDirectory).c_str());
  if (shm == nullptr) return {};
  while (const dirent* entry = readdir(shm)) {
    if (std::string_view(entry->d_name).substr(0, kNameLockDirectoryPrefix.size()) !=
        kNameLockDirectoryPrefix) {
      continue;
    }
    const int fd =
        openat(dirfd(shm), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700) {
      found.emplace_back(entry->d_name, fd);
    } else {
      close(fd);
    }
  }
  closedir(shm);
  std::sort(found.begin(), found.end());
  std::vector<int> directories;
  for (const auto& [name, fd] : found) directories.push_back(fd);
  return directories;
}

void make_lock_directory() {
  std::string path = std::string(kShmDirectory) + "/" + std::string(kNameLockDirectoryPrefix) +
                     std::to_string(geteuid()) + ".XXXXXX";
  // mkdtemp's mode 0700 is subject to the umask; ours alone can set it again, and the
  // sticky /dev/shm keeps anyone else from replacing it in between.
  if (mkdtemp(path.data()) == nullptr || chmod(path.c_str(), 0700) != 0) {
    throw Failure(kExitRunFailure, "cannot make a directory for policy-name locks in " +
                                       std::string(kShmDirectory) + ": " + std::strerror(errno));
  }
}

// The process id written in a held lock file, as text; empty when there is none yet.
std::string holder_of(int fd) {
  char text[16] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  const std::string pid(text, static_cast<size_t>(got));
  if (pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

// One directory's lock of a name: taken (fd), held by another run (its pid, if written),
// or failed (error).
struct NameLock {
  int fd = -1;
  bool held = false;
  std::string holder;
  int error = 0;
};

NameLock take_name_lock(int directory, const std::string& file) {
  NameLock lock;
  while (true) {
    const int fd = openat(directory, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      lock.error = errno;
      return lock;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      lock.held = errno == EWOULDBLOCK;
      lock.error = lock.held ? 0 : errno;
      lock.holder = holder_of(fd);
      close(fd);
      return lock;
    }
    // A holder removes the file before it lets go, so the lock just taken may be on a file
    // no longer in the directory, where another run may have made it anew: then again.
    struct stat taken, named;
    if (fstat(fd, &taken) == 0 &&
        fstatat(directory, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        taken.st_dev == named.st_dev && taken.st_ino == named.st_ino) {
      lock.fd = fd;
      return lock;
    }
    close(fd);
  }
}

}  // namespace

NameClaim::NameClaim(const std::string& name, const std::string& origin)
    : file_(name_lock_file(name)) {
  std::vector<int> directories = open_lock_directories();
  if (directories.empty()) {
    make_lock_directory();
    directories = open_lock_directories();
  }
  std::optional<NameLock> refused;
  if (directories.empty()) refused = NameLock{-1, false, {}, ENOENT};
  for (const int directory : directories) {
    NameLock lock;
    if (!refused) lock = take_name_lock(directory, file_);
    if (lock.fd >= 0) {
      locks_.emplace_back(directory, lock.fd);
      continue;
    }
    if (!refused) refused = lock;
    close(directory);
  }
  if (!refused) {
    // Who holds the name, for the message of a run refused it.
    const std::string pid = std::to_string(getpid());
    for (const auto& [directory, fd] : locks_) {
      if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
    }
    return;
  }
  release();
  if (refused->held) {
    throw UsageError(origin + ": another run has the policy \"" + name + "\" already" +
                     (refused->holder.empty() ? "" : " (quarvelix pid " + refused->holder + ")") +
                     "; give each run its own name");
  }
  throw Failure(kExitRunFailure,
                "cannot hold the policy name: " + std::string(std::strerror(refused->error)));
}

NameClaim::~NameClaim() { release(); }

// The file goes first, while the lock is still held (see take_name_lock).
void NameClaim::release() {
  for (const auto& [directory, fd] : locks_) {
    unlinkat(directory, file_.c_str(), 0);
    close(fd);
    close(directory);
  }
  locks_.clear();
}

void remove_stale_name_locks() {
  for (const int directory : open_lock_directories()) {
    if (DIR* files = fdopendir(dup(directory))) {
      while (const dirent* entry = readdir(files)) {
        if (entry->d_name[0] == '.') continue;
        // Taken as a run takes it, and removed as a run removes it: never one a run holds.
        const NameLock lock = take_name_lock(directory, entry->d_name);
        if (lock.fd < 0) continue;
        unlinkat(directory, entry->d_name, 0);
        close(lock.fd);
      }
      closedir(files);
    }
    close(directory);
  }
}

std::vector<RunInfo> list_runs() {
  std::vector<RunInfo> runs;
  DIR* directory = opendir(std::string(kShmDirectory).c_str());
  if (directory == nullptr) return runs;
  while (const dirent* entry = readdir(directory)) {
    const auto pid = program_of_entry(entry->d_name);
    if (!pid) continue;
    // Another user may make entries of these names too: only regular files of ours count.
    struct stat st;
    const std::string path = std::string(kShmDirectory) + "/" + entry->d_name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    RunInfo run;
    run.region = "/" + std::string(entry->d_name);
    run.program = *pid;
    run.alive = program_alive(*pid, st);
    if (auto region = control::Region::open(run.region)) run.name = region->policy_name();
    runs.push_back(std::move(run));
  }
  closedir(directory);
  std::sort(runs.begin(), runs.end(),
            [](const RunInfo& a, const RunInfo& b) { return a.program < b.program; });
  return runs;
}

RunInfo find_run(const std::string& name) {
  std::vector<RunInfo> found;
  const uint64_t deadline_ns = monotonic_now_ns() + 1'000'000'000;
  while (true) {
    for (RunInfo& run : list_runs()) {
      if (run.alive && run.name == name) found.push_back(std::move(run));
    }
    if (!found.empty() || monotonic_now_ns() >= deadline_ns) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (found.empty()) {
    throw Failure(kExitFailure,
                  "no running program has the policy \"" + name + "\" (see quarvelix ls)");
  }
  if (found.size() > 1) {
    std::string pids;
    for (const RunInfo& run : found) pids += " " + std::to_string(run.program);
    throw Failure(kExitFailure, "several running programs have the policy \"" + name + "\" (pids" +
                                    pids + "); give each run its own --name");
  }
  return found.front();
}

}  // namespace quarvelix::cli
