// Run regions live in the shared-memory directory as "quarvelix-run.<program pid>".
#include "runs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "commands.h"
#include "policy.h"
#include "socket_runtime.h"
#include "units.h"

namespace quarvelix::cli {
namespace {

constexpr std::string_view kShmDirectory = "/dev/shm";
constexpr std::string_view kRunPrefix = "quarvelix-run.";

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

std::string run_region_name(pid_t program) {
  return "/" + std::string(kRunPrefix) + std::to_string(program);
}

std::optional<pid_t> program_of_entry(std::string_view entry) {
  if (entry.substr(0, kRunPrefix.size()) != kRunPrefix) return std::nullopt;
  const std::string_view digits = entry.substr(kRunPrefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  try {
    return static_cast<pid_t>(parse_count(digits));
  } catch (const UnitError&) {
    return std::nullopt;
  }
}

uint32_t run_descriptor_records(uint64_t descriptor_limit) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(descriptor_limit, 1, 4096));
}

NameClaim::NameClaim(const std::string& name, const std::string& origin) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw Failure(kExitRunFailure, std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL puts the name in the abstract namespace; the policy name is at most 32
  // bytes, so the whole fits.
  const std::string abstract =
      std::string(1, '\0') + "quarvelix-policy/" + std::to_string(geteuid()) + "/" + name;
  std::memcpy(address.sun_path, abstract.data(), abstract.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size());
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) return;
  const int error = errno;
  close(fd_);
  if (error == EADDRINUSE) {
    throw UsageError(origin + ": another run has the policy \"" + name +
                     "\" already; give each run its own name");
  }
  throw Failure(kExitRunFailure, std::string("cannot claim the policy name: ") + std::strerror(error));
}

NameClaim::~NameClaim() { close(fd_); }

std::vector<RunInfo> list_runs() {
  std::vector<RunInfo> runs;
  DIR* directory = opendir(std::string(kShmDirectory).c_str());
  if (directory == nullptr) return runs;
  while (const dirent* entry = readdir(directory)) {
    const auto pid = program_of_entry(entry->d_name);
    if (!pid) continue;
    struct stat st;
    const std::string path = std::string(kShmDirectory) + "/" + entry->d_name;
    if (stat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    RunInfo run;
    run.region = run_region_name(*pid);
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
