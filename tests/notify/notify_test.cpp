// The notify backend run for real: a static C client and a Go program under quarvelix run
// get the faults the preload gives the same C client dynamically linked, with the same
// observable results. Everything runs as an unprivileged user (as nobody when the test is
// root), on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "program_run.h"

namespace {

using quarvelix::testing_support::Outcome;
using quarvelix::testing_support::Process;

const std::string kCli = QX_CLI;
const std::string kStatic = QX_STATIC_CLIENT;
const std::string kDynamic = QX_DYNAMIC_CLIENT;
const std::string kGo = QX_GONET;
constexpr uid_t kNobody = 65534;

// The command as an unprivileged user: nobody when the test runs as root.
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
  return argv;
}

// Run as nobody, the command and the programs must be theirs to run: a build tree made
// under a umask of 077 is not.
class NobodyCanRun : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) return;
    for (const std::string& file : {kCli, kStatic, kGo}) {
      const Outcome outcome = Process(unprivileged({"test", "-x", file})).finish();
      ASSERT_EQ(outcome.status, 0) << file << " cannot be run by nobody: make the build tree "
                                   << "readable and searchable by others";
    }
  }
};
[[maybe_unused]] const auto* const kNobodyCanRun =
    ::testing::AddGlobalTestEnvironment(new NobodyCanRun);

std::vector<std::string> quarvelix(std::vector<std::string> args) {
  args.insert(args.begin(), kCli);
  return unprivileged(std::move(args));
}

// quarvelix run -v OPTIONS -- PROGRAM.
Outcome run(const std::vector<std::string>& options, const std::vector<std::string>& program,
            const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args = {"run", "-v"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), program.begin(), program.end());
  return Process(quarvelix(args), env).finish(std::chrono::seconds(60));
}

// Every number of lines "KEY ms=N".
std::vector<double> all_ms(const std::string& output, const std::string& key) {
  std::vector<double> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ms=", 0) == 0) found.push_back(std::stod(line.substr(key.size() + 4)));
  }
  return found;
}

std::optional<double> ms_of(const std::string& output, const std::string& key) {
  const std::vector<double> found = all_ms(output, key);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// The number of the line "ms=N" (a transfer's time).
std::optional<double> transfer_ms(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ms=", 0) == 0) return std::stod(line.substr(3));
  }
  return std::nullopt;
}

// The number after "ms=" on the line that starts with `start`.
std::optional<double> ms_on_line(const std::string& output, const std::string& start) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" ms=");
    if (line.rfind(start, 0) == 0 && at != std::string::npos) return std::stod(line.substr(at + 4));
  }
  return std::nullopt;
}

bool has_line(const std::string& output, const std::string& start) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// ---- Loopback peers --------------------------------------------------------------------

void echo(int client) {
  char buffer[4096];
  for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;) {
    send(client, buffer, size_t(n), MSG_NOSIGNAL);
  }
  close(client);
}

constexpr size_t kTransferBytes = 250'000;  // 2 s at 1 Mbit/s

void send_then_close(int client) {
  const std::string bytes(kTransferBytes, 'd');
  send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  close(client);
}

void take_all(int client) {
  char buffer[65536];
  while (recv(client, buffer, sizeof buffer, 0) > 0) {
  }
  close(client);
}

// A server of the Go program's, unfaulted, for as long as the test: its port is its first
// line.
class GoServer {
 public:
  explicit GoServer(const std::string& mode) : process_({kGo, mode}) {
    port_ = process_.line().value_or("");
    EXPECT_FALSE(port_.empty()) << "the Go " << mode << " did not start";
  }
  const std::string& port() const { return port_; }

 private:
  Process process_;
  std::string port_;
};

// ---- Subjects --------------------------------------------------------------------------

// A client and the backend run must choose for it.
struct Subject {
  std::string name;
  std::string program;
  std::string backend;
};

const std::vector<Subject>& subjects() {
  static const std::vector<Subject> all = {
      {"static C client", kStatic, "notify"},
      {"Go client", kGo, "notify"},
      {"the same C client, dynamically linked", kDynamic, "preload"},
  };
  return all;
}

// ---- Faults: the same results under either backend -------------------------------------

enum class Peer { Echo, Sender, Sink };

struct FaultCase {
  std::string what;
  std::vector<std::string> options;
  Peer peer;
  std::vector<std::string> mode;  // "PORT" stands for the peer's port
  // Given the outcome and the backend that carried the faults.
  std::function<void(const Outcome&, const std::string& backend)> check;
};

void expect_each_at_least(const std::vector<double>& values, double low, double high) {
  EXPECT_FALSE(values.empty());
  for (double v : values) {
    EXPECT_GE(v, low);
    EXPECT_LT(v, high);
  }
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      {"latency: each exchange later, little CPU",
       {"--latency", "100ms"},
       Peer::Echo,
       {"exchange", "PORT", "3"},
       [](const Outcome& o, const std::string&) {
         EXPECT_EQ(o.status, 0);
         expect_each_at_least(all_ms(o.out, "connect"), 100, 1000);
         expect_each_at_least(all_ms(o.out, "exchange"), 100, 1000);
         // About 0.7 s of waiting: the supervisor sleeps with the program.
         EXPECT_LT(o.cpu_ms, 300);
       }},
      {"connection refused",
       {"--conn-error", "refused"},
       Peer::Echo,
       {"exchange", "PORT", "1"},
       [](const Outcome& o, const std::string&) {
         EXPECT_TRUE(has_line(o.out, "connect errno=111"));
       }},
      {"connect time-out after its time",
       {"--connect-timeout", "1s"},
       Peer::Echo,
       {"exchange", "PORT", "1"},
       [](const Outcome& o, const std::string&) {
         EXPECT_TRUE(has_line(o.out, "connect errno=110"));
         const double took = ms_on_line(o.out, "connect errno=110").value_or(0);
         EXPECT_GE(took, 950);
         EXPECT_LT(took, 1500);
       }},
      {"bandwidth of a download within 5%",
       {"--rate", "1mbit"},
       Peer::Sender,
       {"download", "PORT"},
       [](const Outcome& o, const std::string& backend) {
         EXPECT_TRUE(has_line(o.out, "bytes " + std::to_string(kTransferBytes)));
         // The preload charges a blocking read that found nothing waiting once it got its
         // bytes, to the next call's wait: the last 64 KiB read goes uncharged. The notify
         // backend decides such a read once its bytes are there.
         EXPECT_NEAR(transfer_ms(o.out).value_or(0), 2000, backend == "notify" ? 100 : 600);
       }},
      {"bandwidth of an upload within 5%",
       {"--rate", "1mbit"},
       Peer::Sink,
       {"upload", "PORT", std::to_string(kTransferBytes)},
       [](const Outcome& o, const std::string&) {
         EXPECT_TRUE(has_line(o.out, "bytes " + std::to_string(kTransferBytes)));
         EXPECT_NEAR(transfer_ms(o.out).value_or(0), 2000, 100);
       }},
      {"loss as stalls: complete, slower",
       {"--loss", "5%", "--seed", "7"},
       Peer::Echo,
       {"exchange", "PORT", "60"},
       [](const Outcome& o, const std::string&) {
         EXPECT_EQ(o.status, 0);
         EXPECT_TRUE(has_line(o.out, "answer x"));
         EXPECT_GE(sum(all_ms(o.out, "exchange")), 200);  // a retransmission stall at least
       }},
      {"reset after a byte total",
       {"--reset-after", "1KB"},
       Peer::Echo,
       {"exchange", "PORT", "40"},
       [](const Outcome& o, const std::string&) {
         EXPECT_NE(o.out.find("errno=104"), std::string::npos);
         // 64-byte sends and answers: about 1,000 bytes go before it.
         EXPECT_GE(all_ms(o.out, "exchange").size(), 7u);
         EXPECT_LE(all_ms(o.out, "exchange").size(), 8u);
       }},
      {"payload rewrite of what is sent",
       {"--replace", "x=y", "--payload-direction", "up"},
       Peer::Echo,
       {"exchange", "PORT", "1"},
       [](const Outcome& o, const std::string&) {
         EXPECT_TRUE(has_line(o.out, "answer y" + std::string(63, 'x')));
       }},
      {"payload rewrite of what is received, lengthened",
       {"--replace", "x=yz", "--payload-direction", "down"},
       Peer::Echo,
       {"exchange", "PORT", "1"},
       [](const Outcome& o, const std::string&) {
         EXPECT_TRUE(has_line(o.out, "answer yz" + std::string(62, 'x')));
       }},
  };
  return cases;
}

TEST(NotifyBackend, GivesTheFaultsThePreloadGives) {
  LoopbackServer echo_server(echo), sender(send_then_close), sink(take_all);
  for (const FaultCase& c : fault_cases()) {
    const LoopbackServer& server = c.peer == Peer::Echo     ? echo_server
                                   : c.peer == Peer::Sender ? sender
                                                            : sink;
    for (const Subject& subject : subjects()) {
      SCOPED_TRACE(c.what + ", " + subject.name);
      std::vector<std::string> program = {subject.program};
      for (const std::string& word : c.mode) {
        program.push_back(word == "PORT" ? server.port_text() : word);
      }
      const Outcome outcome = run(c.options, program);
      EXPECT_NE(outcome.err.find("backend " + subject.backend), std::string::npos) << outcome.err;
      SCOPED_TRACE(outcome.out);
      c.check(outcome, subject.backend);
    }
  }
}

// ---- Go: HTTP and its own resolver -----------------------------------------------------

// The times of the lines "get status=200 bytes=5 ms=N".
std::vector<double> get_ms(const std::string& output) {
  std::vector<double> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("get status=200 bytes=5 ms=", 0) == 0)
      found.push_back(std::stod(line.substr(26)));
  }
  return found;
}

TEST(NotifyBackend, GoHttpClientAndServerUnderLatency) {
  GoServer server("http-server");
  const std::string url = "http://127.0.0.1:" + server.port() + "/";
  const Outcome client = run({"--latency", "100ms"}, {kGo, "get", url, "3"});
  ASSERT_EQ(client.status, 0) << client.out << client.err;
  const std::vector<double> gets = get_ms(client.out);
  EXPECT_EQ(gets.size(), 3u) << client.out;
  for (double ms : gets) EXPECT_GE(ms, 100) << client.out;

  // 200 requests at once, on as many connections and threads: every one is answered.
  const Outcome parallel = run({"--latency", "50ms"}, {kGo, "parallel", url, "200"});
  EXPECT_TRUE(has_line(parallel.out, "ok 200 of 200")) << parallel.out << parallel.err;
}

// The server under run, an unfaulted client: each answer comes later.
TEST(NotifyBackend, GoHttpServerUnderLatency) {
  Process server(quarvelix({"run", "--latency", "100ms", "--", kGo, "http-server"}));
  const std::string port = server.line().value_or("");
  ASSERT_FALSE(port.empty());
  const Outcome client = Process({kGo, "get", "http://127.0.0.1:" + port + "/", "2"}).finish();
  const std::vector<double> gets = get_ms(client.out);
  EXPECT_EQ(gets.size(), 2u) << client.out;
  for (double ms : gets) EXPECT_GE(ms, 100) << client.out;
  kill(server.pid(), SIGTERM);  // run passes it on, and ends with its program
  EXPECT_EQ(server.finish().status, 128 + SIGTERM);
}

TEST(NotifyBackend, GoResolverGetsLookupFaults) {
  GoServer dns("dns-server");
  const std::map<std::string, std::string> env = {{"QUARVELIX_NOTIFY_DNS_PORT", dns.port()}};
  struct Case {
    std::vector<std::string> options;
    std::string answer;  // the line's start
    double at_least_ms;
  };
  const std::vector<Case> cases = {
      {{"--latency", "1ms"}, "lookup 127.0.0.1", 0},
      {{"--nxdomain", "100%"}, "lookup notfound", 0},
      {{"--dns-delay", "300ms"}, "lookup 127.0.0.1", 300},
      // Unanswered: the program's own deadline (3 s) ends the lookup.
      {{"--dns-timeout", "1s"}, "lookup timeout", 2900},
  };
  for (const std::string network : {"udp", "tcp"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(network + " " + c.options.front());
      const Outcome outcome =
          run(c.options, {kGo, "resolve", "api.example.test", dns.port(), network}, env);
      EXPECT_TRUE(has_line(outcome.out, c.answer)) << outcome.out << outcome.err;
      EXPECT_GE(ms_on_line(outcome.out, "lookup").value_or(0), c.at_least_ms) << outcome.out;
    }
  }
  // A lookup of a name no target names is left alone.
  const Outcome spared = run({"--nxdomain", "100%", "--target", "host=other.test"},
                             {kGo, "resolve", "api.example.test", dns.port()}, env);
  EXPECT_TRUE(has_line(spared.out, "lookup 127.0.0.1")) << spared.out;
}

// ---- Signals ---------------------------------------------------------------------------

// A held connect and a signal every 20 ms: a handler without SA_RESTART ends the call with
// EINTR at the first signal; one with SA_RESTART has the call made again each time, and it
// still ends at the deadline of the first.
TEST(NotifyBackend, SignalsEndOrRestartAHeldCallAsTheKernelWould) {
  LoopbackServer server(echo);
  const Outcome ended =
      run({"--latency", "300ms"}, {kStatic, "interrupted", server.port_text(), "0"});
  EXPECT_TRUE(has_line(ended.out, "connect errno=4")) << ended.out;
  EXPECT_LT(ms_on_line(ended.out, "connect").value_or(1e9), 100) << ended.out;

  const Outcome restarted =
      run({"--latency", "300ms"}, {kStatic, "interrupted", server.port_text(), "1"});
  // A deadline made anew at each restart would never come: the signals go on. The answer
  // at the deadline can itself lose the race with a signal on a busy machine, and waits
  // for the next restart: hence the room above.
  const double took = ms_of(restarted.out, "connect").value_or(0);
  EXPECT_GE(took, 300) << restarted.out;
  EXPECT_LT(took, 900) << restarted.out;
}

// ---- What the filter cannot tell from sockets ----------------------------------------

TEST(NotifyBackend, FilesAreLeftAloneUnlessEveryDescriptorIsFaulted) {
  const std::string path = "/tmp/qx_notify_file_" + std::to_string(getpid());
  const Outcome spared = run({"--latency", "100ms"}, {kStatic, "file", path});
  EXPECT_TRUE(has_line(spared.out, "file bytes=65536")) << spared.out << spared.err;
  EXPECT_LT(ms_on_line(spared.out, "file").value_or(1e9), 100) << spared.out;

  const Outcome every = run({"--latency", "10ms", "--all-descriptors"}, {kStatic, "file", path});
  EXPECT_GE(ms_on_line(every.out, "file").value_or(0), 330) << every.out;  // 33 calls
  std::filesystem::remove(path);
}

// ---- The backend chosen ----------------------------------------------------------------

TEST(NotifyBackend, AutoTakesNotifyWhereThePreloadCannotReach) {
  LoopbackServer server(echo);
  struct Case {
    std::vector<std::string> options;
    std::string program;
    std::string said;  // in run's -v line
  };
  const std::vector<Case> cases = {
      {{}, kDynamic, "backend preload: " + kDynamic + " takes the preload"},
      {{}, kStatic, "backend notify: " + kStatic + " is statically linked"},
      {{}, kGo, "backend notify: " + kGo + " is a Go program"},
      {{"--backend", "notify"}, kDynamic, "backend notify: as asked"},
      {{"--backend", "preload"}, kStatic, "backend preload: as asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--latency", "50ms"});
    const Outcome outcome = run(options, {c.program, "exchange", server.port_text(), "1"});
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
    const bool reached = c.said.find("as asked") == std::string::npos || c.program == kDynamic;
    EXPECT_EQ(ms_of(outcome.out, "connect").value_or(0) >= 50, reached) << outcome.out;
  }
  const Outcome refused =
      Process(quarvelix({"run", "--backend", "ptrace", "--", kStatic})).finish();
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--backend: \"ptrace\" is not a backend (preload, notify or auto)"),
            std::string::npos)
      << refused.err;
}

// A set-user-ID program of another user runs as the user under no_new_privs, faulted.
TEST(NotifyBackend, SetUserIdProgramRunsAsTheUserUnderNotify) {
  if (geteuid() != 0) GTEST_SKIP() << "making a program of another user needs root";
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("qx_notify_suid_" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  chmod(directory.c_str(), 0755);
  const std::string copy = (directory / "client").string();
  std::filesystem::copy_file(kStatic, copy);
  struct statvfs mount {};
  if (statvfs(copy.c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0 ||
      chmod(copy.c_str(), 04755) != 0) {
    std::filesystem::remove_all(directory);
    GTEST_SKIP() << "no set-user-ID program can be made here";
  }
  LoopbackServer server(echo);
  const Outcome outcome = run({"--latency", "50ms"}, {copy, "exchange", server.port_text(), "1"});
  EXPECT_NE(outcome.err.find("backend notify: " + copy + " is set-user-ID"), std::string::npos)
      << outcome.err;
  EXPECT_GE(ms_of(outcome.out, "connect").value_or(0), 50) << outcome.out;
  std::filesystem::remove_all(directory);
}

// ---- set, recordings and replay ------------------------------------------------------

TEST(NotifyBackend, SetChangesTheRunningProgramsPolicy) {
  LoopbackServer server(echo);
  const std::string name = "qx-notify-set-" + std::to_string(getpid());
  Process program(quarvelix({"run", "--name", name, "--latency", "10ms", "--", kGo, "exchange",
                             server.port_text(), "30"}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(program.line()) << "the program stopped";
  const Outcome set = Process(quarvelix({"set", "--name", name, "--latency", "150ms"})).finish();
  ASSERT_EQ(set.status, 0) << set.err;
  const Outcome outcome = program.finish(std::chrono::seconds(60));
  const std::vector<double> exchanges = all_ms(outcome.out, "exchange");
  ASSERT_FALSE(exchanges.empty()) << outcome.out;
  EXPECT_LT(exchanges.front(), 150) << outcome.out;
  EXPECT_GE(exchanges.back(), 300) << outcome.out;
}

struct LoggedDelay {
  std::string site;
  double ms = 0;
};

// The delays of `quarvelix log`'s table: "N  SITE  delay_ns  VALUE  POLICY".
std::vector<LoggedDelay> logged_delays(const std::string& table) {
  std::vector<LoggedDelay> found;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, site, decision, value;
    if (!(words >> number >> site >> decision >> value) || decision != "delay_ns") continue;
    size_t unit = 0;
    const double amount = std::stod(value, &unit);
    const std::string suffix = value.substr(unit);
    const double scale = suffix == "s" ? 1e3 : suffix == "ms" ? 1 : suffix == "us" ? 1e-3 : 1e-6;
    found.push_back({site, amount * scale});
  }
  return found;
}

TEST(NotifyBackend, RecordingsReplayUnderEitherBackend) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("qx_notify_rec_" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  if (geteuid() == 0) chown(directory.c_str(), kNobody, kNobody);
  const std::string recording = (directory / "run.jsonl.gz").string();
  LoopbackServer server(echo);
  const std::vector<std::string> client = {kStatic, "exchange", server.port_text(), "5"};
  const Outcome recorded = run({"--seed", "3", "--jitter", "60ms", "--record", recording}, client);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const Outcome log = Process({kCli, "log", recording}).finish();
  EXPECT_NE(log.out.find("connect_pre"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("stream_uplink_pre_send"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("stream_downlink_pre_recv"), std::string::npos) << log.out;
  // Each exchange waits the recorded delays of its send and of its receive.
  std::vector<double> exchange_delays;
  for (const LoggedDelay& delay : logged_delays(log.out)) {
    if (delay.site == "stream_uplink_pre_send") exchange_delays.push_back(delay.ms);
    if (delay.site == "stream_downlink_pre_recv" && !exchange_delays.empty()) {
      exchange_delays.back() += delay.ms;
    }
  }
  ASSERT_EQ(exchange_delays.size(), 5u) << log.out;

  // The recorded delays again, under the notify backend and under the preload.
  for (const std::string& program : {kStatic, kDynamic}) {
    SCOPED_TRACE(program);
    std::vector<std::string> again = client;
    again.front() = program;
    const Outcome replayed = run({"--replay", recording}, again);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    const std::vector<double> after = all_ms(replayed.out, "exchange");
    ASSERT_EQ(after.size(), exchange_delays.size()) << replayed.out;
    // A busy machine only adds to a delay: the bound above is loose, the one below is not.
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_GE(after[i], exchange_delays[i] - 2) << i;
      EXPECT_LT(after[i], exchange_delays[i] + 60) << i;
    }
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
