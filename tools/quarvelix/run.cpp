// quarvelix run: a fresh region with the policy as the process-wide default, the program
// started with the library preloaded, signals passed on, the policy file followed with
// --watch, and the region removed however it ends.
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "commands.h"
#include "core_adapter.h"
#include "dns_message.h"
#include "input_file.h"
#include "library_file.h"
#include "options.h"
#include "policy_watch.h"
#include "program_file.h"
#include "record_replay.h"
#include "runs.h"
#include "seccomp_filter.h"
#include "shm_runtime.h"
#include "socket_runtime.h"
#include "supervisor.h"
#include "text.h"

extern char** environ;

namespace quarvelix::cli {
namespace {

struct RunArguments {
  explicit RunArguments(CLI::App& app) : policy(app) {}
  PolicyOptions policy;
  std::string record;
  std::string replay;
  std::string library;
  std::string backend = "auto";
  bool verbose = false;
  bool watch = false;
  std::vector<std::string> command;
};

// How often --watch reads the policy file: a change is in force within two of these (it
// must hold still for one), well within a second.
constexpr timespec kWatchInterval = {0, 250'000'000};

// Runs `cleanup` when the scope ends, on every path.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() { cleanup_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F cleanup_;
};

std::string mebibytes(uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// The path as the program must see it when it changes directory. Links are left as they
// are: the library itself refuses to write through one, which it could not see if the
// path were resolved here.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    throw Failure(kExitRunFailure,
                  "cannot tell the current directory: " + std::string(std::strerror(errno)));
  }
  return std::string(cwd) + "/" + path;
}

// --record: the file must pass the library's own check, made here beforehand so that a
// refusal is said before anything starts (the library says nothing). A file that does not
// exist yet is made by the library in a directory that must let it.
void check_record_path(const std::string& path) {
  const RecordFile file = open_record_file(path.c_str(), 0);
  if (file.fd >= 0) {
    close(file.fd);
    return;
  }
  std::string why;
  switch (file.refusal) {
    case RecordFileRefusal::None:
    case RecordFileRefusal::CannotOpen:
      if (file.error == ENOENT) {
        std::string copy = path;
        const std::string directory = dirname(copy.data());
        if (access(directory.c_str(), W_OK | X_OK) == 0) return;
        throw UsageError("--record: cannot write in " + directory + ": " + std::strerror(errno));
      }
      why = std::strerror(file.error);
      break;
    case RecordFileRefusal::SymbolicLink:
      why = "is a symbolic link, and a recording is never written through one";
      break;
    case RecordFileRefusal::NotRegular:
      why = "is not a regular file";
      break;
    case RecordFileRefusal::OtherOwner:
      why = "belongs to another user, and a recording is written only to a file of your own";
      break;
    case RecordFileRefusal::SeveralLinks:
      why = "has other hard links, and a recording is written only to a file with one name";
      break;
  }
  throw UsageError("--record: " + path + ": " + why);
}

// --replay: a recording that replay can use to its end, read now so that a file the
// library would pass over in silence (and then fail every call with EIO) is refused.
void check_replay_file(const std::string& path) {
  std::optional<std::string> bad_event;
  RecordingReport report;
  try {
    InputFile file(path);
    report = read_recording(
        [&file](char* buffer, size_t capacity) { return file.read(buffer, capacity); },
        [&bad_event](uint64_t line, RecordReplayEvent&& event) {
          if (bad_event) return;
          if (auto problem = replay_problem(event)) {
            bad_event = "line " + std::to_string(line) + ": " + *problem;
          }
        });
  } catch (const FileError& error) {
    throw UsageError("--replay: " + std::string(error.what()));
  }
  if (!report.clean()) throw UsageError("--replay: " + path + ": " + report.problem());
  if (bad_event) throw UsageError("--replay: " + path + ": " + *bad_event);
  if (report.events == 0) throw UsageError("--replay: " + path + ": holds no decision to replay");
}

// The library maps the whole region into the program. Under an address-space limit
// (ulimit -v) that leaves too little room beside it the mapping fails, and the library,
// which never prints, would let the program run without faults.
void check_address_space() {
  constexpr uint64_t kProgramRoom = uint64_t{256} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const uint64_t needed = QUARVELIX_EXTENDED_REGION_SIZE + kProgramRoom;
  if (limit.rlim_cur >= needed) return;
  throw Failure(kExitRunFailure,
                "the address-space limit (ulimit -v " + std::to_string(limit.rlim_cur >> 10) +
                    ") is too small: the policy region takes " +
                    mebibytes(QUARVELIX_EXTENDED_REGION_SIZE) +
                    " of the program's address space, and the program needs room of its own; "
                    "allow at least " +
                    std::to_string(needed >> 10) + " KiB (ulimit -v " +
                    std::to_string(needed >> 10) + ") or no limit");
}

// --lib, else lib/ beside the bin/ this program sits in, else the build tree's library.
std::string locate_library(const std::string& given) {
  if (!given.empty()) {
    // Anything else the loader passes over with a message of its own, and the program
    // runs without faults.
    if (auto problem = preload_problem(given)) throw UsageError("--lib: " + *problem);
    return absolute_path(given);
  }
  std::vector<std::string> candidates;
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    // The executable's path is already resolved: its directory's parent, without "..".
    const std::string bin = dirname(self);
    std::string prefix = bin;
    prefix = dirname(prefix.data());
    candidates.push_back((prefix == "/" ? "" : prefix) + "/lib/libquarvelix.so");
  }
#ifdef QUARVELIX_BUILD_LIBRARY
  candidates.push_back(QUARVELIX_BUILD_LIBRARY);
#endif
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), R_OK) == 0) return absolute_path(candidate);
  }
  std::string looked;
  for (const std::string& candidate : candidates)
    looked += (looked.empty() ? "" : " and ") + candidate;
  throw Failure(kExitRunFailure,
                "cannot find libquarvelix.so (looked at " + looked + "); give it with --lib");
}

// The program's environment under the notify backend: ours. Nothing is preloaded, or the
// program's calls through the C library would be faulted twice.
std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

// The program's environment: ours, with the library first in LD_PRELOAD and the region
// opened (never created) by name. The region's name is added in the child, which alone
// knows its process id before the region exists.
std::vector<std::string> child_environment(const std::string& library, const RunArguments& args,
                                           const PolicySettings& policy) {
  std::vector<std::string> env;
  std::string preload = library;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view key = text.substr(0, text.find('='));
    if (key == "LD_PRELOAD") {
      const std::string_view rest = text.substr(key.size() + 1);
      if (!rest.empty()) preload += " " + std::string(rest);
      continue;
    }
    const bool ours =
        key == "QUARVELIX_CONFIG_SHM" || key == "QUARVELIX_SHM_OPEN_MODE" ||
        (key == "QUARVELIX_SEED" && policy.has("seed")) ||
        ((key == "QUARVELIX_RECORD_REPLAY_MODE" || key == "QUARVELIX_RECORD_REPLAY_PATH") &&
         (!args.record.empty() || !args.replay.empty()));
    if (!ours) env.emplace_back(text);
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("QUARVELIX_SHM_OPEN_MODE=open");
  if (policy.has("seed")) env.push_back("QUARVELIX_SEED=" + policy.settings.at("seed").text);
  if (!args.record.empty()) {
    env.push_back("QUARVELIX_RECORD_REPLAY_MODE=record");
    env.push_back("QUARVELIX_RECORD_REPLAY_PATH=" + absolute_path(args.record));
  }
  if (!args.replay.empty()) {
    env.push_back("QUARVELIX_RECORD_REPLAY_MODE=replay");
    env.push_back("QUARVELIX_RECORD_REPLAY_PATH=" + absolute_path(args.replay));
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The forked child: waits until the region is ready, then becomes the program: under the
// notify filter when `notify_socket` is one (its listener goes to run through it), else
// told the region's name. Reports an exec failure's or the filter's errno through
// `status_fd`. Never returns.
[[noreturn]] void become_program(int go_fd, int status_fd, int notify_socket,
                                 const sigset_t& original_mask, std::vector<char*>& argv,
                                 std::vector<char*> envp) {
  char go = 0;
  ssize_t got;
  do {
    got = read(go_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) _exit(kExitRunFailure);  // the region could not be made
  std::string region = "QUARVELIX_CONFIG_SHM=" + run_region_name(getpid());
  if (notify_socket < 0) envp.insert(envp.end() - 1, region.data());
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  if (notify_socket >= 0) {
    if (const int error = notify::install_filter_and_hand_over(notify_socket)) {
      (void)!write(status_fd, &error, sizeof error);
      _exit(kExitRunFailure);
    }
  }
  execvpe(argv[0], argv.data(), envp.data());
  const int error = errno;
  (void)!write(status_fd, &error, sizeof error);
  _exit(error == ENOENT ? kExitNotFound : kExitCannotExecute);
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitRunFailure;
}

// ---- Validation -------------------------------------------------------------------

// A policy as the region's default holds it.
struct RunPolicy {
  QuarvelixConfig record;
  Scope scope;
};

// From no faults with the command's defaults, so that a setting left out is off. A ramp or
// an on/off cycle starts at `now_ns`. Throws UsageError.
RunPolicy run_policy(const PolicySettings& policy, uint64_t now_ns) {
  RunPolicy out{control::empty_config(), {}};
  apply_command_defaults(out.record);
  apply_settings(policy, now_ns, out.record);
  out.scope = build_scope(policy);
  out.record.target_rule_count = out.scope.rule_count;
  return out;
}

// ---- The backend -------------------------------------------------------------------

enum class Backend { Preload, Notify };

struct BackendChoice {
  Backend backend = Backend::Preload;
  std::string why;                     // for -v
  std::optional<std::string> warning;  // a program neither backend reaches
};

// --backend: the preload unless the program cannot take it (no program interpreter, a Go
// program, secure mode) and the notify backend can run here. A program neither reaches
// is named in a warning.
BackendChoice choose_backend(const std::string& asked, const std::string& program) {
  if (asked != "preload" && asked != "notify" && asked != "auto") {
    throw UsageError("--backend: " + in_quotes(printable(asked, 40)) +
                     " is not a backend (preload, notify or auto)");
  }
  const std::optional<std::string> unavailable = notify::notify_unavailable_reason();
  if (asked == "notify") {
    if (unavailable) throw UsageError("--backend notify: " + *unavailable);
    return {Backend::Notify, "as asked", std::nullopt};
  }
  const std::optional<PreloadObstacle> obstacle = preload_obstacle(program);
  const std::string shown = printable(program, 256);
  if (asked == "preload") {
    return {Backend::Preload, "as asked", obstacle ? out_of_reach(program) : std::nullopt};
  }
  if (!obstacle) return {Backend::Preload, shown + " takes the preload", std::nullopt};
  if (!unavailable) return {Backend::Notify, shown + " " + obstacle->reason, std::nullopt};
  return {Backend::Preload, "the notify backend is unavailable",
          *out_of_reach(program) + " (and " + *unavailable + ")"};
}

// What run starts, every part checked before anything is created.
struct RunPlan {
  PolicySettings policy;
  RunPolicy in_force;
  std::string policy_text;           // the --policy file's content, with --watch
  std::string name;                  // the policy name the region holds
  std::unique_ptr<NameClaim> claim;  // --name held until run ends
  std::string library;               // the preload's
  BackendChoice backend;
};

// --name, claimed and not in use by a live run; else the program's file name.
std::string claim_policy_name(const PolicySettings& policy, const std::string& program,
                              std::unique_ptr<NameClaim>& claim) {
  if (!policy.name) {
    return program.substr(program.rfind('/') + 1).substr(0, QUARVELIX_TEXT_FIELD_SIZE);
  }
  const std::string name = checked_policy_name(*policy.name);
  claim = std::make_unique<NameClaim>(name, policy.name->origin);
  // A run killed outright leaves its program running under the name, unclaimed.
  for (const RunInfo& run : list_runs()) {
    if (run.alive && run.name == name) {
      throw UsageError(policy.name->origin + ": a program with the policy \"" + name +
                       "\" is running already (pid " + std::to_string(run.program) + ")");
    }
  }
  return name;
}

RunPlan plan_run(const RunArguments& args) {
  if (args.command.empty()) {
    throw UsageError("no program to run: quarvelix run [OPTIONS] -- PROGRAM [ARGS...]");
  }
  if (!args.record.empty() && !args.replay.empty()) {
    throw UsageError("--record and --replay exclude each other");
  }
  const std::string& policy_file = args.policy.policy_file();
  if (args.watch && policy_file.empty()) {
    throw UsageError("--watch needs --policy FILE: it follows the changes of that file");
  }
  if (!args.replay.empty()) check_replay_file(args.replay);
  if (!args.record.empty()) check_record_path(args.record);
  RunPlan plan;
  if (args.watch) {
    // The content the watch starts from is the one the policy came from.
    plan.policy_text = read_policy_text(policy_file);
    plan.policy = merge(parse_policy_file(plan.policy_text, policy_file), args.policy.given());
  } else {
    plan.policy = args.policy.policy();
  }
  plan.in_force = run_policy(plan.policy, monotonic_now_ns());
  plan.backend = choose_backend(args.backend, args.command.front());
  plan.name = claim_policy_name(plan.policy, args.command.front(), plan.claim);
  if (plan.backend.backend == Backend::Preload) {
    plan.library = locate_library(args.library);
    check_address_space();
  }
  return plan;
}

// ---- The region -------------------------------------------------------------------

// One pass of the default's writer protocol, as set makes it: every thread that follows the
// default goes from the old policy to the new one at once.
void write_policy(control::Region& region, const RunPolicy& policy) {
  region.write_default(policy.record,
                       policy.scope.rule_count != 0 ? &policy.scope.rules : nullptr);
}

// The program's region: sparse, holding the policy name and the default policy, nothing in
// the thread slots. Throws Failure when /dev/shm has no room for it; the caller removes
// the region on every path.
control::Region create_run_region(const std::string& region_name, const RunPlan& plan,
                                  pid_t program) {
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  const uint32_t records = run_descriptor_records(descriptors.rlim_cur);
  // The name is new (run_region_name): an object already there is none of ours to remove.
  control::Reservation made = control::Region::create_sparse(region_name, records);
  if (!made.region) {
    if (made.error == ENOSPC) {
      throw Failure(
          kExitRunFailure,
          "not enough shared memory: the policy region needs " + mebibytes(made.needed_bytes) +
              " in /dev/shm and " + mebibytes(made.available_bytes) +
              " are free (in a container, give it more, e.g. docker run --shm-size=64m)");
    }
    throw Failure(kExitRunFailure,
                  "cannot create " + region_name + " in /dev/shm: " + std::strerror(made.error));
  }
  // The name first: set and show find the run by it as soon as it is there.
  made.region->set_policy_name(plan.name);
  // The program binds its descriptors in the shared table; every other process of the run
  // (an exec'd sibling, a pytest-xdist worker) keeps its own.
  made.region->set_binding_owner(program);
  write_policy(*made.region, plan.in_force);
  return std::move(*made.region);
}

// ---- --watch ----------------------------------------------------------------------

// What the watch checks beyond --policy: the name and the seed belong to the run, given
// when it started (the seed to the program's environment), so a file may not change them.
void check_unchanged(const PolicySettings& next, const RunPlan& plan) {
  if (next.name && checked_policy_name(*next.name) != plan.name) {
    throw UsageError(next.name->origin + ": the policy name cannot change while the program "
                     "runs (it is " + in_quotes(plan.name) + ")");
  }
  const auto seed = next.settings.find("seed");
  const auto started = plan.policy.settings.find("seed");
  const std::string before = started == plan.policy.settings.end() ? "" : started->second.text;
  if (seed != next.settings.end() && seed->second.text != before) {
    throw UsageError(seed->second.origin + ": the seed cannot change while the program runs "
                     "(the program was given " + (before.empty() ? "none" : before) + ")");
  }
}

// Follows the policy file: a content that checks out as --policy's does becomes the
// region's default; one that does not is refused on standard error, naming the file.
PolicyWatch watch_policy_file(const RunArguments& args, const RunPlan& plan,
                              control::Region& region) {
  const std::string path = args.policy.policy_file();
  auto apply = [&args, &plan, &region, path](const std::string& text) {
    PolicySettings next = merge(parse_policy_file(text, path), args.policy.given());
    check_unchanged(next, plan);
    write_policy(region, run_policy(next, monotonic_now_ns()));
    if (args.verbose) std::fprintf(stderr, "quarvelix: %s: applied\n", printable(path).c_str());
  };
  auto report = [path](const std::string& reason) {
    const bool names_file = reason.rfind(path, 0) == 0;
    const std::string message = names_file ? reason : path + ": " + reason;
    std::fprintf(stderr, "quarvelix: --watch: %s (the policy in force stays)\n",
                 printable(message).c_str());
  };
  return PolicyWatch(plan.policy_text, [path] { return read_policy_text(path); }, apply, report);
}

// ---- Signals ----------------------------------------------------------------------

// What sigwaitinfo takes while the program runs: its end, and every signal whose default
// action would end run (and leave the program and the region behind), to be passed on.
// SIGKILL cannot be taken; SIGSTOP and the other stop signals only stop run.
sigset_t waited_signals() {
  static constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                    SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                    SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                    SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int s : kEnding) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// Every signal we pass on, and the child's end, blocked for as long as this lives, to be
// taken by sigwaitinfo; one that comes before the program runs waits for it.
class BlockedSignals {
 public:
  BlockedSignals() : waited_(waited_signals()) {
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_BLOCK, &waited_, &original_);
  }
  ~BlockedSignals() { sigprocmask(SIG_SETMASK, &original_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

  const sigset_t& waited() const { return waited_; }
  const sigset_t& original() const { return original_; }

 private:
  sigset_t waited_;
  sigset_t original_{};
};

// ---- The program and waiting --------------------------------------------------------

// The program between fork and its end. It waits on a pipe until start(), so it never
// runs before its region is ready; it is reaped on every path, and one never started is
// told to give up by the closed pipe.
class ProgramProcess {
 public:
  // With `notify`, the program starts under the notify filter and start() hands its
  // listener to `supervise`.
  ProgramProcess(std::vector<char*>& argv, const std::vector<char*>& envp,
                 const sigset_t& original_mask, bool notify) {
    if (pipe2(go_, O_CLOEXEC) != 0 || pipe2(exec_status_, O_CLOEXEC) != 0 ||
        (notify && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notify_) != 0)) {
      throw Failure(kExitRunFailure, std::string("pipe: ") + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ < 0) throw Failure(kExitRunFailure, std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      close(go_[1]);
      close(exec_status_[0]);
      if (notify) close(notify_[0]);
      become_program(go_[0], exec_status_[1], notify_[1], original_mask, argv, envp);
    }
    close(go_[0]);
    close(exec_status_[1]);
    if (notify) close(notify_[1]);
  }

  ~ProgramProcess() {
    close(go_[1]);
    close(exec_status_[0]);
    if (notify_[0] >= 0) close(notify_[0]);
    if (!reaped_) waitpid(pid_, nullptr, 0);
  }

  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the program start; under the notify filter, `supervise` gets the filter's
  // listener before the program goes on (its calls wait for a supervisor from then on).
  // Throws Failure, with the status the child ended with, when it cannot be executed.
  void start(const std::string& program, const std::function<void(int listener)>& supervise) {
    (void)!write(go_[1], "g", 1);
    if (notify_[0] >= 0) {
      const int listener = notify::receive_listener(notify_[0]);
      if (listener < 0) {
        int error = 0;
        const bool told = read(exec_status_[0], &error, sizeof error) == sizeof error;
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        throw Failure(kExitRunFailure, "cannot start " + printable(program, 256) +
                                           " under the notify backend's seccomp filter: " +
                                           (told ? std::strerror(error) : "it ended"));
      }
      supervise(listener);
    }
    int exec_error = 0;
    ssize_t got;
    do {
      got = read(exec_status_[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got != sizeof exec_error) return;  // closed by a successful exec
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    throw Failure(exit_status_of(status), program + ": " + std::strerror(exec_error));
  }

  // Waits for the program, passing on the signals sent to quarvelix, and gives its exit
  // status; `tick`, when given, runs every kWatchInterval meanwhile. A terminal's ^C or
  // hang-up already reached the program, which shares our process group, so only signals
  // sent by a process are passed on.
  int wait(const sigset_t& waited, const std::function<void()>& tick) {
    while (true) {
      siginfo_t info{};
      const int signal_number = tick ? sigtimedwait(&waited, &info, &kWatchInterval)
                                     : sigwaitinfo(&waited, &info);
      if (signal_number < 0) {
        if (errno == EAGAIN) tick();
        continue;  // else EINTR only: every waited signal is blocked
      }
      if (signal_number == SIGCHLD) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          return exit_status_of(status);
        }
        continue;
      }
      if (info.si_code != SI_KERNEL) kill(pid_, signal_number);
    }
  }

 private:
  int go_[2] = {-1, -1};
  int exec_status_[2] = {-1, -1};
  int notify_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// What the notify backend's core adapter reads: the run's region, its seed and its
// recording or replay.
notify::CoreSettings core_settings(const RunArguments& args, const RunPlan& plan,
                                   control::Region& region) {
  notify::CoreSettings settings;
  settings.region = region.data();
  if (plan.policy.has("seed")) {
    settings.seed = std::strtoull(plan.policy.settings.at("seed").text.c_str(), nullptr, 10);
  }
  if (!args.record.empty()) {
    settings.log = notify::CoreSettings::Log::Record;
    settings.log_path = absolute_path(args.record);
  } else if (!args.replay.empty()) {
    settings.log = notify::CoreSettings::Log::Replay;
    settings.log_path = absolute_path(args.replay);
  }
  return settings;
}

// The port whose traffic the notify backend takes for name lookups: 53. Tests point a
// program's resolver at a server of their own on another port, with
// QUARVELIX_NOTIFY_DNS_PORT.
uint16_t lookup_port() {
  const char* given = std::getenv("QUARVELIX_NOTIFY_DNS_PORT");
  if (given == nullptr) return notify::kDnsPort;
  const unsigned long port = std::strtoul(given, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : notify::kDnsPort;
}

// Coordinates: nothing is created before everything is checked, and whatever is created
// (the region, the child, the signal mask) is undone on every path, in reverse order.
int run_program(RunArguments& args) {
  const RunPlan plan = plan_run(args);
  const bool notify = plan.backend.backend == Backend::Notify;
  // Said once, before the program starts: it would run without faults, silently.
  if (plan.backend.warning) {
    std::fprintf(stderr, "quarvelix: warning: %s\n", plan.backend.warning->c_str());
  }
  std::vector<std::string> env =
      notify ? own_environment() : child_environment(plan.library, args, plan.policy);
  std::vector<char*> envp = pointers(env);
  std::vector<char*> argv = pointers(args.command);

  const BlockedSignals blocked;
  const uint64_t started_ns = monotonic_now_ns();
  ProgramProcess program(argv, envp, blocked.original(), notify);
  const std::string region_name = run_region_name(program.pid());
  ScopeGuard remove_region([&] { control::Region::unlink(region_name); });
  control::Region region = create_run_region(region_name, plan, program.pid());
  // The notify backend's supervisor, on a thread of its own from the program's start to
  // its end; the signals this thread waits for stay blocked there.
  std::unique_ptr<notify::CoreAdapter> core;
  std::unique_ptr<notify::Supervisor> supervisor;
  std::thread supervising;
  ScopeGuard stop_supervising([&] {
    if (supervisor) supervisor->stop();
    if (supervising.joinable()) supervising.join();
  });
  program.start(args.command.front(), [&](int listener) {
    core = std::make_unique<notify::CoreAdapter>(core_settings(args, plan, region));
    supervisor = std::make_unique<notify::Supervisor>(listener, *core, lookup_port());
    supervising = std::thread([&] { supervisor->run(); });
  });

  std::optional<PolicyWatch> watch;
  if (args.watch) watch.emplace(watch_policy_file(args, plan, region));
  const int status = program.wait(blocked.waited(),
                                  watch ? std::function<void()>([&] { watch->tick(); }) : nullptr);
  if (args.verbose) {
    const double seconds = double(monotonic_now_ns() - started_ns) / 1e9;
    std::fprintf(stderr,
                 "quarvelix: %s (pid %d, policy \"%s\", backend %s: %s) ended with status %d "
                 "after %.3fs\n",
                 args.command.front().c_str(), int(program.pid()), plan.name.c_str(),
                 notify ? "notify" : "preload", plan.backend.why.c_str(), status, seconds);
  }
  return status;
}

}  // namespace

CommandBody add_run_command(CLI::App& app, std::vector<std::string> command) {
  CLI::App* run =
      app.add_subcommand("run", "run a program under faults: run [OPTIONS] -- PROGRAM [ARGS...]");
  auto args = std::make_shared<RunArguments>(*run);
  args->command = std::move(command);
  run->add_option("--record", args->record, "record every decision to FILE (gzip'd JSON lines)")
      ->type_name("FILE")
      ->group("Recording");
  run->add_option("--replay", args->replay, "take every decision from a recording")
      ->type_name("FILE")
      ->group("Recording");
  run->add_option("--lib", args->library, "the libquarvelix.so to preload (default: beside bin/)")
      ->type_name("PATH")
      ->group("Policy");
  run->add_option("--backend", args->backend,
                  "how faults reach the program: preload (the library), notify (a seccomp filter "
                  "whose calls run supervises: static, Go and set-user-ID programs) or auto, "
                  "which takes notify where the preload cannot reach (default)")
      ->type_name("preload|notify|auto")
      ->group("Policy");
  run->add_flag("--watch", args->watch,
                "follow the --policy file: a change is in force within a second, a file "
                "that becomes invalid is refused and the policy in force stays")
      ->group("Policy");
  run->add_flag("-v,--verbose", args->verbose,
                "one line on stderr when the program ends, with the backend and why (and when "
                "--watch applies a change)")
      ->group("Policy");
  run->footer(R"(Units: durations ns us ms s min h; probabilities % or ppm; rates bit kbit mbit
gbit (bytes only with B: kB/s); sizes B KB MB GB KiB MiB GiB. "off" or 0 turns a fault off.

Examples:
  quarvelix run --latency 100ms --jitter 10ms -- curl -s https://example.com
  quarvelix run --loss 1% --target port=443 -- ./client
  quarvelix run --conn-error refused:5% --target addr=127.0.0.1,port=6379 -- redis-benchmark
  quarvelix run --nxdomain 100% -- getent hosts example.com
  quarvelix run --rate 1mbit --ramp 30s --name slow -- ./server   (then: quarvelix set --name slow ...)
  quarvelix run --policy examples/flaky-api.toml --seed 7 --record run.jsonl.gz -- ./tests
  quarvelix run --policy /etc/quarvelix/policy.toml --watch -- ./server

The program's exit status is passed on (128+N after signal N); quarvelix's own
failures exit 2 (refused option), 125 (could not start), 126 or 127 (program not
executable or not found). A program the library cannot reach (statically linked,
set-user-ID or set-group-ID, a Go program) runs under the notify backend; where that is
unavailable too, it is named in a warning.)");
  return [args] { return run_program(*args); };
}

}  // namespace quarvelix::cli
