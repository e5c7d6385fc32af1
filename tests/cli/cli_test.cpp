// The quarvelix command run for real: it starts the probe program with the library
// preloaded, against echo servers this test runs on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "program_run.h"
#include "record_replay.h"
#include "shm_runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kCli = QX_CLI;
const std::string kProbe = QX_PROBE;

// ---- Processes ----------------------------------------------------------------------------

using quarvelix::testing_support::Outcome;
using quarvelix::testing_support::Process;

std::vector<std::string> cli(std::vector<std::string> args) {
  args.insert(args.begin(), kCli);
  return args;
}

Outcome run_cli(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  Process process(cli(args), env);
  return process.finish();
}

// "key ms=12.5" -> 12.5 for the line whose words before " ms=" are `key`.
std::optional<double> ms_of(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ms=", 0) == 0) return std::stod(line.substr(key.size() + 4));
  }
  return std::nullopt;
}

std::string value_after(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

bool region_exists(const std::string& region) {
  return !region.empty() && access(("/dev/shm" + region).c_str(), F_OK) == 0;
}

// A policy name no other test process uses.
std::string unique_name(const std::string& what) {
  return "t" + std::to_string(getpid()) + "-" + what;
}

// The file in a lock directory that holds a policy name (the name in hex).
std::string name_lock_file(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file = "name-";
  for (unsigned char c : name) {
    file += kHex[c >> 4];
    file += kHex[c & 0xF];
  }
  return file;
}

// Whether a lock directory of this user's holds the name's lock file.
bool name_lock_exists(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    struct stat st;
    if (entry.path().filename().string().rfind("quarvelix-names.", 0) == 0 &&
        lstat(entry.path().c_str(), &st) == 0 && st.st_uid == geteuid() &&
        access((entry.path() / name_lock_file(name)).c_str(), F_OK) == 0) {
      return true;
    }
  }
  return false;
}

// ---- A loopback echo server ---------------------------------------------------------------

// Sends back what each connection sends until it closes.
void echo(int client) {
  char buffer[512];
  for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) {
    send(client, buffer, size_t(n), MSG_NOSIGNAL);
  }
  close(client);
}

struct EchoServer : LoopbackServer {
  EchoServer() : LoopbackServer(echo) {}
};

// ---- run ------------------------------------------------------------------------------

TEST(Run, LatencyDelaysConnectAndData) {
  EchoServer server;
  const Outcome plain = Process({kProbe, "connect", server.port_text()}).finish();
  const Outcome faulted =
      run_cli({"run", "--latency", "50ms", "--", kProbe, "connect", server.port_text()});
  ASSERT_EQ(faulted.status, 0) << faulted.err;
  EXPECT_EQ(faulted.err, "");  // nothing of quarvelix's own on a good run
  EXPECT_LT(ms_of(plain.out, "connect " + server.port_text()).value_or(1e9), 50) << plain.out;
  EXPECT_GE(ms_of(faulted.out, "connect " + server.port_text()).value_or(0), 50) << faulted.out;
  EXPECT_GE(ms_of(faulted.out, "data " + server.port_text()).value_or(0), 50) << faulted.out;
}

TEST(Run, PortTargetFaultsOnlyThatPort) {
  EchoServer faulted, spared;
  const Outcome outcome =
      run_cli({"run", "--latency", "80ms", "--target", "port=" + faulted.port_text(), "--", kProbe,
               "connect", faulted.port_text(), spared.port_text()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_GE(ms_of(outcome.out, "connect " + faulted.port_text()).value_or(0), 80) << outcome.out;
  EXPECT_GE(ms_of(outcome.out, "data " + faulted.port_text()).value_or(0), 80) << outcome.out;
  EXPECT_LT(ms_of(outcome.out, "connect " + spared.port_text()).value_or(1e9), 80) << outcome.out;
  EXPECT_LT(ms_of(outcome.out, "data " + spared.port_text()).value_or(1e9), 80) << outcome.out;
}

// Without targets every IP peer is faulted and every name lookup too (even of a
// single-label name), while pipes and files are left alone; --all-descriptors reaches them.
TEST(Run, DefaultScopeFaultsSocketsAndLookupsButNotPipesOrFiles) {
  EchoServer server;
  const Outcome outcome = run_cli({"run", "--latency", "50ms", "--nxdomain", "100%", "--", kProbe,
                                   "scope", server.port_text()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(value_after(outcome.out, "lookup rc="), std::to_string(EAI_NONAME)) << outcome.out;
  EXPECT_LT(ms_of(outcome.out, "pipe").value_or(1e9), 50) << outcome.out;
  EXPECT_LT(ms_of(outcome.out, "file").value_or(1e9), 50) << outcome.out;
  EXPECT_GE(ms_of(outcome.out, "connect " + server.port_text()).value_or(0), 50) << outcome.out;
  EXPECT_GE(ms_of(outcome.out, "data " + server.port_text()).value_or(0), 50) << outcome.out;

  const Outcome everything = run_cli(
      {"run", "--latency", "50ms", "--all-descriptors", "--", kProbe, "scope", server.port_text()});
  ASSERT_EQ(everything.status, 0) << everything.err;
  EXPECT_GE(ms_of(everything.out, "pipe").value_or(0), 50) << everything.out;
  EXPECT_GE(ms_of(everything.out, "file").value_or(0), 50) << everything.out;
}

TEST(Run, PolicyFileWithOptionsOverIt) {
  EchoServer server;
  const std::string file =
      testing::TempDir() + "/qx_cli_policy_" + std::to_string(getpid()) + ".toml";
  std::ofstream(file) << "latency = \"300ms\"\nconn_error = \"refused\"\ntarget = \"port="
                      << server.port_text() << "\"\n";
  const Outcome outcome = run_cli({"run", "--policy", file, "--latency", "40ms", "--conn-error",
                                   "off", "--", kProbe, "connect", server.port_text()});
  std::remove(file.c_str());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const double ms = ms_of(outcome.out, "connect " + server.port_text()).value_or(0);
  EXPECT_GE(ms, 40) << outcome.out;
  EXPECT_LT(ms, 300) << outcome.out;
}

// The region is written once, as the default, so run itself stays small.
TEST(Run, PeakResidentMemoryIsSmall) {
  const Outcome outcome = run_cli({"run", "--latency", "1ms", "--", kProbe, "exit", "0"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_GT(outcome.max_rss_kb, 0);
  EXPECT_LT(outcome.max_rss_kb, 10 * 1024);
}

TEST(Run, PassesTheProgramsStatusAndSaysOneLineWhenVerbose) {
  const Outcome outcome = run_cli({"run", "-v", "--latency", "1ms", "--", kProbe, "exit", "3"});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_NE(outcome.err.find("ended with status 3"), std::string::npos) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;

  const Outcome missing = run_cli({"run", "--", "/nonexistent/program"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("/nonexistent/program: No such file or directory"), std::string::npos);
}

// A refused value names the option and what is allowed, exits 2 and starts nothing.
TEST(Run, RefusedOptionsStartNothing) {
  const std::string marker = testing::TempDir() + "/qx_cli_started_" + std::to_string(getpid());
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--latency", "61s"}, "--latency: \"61s\" is out of range (0 to 60s)"},
      {{"--loss", "150%"}, "--loss: \"150%\" is out of range (0 to 100%)"},
      {{"--latency", "100"}, "--latency: \"100\" needs a unit"},
      {{"--rate", "10mbps"}, "--rate: \"10mbps\" is ambiguous"},
      {{"--reset-after", "10Kb"}, "--reset-after: unknown unit \"Kb\""},
      {{"--conn-error", "timeout"},
       "--conn-error: \"timeout\" is not one of reset, refused, unreachable"},
      {{"--target", "port=99999"}, "--target: \"port=99999\": a port is 1 to 65535"},
      {{"--latncy", "5ms"}, "unknown option --latncy"},
      {{"--name", std::string(33, 'n')},
       "--name: \"" + std::string(33, 'n') + "\" is longer than 32 bytes"},
      {{"--policy", "/nonexistent.toml"}, "/nonexistent.toml: No such file or directory"},
      {{"--record", "/nonexistent/run.jsonl.gz"}, "--record: cannot write in /nonexistent"},
      {{"--replay", "/nonexistent.jsonl.gz"}, "--replay: /nonexistent.jsonl.gz: No such file"},
      {{"--watch", "--latency", "5ms"}, "--watch needs --policy FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front());
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", kProbe, "touch", marker});
    const Outcome outcome = run_cli(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program was started";
    std::remove(marker.c_str());
  }
}

// ---- The region is removed on every exit path -------------------------------------------------

TEST(RunRegion, GoneAfterNormalExit) {
  const Outcome outcome = run_cli({"run", "--", kProbe, "exit", "0"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string region = value_after(outcome.out, "region ");
  EXPECT_EQ(region.rfind("/quarvelix-run.", 0), 0u) << outcome.out;
  EXPECT_FALSE(region_exists(region));
}

TEST(RunRegion, GoneAfterTheProgramIsKilled) {
  Process run(cli({"run", "--", kProbe, "ready", "30"}));
  std::istringstream ready(run.line().value_or(""));
  std::string word, region;
  pid_t program = 0;
  ready >> word >> program >> region;
  ASSERT_EQ(word, "ready");
  EXPECT_TRUE(region_exists(region));
  kill(program, SIGKILL);
  EXPECT_EQ(run.finish().status, 128 + SIGKILL);
  EXPECT_FALSE(region_exists(region));
}

TEST(RunRegion, GoneAfterRunGetsSigtermWhichReachesTheProgram) {
  Process run(cli({"run", "--", kProbe, "ready", "30"}));
  std::istringstream ready(run.line().value_or(""));
  std::string word, region;
  pid_t program = 0;
  ready >> word >> program >> region;
  ASSERT_EQ(word, "ready");
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.finish().status, 128 + SIGTERM);
  EXPECT_FALSE(region_exists(region));
  EXPECT_NE(kill(program, 0), 0) << "the program outlived run";
}

// Only SIGKILL leaves a region (and a name lock) behind; ls tells, and --clean removes the
// region once the program is gone, and the lock at once.
TEST(RunRegion, LsCleansWhatAKilledRunLeft) {
  const std::string name = unique_name("ls");
  Process run(cli({"run", "--name", name, "--", kProbe, "ready", "30"}));
  std::istringstream ready(run.line().value_or(""));
  std::string word, region;
  pid_t program = 0;
  ready >> word >> program >> region;
  ASSERT_EQ(word, "ready");
  kill(run.pid(), SIGKILL);
  auto listed = [&] {
    const Outcome ls = run_cli({"ls", "--json"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    for (const auto& entry : nlohmann::json::parse(ls.out)) {
      if (entry["name"] == name) return entry["state"].get<std::string>();
    }
    return std::string("absent");
  };
  EXPECT_EQ(listed(), "alive");
  EXPECT_TRUE(name_lock_exists(name));
  EXPECT_EQ(run_cli({"ls", "--clean"}).status, 0);
  EXPECT_TRUE(region_exists(region)) << "cleaned while the program lives";
  EXPECT_FALSE(name_lock_exists(name));
  kill(program, SIGKILL);
  const auto deadline = Clock::now() + 5s;
  while (kill(program, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(listed(), "gone");
  const Outcome clean = run_cli({"ls", "--clean"});
  EXPECT_NE(clean.out.find("removed"), std::string::npos) << clean.out;
  EXPECT_FALSE(region_exists(region));
  EXPECT_EQ(listed(), "absent");
}

// The uid other users' files and processes get here.
constexpr uid_t kNobody = 65534;

// Removes what a process of nobody's made in /dev/shm for a test.
void remove_nobodys_shm_entries() {
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    struct stat st;
    const std::string name = entry.path().filename();
    if (name.rfind("quarvelix-", 0) == 0 && lstat(entry.path().c_str(), &st) == 0 &&
        st.st_uid == kNobody) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

// In a forked child that is nobody: what another local user could do to keep our runs from
// starting, each as earlier versions were open to it. Region files under the names earlier
// versions gave the next process ids, and one of today's form for a live process; the
// abstract socket that held a policy name; a lock directory of its own, looking like ours,
// with the name's lock held. Says "ready" on `ready_fd`, then waits to be killed.
[[noreturn]] void squat_as_nobody(const std::string& name, int ready_fd) {
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
  long last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  for (long pid = last + 1; pid <= last + 400; ++pid) {
    close(open(("/dev/shm/quarvelix-run." + std::to_string(pid)).c_str(),
               O_CREAT | O_EXCL | O_RDWR, 0644));
  }
  close(open(("/dev/shm/quarvelix-run." + std::to_string(getpid()) + ".0123456789abcdef").c_str(),
             O_CREAT | O_EXCL | O_RDWR, 0644));
  const int held = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string abstract = std::string(1, '\0') + "quarvelix-policy/0/" + name;
  std::memcpy(address.sun_path, abstract.data(), abstract.size());
  if (bind(held, reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())) != 0 ||
      listen(held, 8) != 0) {
    _exit(2);
  }
  std::string directory = "/dev/shm/quarvelix-names.0.XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) _exit(3);
  const int lock = open((directory + "/" + name_lock_file(name)).c_str(), O_CREAT | O_RDWR, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(4);
  (void)!write(ready_fd, "r", 1);
  while (true) pause();
}

// Another local user can neither make a run's region first nor hold its policy name: run
// starts under the name all the same, and ls lists none of that user's files.
TEST(RunRegion, AnotherUsersFilesAndNamesDoNotStopRun) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string name = unique_name("squat");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) squat_as_nobody(name, ready[1]);
  close(ready[1]);
  char byte = 0;
  const bool squatting = read(ready[0], &byte, 1) == 1;
  close(ready[0]);

  const Outcome outcome =
      squatting ? run_cli({"run", "--name", name, "--", kProbe, "exit", "0"}) : Outcome{};
  const Outcome ls = run_cli({"ls", "--json"});
  kill(other, SIGKILL);
  int status = 0;
  waitpid(other, &status, 0);
  remove_nobodys_shm_entries();

  ASSERT_TRUE(squatting) << "the squatter ended with status " << WEXITSTATUS(status);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(value_after(outcome.out, "region ").rfind("/quarvelix-run.", 0), 0u) << outcome.out;
  ASSERT_EQ(ls.status, 0) << ls.err;
  for (const auto& entry : nlohmann::json::parse(ls.out)) {
    EXPECT_NE(entry["pid"], other) << "another user's region listed";
  }
}

// A second run under a name that a run holds is refused, naming the holder.
TEST(Run, ATakenNameSaysWhichRunHoldsIt) {
  const std::string name = unique_name("taken");
  Process first(cli({"run", "--name", name, "--", kProbe, "ready", "30"}));
  ASSERT_EQ(first.line().value_or("").rfind("ready ", 0), 0u);
  EXPECT_EQ(run_cli({"ls", "--clean"}).status, 0);  // a held lock is never cleaned
  const Outcome second = run_cli({"run", "--name", name, "--", kProbe, "exit", "0"});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("--name: another run has the policy \"" + name +
                            "\" already (quarvelix pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err;
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.finish().status, 128 + SIGTERM);
  EXPECT_FALSE(name_lock_exists(name)) << "the lock file outlived its run";
}

// quarvelix with `args` in a mount namespace of its own whose /dev/shm is a tmpfs of
// `size`; nothing where such a namespace cannot be made (it needs root).
std::optional<Outcome> run_with_shm_size(const std::string& size,
                                         const std::vector<std::string>& args) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) return std::nullopt;
  std::string script = "mount -t tmpfs -o size=" + size + " tmpfs /dev/shm && exec '" + kCli + "'";
  for (const std::string& arg : args) script += " '" + arg + "'";
  return Process({"unshare", "-m", "sh", "-c", script}).finish(60s);
}

// The descriptor limit's hard part: what a program may raise its own limit to.
rlim_t descriptor_hard_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// A shared-memory filesystem too small for the region is reported, never a crash.
TEST(RunRegion, SmallSharedMemoryIsReported) {
  const auto outcome = run_with_shm_size("1m", {"run", "--latency", "1ms", "--", kProbe, "exit", "0"});
  if (!outcome) GTEST_SKIP() << "cannot make a mount namespace here (unshare -m needs root)";
  EXPECT_EQ(outcome->status, 125);
  EXPECT_NE(outcome->err.find("not enough shared memory"), std::string::npos) << outcome->err;
  EXPECT_NE(outcome->err.find("MiB in /dev/shm and 1 MiB are free"), std::string::npos)
      << outcome->err;
  EXPECT_EQ(outcome->out, "");  // the program never ran
}

// The 64 MiB /dev/shm of a container is enough, and filling it while the program runs
// costs the program nothing but the in-band commands that would need room: closing
// descriptors above those the region backs, new threads' calls and lookups go on, no
// SIGBUS.
TEST(RunRegion, ContainerSizedSharedMemoryThatFillsUpIsSurvived) {
  EchoServer server;
  const auto outcome = run_with_shm_size(
      "64m", {"run", "--latency", "1ms", "--", kProbe, "fill", server.port_text()});
  if (!outcome) GTEST_SKIP() << "cannot make a mount namespace here (unshare -m needs root)";
  ASSERT_EQ(outcome->status, 0) << outcome->err << outcome->out;
  if (descriptor_hard_limit() >= 5016) {
    EXPECT_NE(outcome->out.find("opened 5000\n"), std::string::npos) << outcome->out;
  }
  for (const std::string& expected : std::vector<std::string>{
           "filled No space left on device\n", "data " + server.port_text() + " ms=",
        "lookup rc=0\n", "command thread rc=-1 errno=No space left on device\n",
        "command main rc=-1 errno=No space left on device\n", "command after rc=0 errno=0\n",
        "survived\n"}) {
    EXPECT_NE(outcome->out.find(expected), std::string::npos) << expected << " in\n" << outcome->out;
  }
}

// The region takes the binding table, the global area and the records of the first
// descriptors, whatever the program opens and closes.
TEST(RunRegion, TenThousandSocketsTakeLittleSharedMemory) {
  if (descriptor_hard_limit() < 10'016) GTEST_SKIP() << "the descriptor limit is below 10,016";
  const Outcome outcome = run_cli({"run", "--latency", "1ms", "--", kProbe, "sockets", "10000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("opened 10000\n"), std::string::npos) << outcome.out;
  const std::string kb = value_after(outcome.out, "shm KB=");
  ASSERT_FALSE(kb.empty()) << outcome.out;
  EXPECT_GT(std::stol(kb), 1024);  // the binding table at least
  EXPECT_LT(std::stol(kb), 16 * 1024);
}

// ---- set, show --------------------------------------------------------------------------

TEST(Set, ChangesTheDelayOfARunningProgram) {
  EchoServer server;
  const std::string name = unique_name("set");
  Process run(cli({"run", "--name", name, "--latency", "1ms", "--", kProbe, "watch",
                   server.port_text(), "20", "150"}));
  const auto first = run.line();
  ASSERT_TRUE(first) << run.finish().err;
  EXPECT_LT(ms_of(*first, "connect").value_or(1e9), 150);
  const Outcome set = run_cli({"set", "--name", name, "--latency", "200ms"});
  EXPECT_EQ(set.status, 0) << set.err;
  // The program ends by itself once a connect took 150 ms.
  const Outcome outcome = run.finish(25s);
  EXPECT_EQ(outcome.status, 0) << outcome.out;
}

// Every thread goes from the old policy to the new one at one instant, when set writes
// it: every call that saw the old policy started before every call that saw the new one
// ended, whichever threads made them, and no call that started after set returned saw
// the old policy or none.
TEST(Set, ChangesEveryThreadAtOnce) {
  EchoServer server;  // a call no policy faults gets through
  const std::string name = unique_name("at-once");
  Process run(cli({"run", "--name", name, "--conn-error", "refused:100%", "--", kProbe, "policies",
                   "8", server.port_text()}));
  ASSERT_EQ(run.line(), "ready") << run.finish().err;
  std::this_thread::sleep_for(50ms);
  const Outcome set = run_cli({"set", "--name", name, "--conn-error", "unreachable:100%"});
  const auto set_returned = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                Clock::now().time_since_epoch())
                                .count();
  ASSERT_EQ(set.status, 0) << set.err;
  const Outcome outcome = run.finish(40s);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  int threads = 0;
  int64_t latest_old = 0;
  int64_t earliest_new_end = INT64_MAX;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("thread ", 0) != 0) continue;
    ++threads;
    SCOPED_TRACE(line);
    int64_t calls = 0, last_old = 0, first_new = 0, first_new_end = 0, last_other = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "thread %*d calls=%ld last_old=%ld first_new=%ld-%ld last_other=%ld",
                          &calls, &last_old, &first_new, &first_new_end, &last_other),
              5);
    EXPECT_GT(last_old, 0) << "the first policy was seen";
    EXPECT_GT(first_new, 0) << "the second policy was seen";
    EXPECT_LT(last_old, set_returned);
    EXPECT_LT(last_other, set_returned);
    latest_old = std::max(latest_old, last_old);
    earliest_new_end = std::min(earliest_new_end, first_new_end);
  }
  EXPECT_EQ(threads, 8) << outcome.out;
  EXPECT_LT(latest_old, earliest_new_end) << "two policies at once, by "
                                          << (latest_old - earliest_new_end) / 1000 << " us";
}

// Runs started together under one name: one starts, the others are refused before their
// program starts; set finds the one at once, as after `run ... &`.
TEST(Set, OneOfConcurrentRunsWithOneNameStartsAndSetFindsItAtOnce) {
  const std::string name = unique_name("same");
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::make_unique<Process>(
        cli({"run", "--name", name, "--latency", "1ms", "--", kProbe, "ready", "30"})));
  }
  const Outcome set = run_cli({"set", "--name", name, "--latency", "7ms"});
  EXPECT_EQ(set.status, 0) << set.err;
  Process* running = nullptr;
  int refused = 0;
  for (auto& run : runs) {
    const auto line = run->line(20s);
    if (line && line->rfind("ready ", 0) == 0) {
      EXPECT_EQ(running, nullptr) << "a second run started";
      running = run.get();
      continue;
    }
    const Outcome outcome = run->finish();
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find("--name: another run has the policy \"" + name + "\" already"),
              std::string::npos)
        << outcome.err;
    ++refused;
  }
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(refused, 5);
  const Outcome show = run_cli({"show", "--name", name});
  EXPECT_NE(show.out.find("--latency 7ms\n"), std::string::npos) << show.out << show.err;
  kill(running->pid(), SIGTERM);
  EXPECT_EQ(running->finish().status, 128 + SIGTERM);
}

TEST(Show, PrintsWhatRunWrote) {
  EchoServer server;
  const std::string name = unique_name("show");
  Process run(cli({"run", "--name", name, "--latency", "50ms", "--loss", "0.5%", "--conn-error",
                   "refused:5%", "--ramp", "30s", "--target", "port=" + server.port_text(),
                   "--target", "host=*.example.com", "--", kProbe, "ready", "30"}));
  ASSERT_TRUE(run.line());
  const Outcome show = run_cli({"show", "--name", name});
  ASSERT_EQ(show.status, 0) << show.err;
  for (const std::string& expected :
       std::vector<std::string>{"--latency 50ms\n", "--loss 0.5%\n", "--loss-as network\n",
                                "--conn-error refused:5%\n",
                                "--ramp 30s\n", "--target port=" + server.port_text() + "\n",
                                "--target host=*.example.com\n", "descriptors bound: "}) {
    EXPECT_NE(show.out.find(expected), std::string::npos) << expected << " in\n" << show.out;
  }
  const Outcome json = run_cli({"show", "--name", name, "--json"});
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["settings"]["latency"], "50ms");
  EXPECT_EQ(parsed["targets"].size(), 2u);
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.finish().status, 128 + SIGTERM);
  EXPECT_NE(run_cli({"show", "--name", name}).status, 0);
}

// Two programs of one run whose descriptors have the same numbers: the one with a policy
// for its thread (in-band) binds them after the other connected, and the other's exchange
// stays undelayed; show counts each program's descriptors.
TEST(Show, ProgramsOfOneRunBindApartAndAreCountedApart) {
  EchoServer server;
  const std::string name = unique_name("apart");
  const std::string dir = testing::TempDir() + "/qx_apart_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string ready = dir + "/ready", bound = dir + "/bound", stop = dir + "/stop";
  // The program (the binding owner) execs into the echo probe; the holder is its sibling.
  Process run(cli({"run", "--name", name, "--", "/bin/sh", "-c",
                   kProbe + " hold 8 " + ready + " " + bound + " " + stop + " & exec " + kProbe +
                       " echo " + server.port_text() + " " + ready + " " + bound + " " + stop}));
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    const auto line = run.line(20s);
    ASSERT_TRUE(line) << seen;
    seen += *line + "\n";
  }
  const auto data = ms_of(seen, "data");
  ASSERT_TRUE(data) << seen;
  EXPECT_LT(*data, 250.0) << "the other program's thread policy reached this one";

  const Outcome json = run_cli({"show", "--name", name, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed["processes"].size(), 2u) << json.out;
  EXPECT_EQ(parsed["processes"][0]["pid"], parsed["pid"]);
  EXPECT_EQ(parsed["processes"][0]["bound_descriptors"], 1);
  EXPECT_EQ(parsed["processes"][1]["bound_descriptors"], 8);
  EXPECT_EQ(parsed["bound_descriptors"], 9);
  const Outcome text = run_cli({"show", "--name", name});
  EXPECT_NE(text.out.find("descriptors bound: 9\n  process "), std::string::npos) << text.out;

  close(open(stop.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(run.finish().status, 0);
  std::filesystem::remove_all(dir);
}

// Under run with no fault a hooked call makes no system call of its own: the getpid calls
// of a run do not grow with the number of calls (the vfork check costs none).
TEST(Run, HookedCallsMakeNoExtraSystemCalls) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = testing::TempDir() + "/qx_getpid_" + std::to_string(getpid());
  const auto getpid_calls = [&](int rounds) -> std::optional<int> {
    Process traced({"/usr/bin/strace", "-f", "-qq", "-e", "trace=getpid", "-o", trace, kCli, "run",
                    "--", kProbe, "epoll", std::to_string(rounds)});
    const Outcome outcome = traced.finish();
    if (outcome.status != 0) {
      EXPECT_NE(outcome.err.find("ptrace"), std::string::npos) << outcome.err;
      return std::nullopt;
    }
    EXPECT_NE(outcome.out.find("rounds " + std::to_string(rounds)), std::string::npos);
    std::ifstream lines(trace);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line.find("getpid(") != std::string::npos;
    return count;
  };
  const auto few = getpid_calls(10);
  if (!few) GTEST_SKIP() << "ptrace is not allowed here";
  const auto many = getpid_calls(1000);
  ASSERT_TRUE(many);
  EXPECT_LE(*many, *few + 2) << "getpid calls grow with the hooked calls";
  std::remove(trace.c_str());
}

// Writes `hostname` into the first rule of a region's default, as another controller may:
// any bytes at all.
void write_default_hostname(const std::string& region, const std::string& hostname) {
  const int fd = shm_open(region.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0) << region;
  void* mapped = mmap(nullptr, QUARVELIX_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mapped);
  uint8_t field[QUARVELIX_TEXT_FIELD_SIZE] = {};
  std::memcpy(field, hostname.data(), std::min(hostname.size(), sizeof field));
  quarvelix::begin_record_write(quarvelix::default_record(base));
  quarvelix::store_bytes(quarvelix::default_rule_set(base) + offsetof(QuarvelixTargetRule, hostname),
                         field, sizeof field);
  quarvelix::end_record_write(quarvelix::default_record(base));
  munmap(mapped, QUARVELIX_REGION_SIZE);
}

// show and ls print names they did not write (targets another controller wrote, program
// file names) with control characters and bytes that are not UTF-8 escaped, and their
// --json is valid JSON whatever the bytes.
TEST(Show, EscapesWhatOthersWrote) {
  const std::string link = testing::TempDir() + "/qx\x1b[31m" + std::to_string(getpid());
  std::remove(link.c_str());
  ASSERT_EQ(symlink(kProbe.c_str(), link.c_str()), 0);
  Process run(cli({"run", "--target", "host=a.example", "--", link, "ready", "30"}));
  std::istringstream ready(run.line().value_or(""));
  std::string word, region;
  pid_t program = 0;
  ready >> word >> program >> region;
  ASSERT_EQ(word, "ready");
  write_default_hostname(region, "a\x1b[2J\xff.example");
  const std::string program_name = link.substr(link.rfind('/') + 1);

  const Outcome show = run_cli({"show", "--name", program_name});
  const Outcome show_json = run_cli({"show", "--name", program_name, "--json"});
  const Outcome ls = run_cli({"ls"});
  const Outcome ls_json = run_cli({"ls", "--json"});
  kill(run.pid(), SIGTERM);
  run.finish();
  std::remove(link.c_str());

  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("policy \"qx\\x1b[31m"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  --target host=a\\x1b[2J\\xff.example\n"), std::string::npos)
      << show.out;
  ASSERT_EQ(show_json.status, 0) << show_json.err;
  EXPECT_EQ(nlohmann::json::parse(show_json.out)["targets"][0], "host=a\x1b[2J\xEF\xBF\xBD.example");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("qx\\x1b[31m" + std::to_string(getpid())), std::string::npos) << ls.out;
  bool listed = false;
  for (const auto& entry : nlohmann::json::parse(ls_json.out)) listed |= entry["name"] == program_name;
  EXPECT_TRUE(listed) << ls_json.out;
  for (const Outcome* outcome : {&show, &show_json, &ls, &ls_json}) {
    EXPECT_EQ(outcome->out.find('\x1b'), std::string::npos) << outcome->out;
  }
}

// ---- Recordings -------------------------------------------------------------------------

class Recording : public testing::Test {
 protected:
  void SetUp() override {
    const Outcome outcome = run_cli({"run", "--seed", "1", "--latency", "10ms", "--nxdomain",
                                     "100%", "--name", "recorded", "--record", file_, "--", kProbe,
                                     "mix", server_.port_text(), "3", "2"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }
  void TearDown() override {
    std::remove(file_.c_str());
    std::remove(plot_.c_str());
  }
  EchoServer server_;
  std::string file_ = testing::TempDir() + "/qx_cli_" + std::to_string(getpid()) + ".jsonl.gz";
  std::string plot_ = testing::TempDir() + "/qx_cli_" + std::to_string(getpid()) + ".png";
};

TEST_F(Recording, LogShowsEachDecision) {
  const Outcome log = run_cli({"log", file_});
  ASSERT_EQ(log.status, 0) << log.err;
  std::istringstream lines(log.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 6u) << log.out;  // a heading and five decisions
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_NE(rows[i].find("connect_pre"), std::string::npos) << rows[i];
    EXPECT_NE(rows[i].find("delay_ns"), std::string::npos) << rows[i];
    EXPECT_NE(rows[i].find("10ms  recorded"), std::string::npos) << rows[i];
  }
  EXPECT_NE(rows[5].find("dns_lookup"), std::string::npos) << rows[5];
  EXPECT_NE(rows[5].find("nxdomain"), std::string::npos) << rows[5];

  const Outcome json = run_cli({"log", "--json", file_});
  std::istringstream json_lines(json.out);
  size_t count = 0;
  for (std::string line; std::getline(json_lines, line); ++count) {
    const auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["policy_name"], "recorded");
    EXPECT_EQ(event["decision"], count < 3 ? "delay_ns" : "nxdomain");
    if (count < 3) {
      EXPECT_EQ(event["value"], 10'000'000);
    }
  }
  EXPECT_EQ(count, 5u);
}

TEST_F(Recording, StatsCountsAndPlots) {
  const Outcome stats = run_cli({"stats", file_});
  ASSERT_EQ(stats.status, 0) << stats.err;
  for (const char* expected :
       {"5 events, policy recorded", "connect_pre  delay_ns  3", "dns_lookup   nxdomain  2",
        "3 delays: min 10ms  p50 10ms", "10ms-20ms | ######################################## 3"}) {
    EXPECT_NE(stats.out.find(expected), std::string::npos) << expected << " in\n" << stats.out;
  }
  const Outcome plotted = run_cli({"stats", "--plot", plot_, file_});
  ASSERT_EQ(plotted.status, 0) << plotted.err;
  std::ifstream png(plot_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");

  const Outcome without = run_cli({"stats", "--plot", plot_, file_}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("apt-get install gnuplot-nox"), std::string::npos) << without.err;
  EXPECT_EQ(run_cli({"stats", "--plot", "out.gif", file_}).status, 2);
}

// A replay repeats the recorded decisions even without any fault option.
TEST_F(Recording, ReplayRepeatsTheDecisions) {
  const Outcome outcome =
      run_cli({"run", "--replay", file_, "--", kProbe, "mix", server_.port_text(), "3", "2"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_GE(ms_of(outcome.out, "connect").value_or(0), 10) << outcome.out;
  EXPECT_EQ(value_after(outcome.out, "lookup rc="), std::to_string(EAI_NONAME)) << outcome.out;
}

TEST(Log, UnreadableFilesAreReported) {
  EXPECT_EQ(run_cli({"log", "/nonexistent.jsonl.gz"}).status, 1);
  const std::string text = testing::TempDir() + "/qx_cli_text_" + std::to_string(getpid());
  std::ofstream(text) << "plain text\n";
  const Outcome not_a_log = run_cli({"log", text});
  std::remove(text.c_str());
  EXPECT_EQ(not_a_log.status, 1);
  EXPECT_NE(not_a_log.err.find("not a recording"), std::string::npos) << not_a_log.err;
}

// ---- Hostile and careless input ----------------------------------------------------------

using quarvelix::RecordReplayEvent;

// A directory of its own for one test's files, removed with it.
class Scratch {
 public:
  Scratch() : dir_(testing::TempDir() + "/qx_hostile_" + std::to_string(getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  std::string recording(const std::string& name, const std::vector<RecordReplayEvent>& events) const {
    std::string bytes;
    for (const RecordReplayEvent& event : events) bytes += quarvelix::encode_event_member(event);
    return write(name, bytes);
  }

 private:
  std::string dir_;
};

// One gzip member of `text` repeated `times`, compressed as it goes, so that neither the
// test nor the file holds the whole of it.
std::string write_repeated_member(const std::string& path, const std::string& text, size_t times) {
  gzFile file = gzopen(path.c_str(), "wb6");
  EXPECT_NE(file, nullptr);
  for (size_t i = 0; i < times; ++i) gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  gzclose(file);
  return path;
}

RecordReplayEvent decided(std::string decision, uint64_t value = 0,
                          std::string site = "connect_pre") {
  return {std::move(site), std::move(decision), value, std::nullopt};
}

// An address-space limit for what a shell starts: a command that holds a recording whole
// fails under it, one that streams it does not.
std::vector<std::string> limited(int kib, const std::vector<std::string>& args) {
  std::string line = "ulimit -v " + std::to_string(kib) + " && exec";
  for (const std::string& arg : args) line += " '" + arg + "'";
  return {"sh", "-c", line};
}

// One row per way the command went wrong under an attacker or a careless user: each now
// gives a clear message and a documented status, starts no program it should not, and
// leaves nothing behind.
TEST(HostileInput, EachGivesAClearMessageAndItsStatus) {
  Scratch scratch;
  const std::string marker = scratch.path("started");
  const std::string owned = scratch.path("owned");
  auto run_args = [&](std::vector<std::string> options) {
    options.insert(options.begin(), "run");
    options.insert(options.end(), {"--", kProbe, "touch", marker});
    return cli(options);
  };
  const std::string fifo = scratch.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string target_file = scratch.write("target", "not to be overwritten");
  ASSERT_EQ(symlink(target_file.c_str(), scratch.path("link.gz").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/file", scratch.path("dangling.gz").c_str()), 0);
  ASSERT_EQ(link(target_file.c_str(), scratch.path("hard.gz").c_str()), 0);
  const std::string good = scratch.recording("good.gz", {decided("delay_ns", 1'000'000)});
  const std::string good_bytes = quarvelix::encode_event_member(decided("delay_ns", 5)) +
                                 quarvelix::encode_event_member(decided("drop"));

  struct Row {
    const char* item;
    std::vector<std::string> argv;
    int status;
    std::string message;  // in stderr
  };
  const Row rows[] = {
      // 1: recorded text reaches gnuplot only as data (the file must not appear).
      {"1 gnuplot", cli({"stats", "--plot", scratch.path("plot.png"),
                         scratch.recording("inject.gz", {decided("x\n!touch " + owned + "\n", 1),
                                                         decided("x'\nsystem('touch " + owned + "')\n")})}),
       0, ""},
      // 2: never through a link, never to a second name of a file.
      {"2 record symlink", run_args({"--record", scratch.path("link.gz")}), 2,
       "link.gz: is a symbolic link, and a recording is never written through one"},
      {"2 record hard link", run_args({"--record", scratch.path("hard.gz")}), 2,
       "hard.gz: has other hard links"},
      // 5: numbers no policy makes are refused before the program starts.
      {"5 replay delay", run_args({"--replay", scratch.recording("delay.gz", {decided("delay_ns", UINT64_MAX)})}),
       2, "line 1: delay_ns 18446744073709551615 is above 3600000000000"},
      {"5 replay duplicate",
       run_args({"--replay", scratch.recording("dup.gz", {decided("duplicate", 1'000'000'000,
                                                                  "stream_uplink_post_send")})}),
       2, "duplicate 1000000000 is above 65536"},
      // 6: bounded memory and time, no waiting on FIFOs, no endless devices.
      {"6 log of many events",
       limited(120'000, cli({"log", "--json",
                             write_repeated_member(scratch.path("many.gz"),
                                                   "{\"site\":\"connect_pre\",\"decision\":\"drop\",\"value\":0}\n"
                                                   "{}\n",
                                                   200'000)})),
       1, "200000 lines not a decision (the first is line 2)"},
      {"6 stats of many events",
       limited(120'000, cli({"stats", write_repeated_member(
                                          scratch.path("many_stats.gz"),
                                          "{\"site\":\"stream_uplink_pre_send\",\"decision\":"
                                          "\"delay_ns\",\"value\":1000,\"policy_name\":\"p\"}\n",
                                          1'000'000)})),
       0, ""},
      {"6 one long line",
       limited(120'000, cli({"log", write_repeated_member(scratch.path("long.gz"),
                                                          std::string(1 << 20, 'x'), 256)})),
       1, "1 line longer than 65536 bytes, skipped (the first is line 1)"},
      {"6 log of a FIFO", cli({"log", fifo}), 1, "fifo: is a FIFO, not a regular file"},
      {"6 log of a device", cli({"log", "/dev/zero"}), 1, "/dev/zero: is a device"},
      {"6 policy FIFO", run_args({"--policy", fifo}), 2, "is a FIFO, not a regular file"},
      {"6 replay FIFO", run_args({"--replay", fifo}), 2, "--replay: " + fifo + ": is a FIFO"},
      {"6 policy device", run_args({"--policy", "/dev/zero"}), 2, "/dev/zero: is a device"},
      {"6 policy too large",
       run_args({"--policy", scratch.write("big.toml", "# " + std::string(2 << 20, 'x') + "\n")}), 2,
       "big.toml: too large for a policy file (at most 1MiB)"},
      {"6 long name in a policy",
       run_args({"--policy", scratch.write("name.toml", "name = \"" + std::string(100'000, 'n') + "\"\n")}),
       2, "name: a text of 100000 bytes is too long (at most 1024), starting \"nnnn"},
      // 7: silent no-ops and half results.
      {"7 policy directory", run_args({"--policy", scratch.path("")}), 2, "is a directory"},
      {"7 lib not a library", run_args({"--lib", "/etc/passwd"}), 2,
       "--lib: /etc/passwd: not a shared library (no ELF header)"},
      {"7 replay not a recording", run_args({"--replay", target_file}), 2,
       "not a recording (not gzip data)"},
      {"7 replay directory", run_args({"--replay", scratch.path("")}), 2, "is a directory"},
      {"7 record dangling link", run_args({"--record", scratch.path("dangling.gz")}), 2,
       "is a symbolic link"},
      {"7 address space", limited(450'000, run_args({"--conn-error", "refused"})), 125,
       "the address-space limit (ulimit -v 450000) is too small"},
      {"7 log cut short", cli({"log", scratch.write("cut.gz", good_bytes.substr(0, good_bytes.size() - 4))}),
       1, "cut short: the data ends inside a gzip member, after line 2"},
      {"7 log damaged", cli({"stats", scratch.write("damaged.gz", good_bytes + "garbage")}), 1,
       "damaged gzip data near byte"},
      // 8: smaller ones.
      {"8 escapes", cli({"log", scratch.recording("escape.gz", {decided("\x1b]0;owned\x07\x1b[2J", 1)})}), 0,
       ""},
      {"8 payload lengths", run_args({"--payload-min-len", "10", "--payload-max-len", "5"}), 2,
       "--payload-min-len 10B is above --payload-max-len 5B"},
      {"8 on with off off", run_args({"--on", "1s", "--off", "off"}), 2,
       "--on: \"1s\" contradicts --off \"off\""},
      {"8 host=*.", run_args({"--target", "host=*."}), 2, "\"*.\" needs a name after it"},
      {"9 host not UTF-8", run_args({"--target", "host=caf\xe9.example"}), 2,
       "--target: \"host=caf\\xe9.example\": host= is not UTF-8, so it would match no name"},
      {"8 prefix 1.0", run_args({"--target", "addr=10.0.0.0/1.0"}), 2,
       "the prefix length after / must be 0 to 32"},
      {"8 trailing comma", run_args({"--target", "port=80,"}), 2, "an empty part"},
      {"8 five port targets",
       run_args({"--target", "port=1", "--target", "port=2", "--target", "port=3", "--target",
                 "port=4", "--target", "port=5"}),
       2, "\"port=5\": the targets take more than the 8 rules a policy holds"},
      {"8 unknown command", cli({"bogus"}), 2, "unknown command \"bogus\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    const Outcome outcome = Process(row.argv).finish(60s);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    EXPECT_LT(outcome.err.size(), 600u) << "messages quote short prefixes only";
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program was started";
    EXPECT_NE(access(owned.c_str(), F_OK), 0) << "recorded text ran as a command";
    std::remove(marker.c_str());
  }
  std::ifstream target(target_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "not to be overwritten");
}

// Every signal whose default would end run reaches the program, and run removes the
// region once the program ended; before, run died of it and left both behind.
TEST(HostileInput, SignalsToRunEndTheProgramFirst) {
  for (int signal_number :
       {SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT, SIGPIPE, SIGVTALRM, SIGRTMIN + 3}) {
    SCOPED_TRACE(signal_number);
    // No core file from SIGQUIT.
    Process run({"sh", "-c", "ulimit -c 0 && exec " + kCli + " run -- " + kProbe + " ready 30"});
    std::istringstream ready(run.line().value_or(""));
    std::string word, region;
    pid_t program = 0;
    ready >> word >> program >> region;
    ASSERT_EQ(word, "ready");
    kill(run.pid(), signal_number);
    EXPECT_EQ(run.finish().status, 128 + signal_number);
    EXPECT_FALSE(region_exists(region));
    EXPECT_NE(kill(program, 0), 0) << "the program outlived run";
  }
}

// ---- run --watch ------------------------------------------------------------------------

// A directory mounted from a ConfigMap: the file is a symbolic link through ..data, which
// points at a directory of the current content and is replaced at once by an update.
class ConfigMapVolume {
 public:
  ConfigMapVolume() : dir_(testing::TempDir() + "/qx_configmap_" + std::to_string(getpid())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::create_symlink("..data/policy.toml", file());
  }
  ~ConfigMapVolume() { std::filesystem::remove_all(dir_); }
  std::string file() const { return dir_ + "/policy.toml"; }

  // What the kubelet does: the new content in a directory of its own, a link to it made
  // beside ..data and renamed over it, the old directory removed.
  void update(const std::string& content) {
    const std::string version = "..2024_01_01_00_00_00." + std::to_string(++versions_);
    std::filesystem::create_directory(dir_ + "/" + version);
    std::ofstream(dir_ + "/" + version + "/policy.toml") << content;
    std::filesystem::create_symlink(version, dir_ + "/..data_tmp");
    std::filesystem::rename(dir_ + "/..data_tmp", dir_ + "/..data");
    if (!current_.empty()) std::filesystem::remove_all(dir_ + "/" + current_);
    current_ = version;
  }

 private:
  std::string dir_;
  std::string current_;
  int versions_ = 0;
};

// The program's next connect line that `wanted` accepts, within `within`; nothing otherwise.
std::optional<std::string> connect_line(Process& run, const std::function<bool(double, bool)>& wanted,
                                        std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    const auto line = run.line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now()));
    if (!line) return std::nullopt;
    const bool failed = line->find(" failed") != std::string::npos;
    if (wanted(ms_of(*line, "connect").value_or(-1), failed)) return line;
  }
  return std::nullopt;
}

// A ConfigMap update and an edit in place each reach the running program within two
// seconds; a file that becomes invalid is refused once, naming the file and why, and the
// policy in force stays; the run ends with its program and leaves nothing behind.
TEST(Watch, FollowsConfigMapUpdatesAndEditsAndRefusesAnInvalidFile) {
  EchoServer server;
  ConfigMapVolume volume;
  const std::string target = "target = \"port=" + server.port_text() + "\"\n";
  volume.update("latency = \"1ms\"\n" + target);
  Process run(cli({"run", "--policy", volume.file(), "--watch", "--", kProbe, "watch",
                   server.port_text(), "60", "100000"}));
  ASSERT_TRUE(connect_line(run, [](double ms, bool) { return ms >= 0 && ms < 100; }, 10s))
      << run.finish().err;

  volume.update("latency = \"300ms\"\n" + target);
  auto changed = Clock::now();
  EXPECT_TRUE(connect_line(run, [](double ms, bool) { return ms >= 300; }, 2500ms))
      << "the ConfigMap update did not reach the program";
  EXPECT_LT(Clock::now() - changed, 2s + 300ms);

  // In place: the file the links lead to, rewritten.
  std::ofstream(volume.file(), std::ios::trunc) << "conn_error = \"refused\"\n" << target;
  changed = Clock::now();
  EXPECT_TRUE(connect_line(run, [](double, bool failed) { return failed; }, 2s))
      << "the edit did not reach the program";

  std::ofstream(volume.file(), std::ios::trunc) << "latency = \"61s\"\n" << target;
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(connect_line(run, [](double, bool failed) { return failed; }, 1s))
      << "the refused file changed the policy";
  EXPECT_FALSE(connect_line(run, [](double, bool failed) { return !failed; }, 500ms));

  std::ifstream children("/proc/" + std::to_string(run.pid()) + "/task/" +
                         std::to_string(run.pid()) + "/children");
  pid_t program = 0;
  children >> program;
  ASSERT_GT(program, 0);
  kill(run.pid(), SIGTERM);
  const Outcome outcome = run.finish();
  EXPECT_EQ(outcome.status, 128 + SIGTERM);
  EXPECT_FALSE(region_exists("/quarvelix-run." + std::to_string(program)));
  EXPECT_NE(kill(program, 0), 0) << "the program outlived run";
  const std::string refusal = "quarvelix: --watch: " + volume.file() +
                              ":1: latency: \"61s\" is out of range (0 to 60s) (the policy in "
                              "force stays)\n";
  EXPECT_EQ(outcome.err, refusal);
}

// A program the library cannot reach is named once, on standard error, and still runs, where
// the notify backend does not take it instead: when the preload is asked for.
TEST(Run, WarnsOnceOfAProgramTheLibraryCannotReach) {
  struct Case {
    std::vector<std::string> program;
    std::string warning;  // "" for none
    std::string backend = "preload";
  };
  std::vector<Case> cases = {
      {{"/sbin/ldconfig", "-p"}, "/sbin/ldconfig is statically linked"},
      {{"/sbin/ldconfig", "-p"}, "", "auto"},
      {{kProbe, "exit", "0"}, ""},
      {{"sh", "-c", "exit 0"}, "", "auto"},
  };
  // A set-user-ID copy of the probe owned by another user, where this test may make one.
  Scratch scratch;
  const std::string set_uid = scratch.path("probe");
  std::filesystem::copy_file(kProbe, set_uid);
  struct statvfs mount {};
  if (geteuid() == 0 && statvfs(set_uid.c_str(), &mount) == 0 && !(mount.f_flag & ST_NOSUID) &&
      chown(set_uid.c_str(), 65534, 65534) == 0 && chmod(set_uid.c_str(), 04755) == 0) {
    cases.push_back({{set_uid, "exit", "0"}, set_uid + " is set-user-ID"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.front() + " " + c.backend);
    std::vector<std::string> args = {"run", "--backend", c.backend, "--"};
    args.insert(args.end(), c.program.begin(), c.program.end());
    const Outcome outcome = run_cli(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (c.warning.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.err.rfind("quarvelix: warning: " + c.warning, 0), 0u) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
  }
}

}  // namespace
