// Real programs under `quarvelix run`: curl, openssl s_client, python3 (blocking and
// asyncio), getent, haproxy, socat, redis-benchmark, redis-server, iperf3, nginx and
// Node.js, each against a peer this test starts on loopback. Only the faulted program runs under the command;
// its peers run plain. Timings come from the programs' own reports where they make one.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;
using quarvelix::testing_support::Outcome;
using quarvelix::testing_support::Process;

const std::string kCli = QX_CLI;
const std::string kPython = QX_PYTHON;
const std::string kPeer = QX_PEER;
const std::string kNodePeer = QX_NODE_PEER;
const std::string kNginx = QX_NGINX;
const std::string kHaproxy = QX_HAPROXY;

constexpr auto npos = std::string::npos;

// quarvelix run FAULTS -- PROGRAM...
std::vector<std::string> under(std::vector<std::string> faults,
                               const std::vector<std::string>& program) {
  faults.insert(faults.begin(), {kCli, "run"});
  faults.push_back("--");
  faults.insert(faults.end(), program.begin(), program.end());
  return faults;
}

Outcome run(const std::vector<std::string>& argv, std::optional<std::string> input = "",
            std::chrono::milliseconds timeout = 60s) {
  return Process(argv, {}, std::move(input)).finish(timeout);
}

// scripts/install-deps installs every program used here; a missing one fails its test.
bool installed(const std::string& program) {
  if (program.find('/') != npos) return access(program.c_str(), X_OK) == 0;
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}
#define REQUIRE_PROGRAM(name) \
  ASSERT_TRUE(installed(name)) << name << " is missing: scripts/install-deps installs it"

// "a b c" -> {"a", "b", "c"}: a command line without quoting.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> found;
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

// A loopback port nothing listens on now, for servers that cannot pick their own.
std::string free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// Ends a program run under the command as a user would, so that the command stops the
// program and removes its region (SIGKILL, the Process default, would leave both behind).
void stop(Process& process) {
  kill(process.pid(), SIGTERM);
  process.finish(10s);
}

// The first line of `process`'s output that contains `marker`, or nothing in time.
std::optional<std::string> wait_for(Process& process, const std::string& marker) {
  const auto deadline = Process::Clock::now() + 10s;
  while (Process::Clock::now() < deadline) {
    const auto line = process.line(1s);
    if (line && line->find(marker) != npos) return line;
  }
  return std::nullopt;
}

// The rest of the first line of `text` that starts with `prefix`; empty without one.
std::string line_after(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// The number written right after `key` in `text`.
std::optional<double> number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == npos) return std::nullopt;
  const char* start = text.c_str() + at + key.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return value;
}

// `program` run by sh, which then reports the CPU its children used: their CPU seconds
// (user and system), from the last two figures sh's `times` prints.
std::vector<std::string> with_cpu_report(const std::vector<std::string>& program) {
  std::string line;
  for (const std::string& word : program) line += "'" + word + "' ";
  return {"sh", "-c", line + "; status=$?; times; exit $status"};
}
double children_cpu(const std::string& out) {
  double total = 0;
  std::istringstream lines(out);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("m") != npos && line.find("s ") != npos) last = line;
  }
  int minutes[2] = {};
  double seconds[2] = {};
  if (std::sscanf(last.c_str(), "%dm%lfs %dm%lfs", &minutes[0], &seconds[0], &minutes[1],
                  &seconds[1]) == 4) {
    total = minutes[0] * 60 + seconds[0] + minutes[1] * 60 + seconds[1];
  }
  return total;
}

// Timings on a machine shared with others are noisy: a figure outside [low, high] is
// measured once more, and the second one counts.
double measured(const std::function<double()>& measure, double low, double high) {
  const double first = measure();
  if (first >= low && first <= high) return first;
  std::fprintf(stderr, "measured %g outside [%g, %g]; once more\n", first, low, high);
  return measure();
}

// ---- curl -----------------------------------------------------------------------------------

constexpr size_t kBigBody = 5'000'000;  // 40 Mbit: 5 s at 8 Mbit/s
constexpr size_t kHugeBody = 10'000'000;
const std::string kSmallBody = "hello from the test\n";

// Answers GET /big with kBigBody bytes, GET /huge with kHugeBody and any other path with
// kSmallBody, then closes.
void answer_http(int client) {
  const timeval limit{10, 0};  // a client that stalls cannot hold the test up
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == npos) {
    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  const bool big = request.rfind("GET /big ", 0) == 0;
  const bool huge = request.rfind("GET /huge ", 0) == 0;
  const std::string body = huge ? std::string(kHugeBody, 'q')
                           : big ? std::string(kBigBody, 'q')
                                 : kSmallBody;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < reply.size();) {
    const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(client);
}

struct HttpServer : LoopbackServer {
  HttpServer() : LoopbackServer(answer_http) {}
};

// curl's own figures for one transfer, in seconds.
struct Transfer {
  double pretransfer = 0;  // until the request was about to be sent
  double total = 0;
  size_t size = 0;
};

class Curl : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("curl"); }

  // curl for `urls` in turn, under `faults` or, without any, plain; with `cpu`, sh runs
  // it and reports the CPU it used.
  static Outcome curl(const std::vector<std::string>& faults, const std::vector<std::string>& urls,
                      bool cpu = false) {
    std::vector<std::string> program = {
        "curl", "-sS", "--max-time",
        "20",   "-w",  "%{time_pretransfer} %{time_total} %{size_download}\\n"};
    for (const std::string& url : urls) program.insert(program.end(), {"-o", "/dev/null", url});
    if (cpu) program = with_cpu_report(program);
    return run(faults.empty() ? program : under(faults, program));
  }

  static std::vector<Transfer> transfers(const Outcome& outcome) {
    std::vector<Transfer> found;
    std::istringstream lines(outcome.out);
    for (Transfer t; lines >> t.pretransfer >> t.total >> t.size;) found.push_back(t);
    return found;
  }

  HttpServer server_;
};

TEST_F(Curl, LatencyAddsAtLeastItToEveryRequest) {
  const std::vector<std::string> urls = {server_.url("/a"), server_.url("/b"), server_.url("/c")};
  const Outcome plain = curl({}, urls);
  const Outcome faulted = curl({"--latency", "100ms"}, urls);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(faulted.status, 0) << faulted.err;
  EXPECT_EQ(faulted.err, "");
  const auto before = transfers(plain);
  const auto after = transfers(faulted);
  ASSERT_EQ(before.size(), urls.size()) << plain.out;
  ASSERT_EQ(after.size(), urls.size()) << faulted.out;
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_LT(before[i].total, 0.1);
    EXPECT_GE(after[i].total, 0.1);
    EXPECT_EQ(after[i].size, kSmallBody.size());
  }
}

// One small GET from a server that says how long its answer is: a delayed connect, a
// delayed send and a delayed receive, each paid once (curl waits with poll on a
// non-blocking socket).
TEST_F(Curl, LatencyOnASmallRequestIsPaidOncePerCall) {
  const double seconds = measured(
      [&] {
        const Outcome outcome = curl({"--latency", "100ms"}, {server_.url("/small")});
        const auto got = transfers(outcome);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return got.size() == 1 ? got[0].total : 0.0;
      },
      0.27, 0.35);
  EXPECT_GE(seconds, 0.27);
  EXPECT_LE(seconds, 0.35);
}

// From the request to the last byte of the answer, by curl's own clock; curl waits out
// the bandwidth's waits in poll, not in a loop of receives.
TEST_F(Curl, RateMakesAFiveMegabyteDownloadTakeFiveSeconds) {
  double cpu = 0;
  const double seconds = measured(
      [&] {
        const Outcome outcome = curl({"--rate", "8mbit"}, {server_.url("/big")}, true);
        const auto got = transfers(outcome);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        if (got.size() != 1 || got[0].size != kBigBody) {
          ADD_FAILURE() << "no whole download: " << outcome.out << outcome.err;
          return 0.0;
        }
        cpu = children_cpu(outcome.out);
        return got[0].total - got[0].pretransfer;
      },
      4.75, 5.25);
  EXPECT_NEAR(seconds, 5.0, 0.25);
  EXPECT_LT(cpu, 0.5);
}

// Losses as errors: a lost connect is refused at once.
TEST_F(Curl, FullLossFailsWithCurlsOwnError) {
  const auto start = Process::Clock::now();
  const Outcome outcome = curl({"--loss", "100%", "--loss-as", "error"}, {server_.url("/")});
  EXPECT_EQ(outcome.status, 7);  // curl's "could not connect"
  EXPECT_NE(outcome.err.find("curl: (7) Failed to connect to 127.0.0.1"), npos) << outcome.err;
  EXPECT_LT(Process::Clock::now() - start, 10s) << "a lost connect fails at once";
}

TEST_F(Curl, PortTargetFaultsOneOfTwoServers) {
  HttpServer spared;
  const Outcome outcome = curl({"--latency", "200ms", "--target", "port=" + server_.port_text()},
                               {server_.url("/"), spared.url("/")});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto got = transfers(outcome);
  ASSERT_EQ(got.size(), 2u) << outcome.out;
  EXPECT_GE(got[0].total, 0.2) << outcome.out;
  EXPECT_LT(got[1].total, 0.2) << outcome.out;
  EXPECT_EQ(got[1].size, kSmallBody.size());
}

// The drops of a recording and the stalls they make under the network model: a stream
// call's 200 ms and a connect's 1 s, each doubling along drops in a row (a call of the
// same kind that passes in between ends the run).
struct Drops {
  int count = 0;
  double stall_seconds = 0;
};

Drops drops_recorded(const std::string& recording) {
  const Outcome text = run({"gzip", "-dc", recording});
  EXPECT_EQ(text.status, 0) << text.err;
  Drops drops;
  double next_stream = 0.2, next_connect = 1.0;
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    // Only the decisions that start a call count; rewrites and duplicates come after.
    if (!event.is_object() || !event.contains("decision") ||
        (event["site"].get<std::string>().find("_pre") == npos)) {
      continue;
    }
    double& next = event["site"] == "connect_pre" ? next_connect : next_stream;
    if (event["decision"] == "drop") {
      ++drops.count;
      drops.stall_seconds += next;
      next *= 2;
    } else {
      next = &next == &next_connect ? 1.0 : 0.2;
    }
  }
  return drops;
}

// A temporary file's path, removed with the object.
struct TempPath {
  std::string path;
  explicit TempPath(const std::string& name)
      : path((std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())))
                 .string()) {}
  ~TempPath() { std::filesystem::remove(path); }
};

// Under the default network model a lost call stalls for a retransmission and goes on: a
// 10 MB download completes whole, taking at least 200 ms a drop and no more than the
// unfaulted time and its stalls (plus 20 %). As errors, losses abort it.
TEST_F(Curl, LossStallsADownloadThatCompletes) {
  constexpr int kRuns = 10;  // about a second each
  const auto plain = transfers(curl({}, {server_.url("/huge")}));
  ASSERT_EQ(plain.size(), 1u);
  for (int seed = 1; seed <= kRuns; ++seed) {
    SCOPED_TRACE(seed);
    // On a machine shared with others a run slower than its bound runs once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const TempPath recording("qx_real_loss.jsonl.gz");
      const TempPath body("qx_real_loss_body");
      const Outcome outcome =
          run(under({"--loss", "2%", "--seed", std::to_string(seed), "--record", recording.path},
                    {"curl", "-sS", "--max-time", "60", "-w", "%{time_total}\\n", "-o", body.path,
                     server_.url("/huge")}));
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      std::ifstream in(body.path, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got.size(), kHugeBody);
      EXPECT_EQ(got.find_first_not_of('q'), npos) << "the body arrived changed";
      const Drops drops = drops_recorded(recording.path);
      const double total = std::stod(outcome.out);
      // The stalls come one after the other: the transfer takes at least their sum (the
      // unfaulted tens of milliseconds are within a shared machine's noise).
      EXPECT_GE(total, 0.2 * drops.count) << drops.count << " drops";
      const double bound = (plain[0].total + drops.stall_seconds) * 1.2;
      if (total <= bound) break;
      std::fprintf(stderr, "%d drops took %g s, above %g s; once more\n", drops.count, total, bound);
      EXPECT_EQ(attempt, 0) << "slower than its stalls allow";
    }
  }
  const Outcome as_errors =
      curl({"--loss", "2%", "--loss-as", "error", "--seed", "1"}, {server_.url("/huge")});
  EXPECT_NE(as_errors.status, 0);
  EXPECT_NE(as_errors.err.find("Input/output error"), npos) << as_errors.err;
}

// Time-outs wait their time, then fail: a connect from its start, a receive from the
// request (curl's pretransfer time). curl waits for the receive in poll, using no CPU.
TEST_F(Curl, TimeOutsTakeTheirTimeThenFail) {
  const double connect_seconds = measured(
      [&] {
        const Outcome outcome = curl({"--connect-timeout", "1s"}, {server_.url("/")});
        EXPECT_EQ(outcome.status, 28) << outcome.err;  // curl's "timed out" (ETIMEDOUT)
        const auto got = transfers(outcome);
        return got.size() == 1 ? got[0].total : 0.0;
      },
      1.0, 1.2);
  EXPECT_GE(connect_seconds, 1.0);
  EXPECT_LE(connect_seconds, 1.2);

  double cpu = 1;
  const double receive_seconds = measured(
      [&] {
        const Outcome outcome = curl({"--recv-timeout", "1s"}, {server_.url("/")}, true);
        EXPECT_EQ(outcome.status, 56) << outcome.err;  // curl's "failure receiving"
        EXPECT_NE(outcome.err.find("timed out"), npos) << outcome.err;
        cpu = children_cpu(outcome.out);
        const auto got = transfers(outcome);
        return got.size() == 1 ? got[0].total - got[0].pretransfer : 0.0;
      },
      1.0, 1.2);
  EXPECT_GE(receive_seconds, 1.0);
  EXPECT_LE(receive_seconds, 1.2);
  EXPECT_LT(cpu, 0.2) << "the client spun while it waited";
}

// curl resolves on a thread of its own: the name it learnt there reaches the connection
// its main thread makes, so a host-name target faults the transfer, not only the lookup.
// (curl answers "localhost" itself: the machine's own name, when it is a loopback
// address, is looked up.)
TEST_F(Curl, HostTargetReachesAConnectionResolvedOnAnotherThread) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) GTEST_SKIP() << name << " has no address";
  const uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  if ((address >> 24) != 127) GTEST_SKIP() << name << " is not a loopback name here";
  char text[INET_ADDRSTRLEN] = {};
  const in_addr as_in{htonl(address)};
  inet_ntop(AF_INET, &as_in, text, sizeof text);
  const LoopbackServer server(answer_http, text);
  const std::string url = std::string("http://") + name + ":" + server.port_text() + "/small";
  const Outcome outcome =
      curl({"--latency", "200ms", "--target", std::string("host=") + name}, {url});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto got = transfers(outcome);
  ASSERT_EQ(got.size(), 1u) << outcome.out;
  EXPECT_GE(got[0].total, 0.4) << "a delayed connect, send and receive";
  EXPECT_EQ(got[0].size, kSmallBody.size());
}

// ---- openssl s_client --------------------------------------------------------------------

// A throwaway self-signed certificate for good.test and `openssl s_server -www` with it
// on a loopback port of its choosing. s_client asks for a page over each connection.
class Openssl : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("openssl");
    char dir[] = "/tmp/qx_real_tls_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const Outcome made = run(
        words("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
              "-subj /CN=good.test -keyout " +
              dir_ + "/key.pem -out " + dir_ + "/cert.pem"));
    ASSERT_EQ(made.status, 0) << made.err;
    server_.emplace(words("openssl s_server -www -accept 127.0.0.1:0 -cert " + dir_ +
                          "/cert.pem -key " + dir_ + "/key.pem"),
                    std::map<std::string, std::string>{}, "");
    const auto accepting = wait_for(*server_, "ACCEPT 127.0.0.1:");
    ASSERT_TRUE(accepting) << server_->finish(1s).err;
    port_ = accepting->substr(accepting->rfind(':') + 1);
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Outcome s_client(const std::vector<std::string>& faults, const std::string& server_name) {
    return run(under(faults, {"openssl", "s_client", "-connect", "127.0.0.1:" + port_,
                              "-servername", server_name, "-quiet"}),
               "GET / HTTP/1.0\r\n\r\n", 30s);
  }

  std::string dir_;
  std::optional<Process> server_;
  std::string port_;
};

// The name comes from the ClientHello s_client sends (it names its server after
// connecting); from then on the matching connection loses every call, which fails with
// EIO, and only that connection.
TEST_F(Openssl, SniTargetFaultsOnlyTheConnectionWhoseNameMatches) {
  const std::vector<std::string> faults = {"--loss", "100%", "--loss-as", "error", "--target",
                                           "sni=good.test"};
  struct Case {
    std::string name;
    bool faulted;
  };
  const Case cases[] = {
      {"good.test", true},
      {"GOOD.Test", true},  // names compare without case
      {"other.test", false},
      {"api.good.test", false},  // no pattern, no subdomains
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = s_client(faults, c.name);
    if (c.faulted) {
      EXPECT_NE(outcome.status, 0);
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(outcome.err.find("errno=5"), npos) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.out.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << outcome.out;
    }
  }
}

// s_client names its server before it connects, so a refused connect is all its error
// report may hold: nothing the library did on the way may show up in it.
TEST_F(Openssl, RefusedConnectIsAllItsErrorReportHolds) {
  const Outcome outcome = s_client({"--conn-error", "refused"}, "good.test");
  EXPECT_NE(outcome.status, 0);
  EXPECT_NE(outcome.err.find("connect:errno=111"), npos) << outcome.err;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(":error:") != npos) {
      EXPECT_NE(line.find(":BIO_connect:"), npos) << line;
    }
  }
}

// ---- python3 -------------------------------------------------------------------------------

// peer.py's server (plain) and client (under faults): what the server received, and the
// client's outcome.
struct Exchange {
  Outcome client;
  std::string received;  // as peer.py escapes it
};

Exchange exchange(const std::vector<std::string>& faults, const std::string& mode,
                  const std::vector<std::string>& messages = {}) {
  Exchange result;
  Process server({kPython, kPeer, "serve", "1"}, {}, "");
  const auto listening = server.line();
  if (!listening || listening->rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the server did not start: " << server.finish(1s).err;
    return result;
  }
  std::vector<std::string> client = {kPython, kPeer, mode, listening->substr(5)};
  client.insert(client.end(), messages.begin(), messages.end());
  result.client = run(under(faults, client), "", 30s);
  const Outcome served = server.finish(15s);
  EXPECT_EQ(served.status, 0) << served.err;
  result.received = line_after(served.out, "got ");
  return result;
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> messages;
  char text[8];
  for (int i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "%02d;", i);
    messages.push_back(text);
  }
  return messages;
}

class Python : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM(kPython); }
};

TEST_F(Python, DuplicatesAndRewritesReachThePeer) {
  struct Case {
    std::string what;
    std::vector<std::string> faults;
    std::vector<std::string> messages;
    std::string received;
  };
  const Case cases[] = {
      // Byte-level duplicates on a stream: only as errors (the network model absorbs them).
      {"duplicate", {"--duplicate", "100%", "--loss-as", "error"}, {"a;", "b;", "c;"}, "a;a;b;b;c;c;"},
      {"duplicate absorbed", {"--duplicate", "100%"}, {"a;", "b;", "c;"}, "a;b;c;"},
      {"replace", {"--replace", "hello=howdy"}, {"hello, server"}, "howdy, server"},
      {"truncate", {"--truncate", "5", "--payload-direction", "up"}, {"hello, server"}, "hello"},
      {"insert", {"--insert", "0:>>"}, {"hello"}, ">>hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Exchange seen = exchange(c.faults, "send", c.messages);
    EXPECT_EQ(seen.client.status, 0) << seen.client.err;
    EXPECT_EQ(seen.received, c.received);
  }
}

// Held data is sent after data written later, so the peer sees some messages overtaken;
// none arrives twice or torn. The last one may still be held when the client closes.
// Byte-level reordering is the error model's; the network model keeps a stream in order.
TEST_F(Python, ReorderedSendsArriveOutOfOrder) {
  const auto messages = numbered(30);
  const Exchange seen =
      exchange({"--reorder", "30%", "--loss-as", "error", "--seed", "1"}, "send", messages);
  ASSERT_EQ(seen.client.status, 0) << seen.client.err;
  std::vector<std::string> order;
  for (size_t at = 0; at + 3 <= seen.received.size(); at += 3)
    order.push_back(seen.received.substr(at, 3));
  EXPECT_EQ(seen.received.size() % 3, 0u) << seen.received;
  EXPECT_GE(order.size(), messages.size() - 1) << seen.received;
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size())
      << "a message arrived twice: " << seen.received;
  for (const std::string& m : order) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  }
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << seen.received;
}

// A stream under the network model keeps its order: a reorder is a stall, not an overtaking.
TEST_F(Python, ReorderOnAStreamStallsInOrder) {
  const auto messages = numbered(10);
  const Exchange seen =
      exchange({"--reorder", "30%", "--reorder-hold", "20ms", "--seed", "1"}, "send", messages);
  ASSERT_EQ(seen.client.status, 0) << seen.client.err;
  std::string in_order;
  for (const std::string& m : messages) in_order += m;
  EXPECT_EQ(seen.received, in_order);
}

// Lost datagrams vanish: sendto reports every one sent, about half arrive (five standard
// deviations of 400 halves), and the same seed loses the same ones.
TEST_F(Python, LostDatagramsVanishWhileSendtoReportsThemSent) {
  const auto arrived = [] {
    Process receiver({kPython, kPeer, "udp-receive"}, {}, "");
    const auto listening = receiver.line();
    if (!listening || listening->rfind("port ", 0) != 0) {
      ADD_FAILURE() << "the receiver did not start: " << receiver.finish(1s).err;
      return -1.0;
    }
    const Outcome sender = run(under({"--loss", "50%", "--seed", "1"},
                                     {kPython, kPeer, "udp-send", listening->substr(5), "400"}));
    EXPECT_EQ(sender.status, 0) << sender.err;
    EXPECT_EQ(line_after(sender.out, "sent "), "400 full 400") << sender.out;
    const Outcome received = receiver.finish(15s);
    EXPECT_EQ(received.status, 0) << received.err;
    return number_after(received.out, "got ").value_or(-1);
  };
  const double first = arrived();
  EXPECT_GE(first, 150);
  EXPECT_LE(first, 250);
  EXPECT_EQ(arrived(), first);
}

// Every call of a non-blocking socket under a delay fails with EAGAIN (Python's
// BlockingIOError) until the delay has passed, and then goes through.
TEST_F(Python, NonBlockingClientSeesEagainDuringADelay) {
  const Exchange seen = exchange({"--latency", "200ms"}, "nonblocking");
  ASSERT_EQ(seen.client.status, 0) << seen.client.err;
  EXPECT_EQ(seen.received, "ping");
  for (const std::string direction : {"send", "recv"}) {
    SCOPED_TRACE(direction);
    const std::string report = line_after(seen.client.out, direction + " ");
    EXPECT_GE(number_after(report, "eagain=").value_or(0), 1) << seen.client.out;
    EXPECT_GE(number_after(report, "ms=").value_or(0), 200) << seen.client.out;
  }
}

// An asyncio client pays each delay once, waiting in epoll rather than trying again and
// again: a round trip is a delayed send and a delayed receive.
TEST_F(Python, AsyncioClientPaysEachDelayOnce) {
  const auto trip = [] {
    const Exchange seen = exchange({"--latency", "50ms"}, "asyncio", {"20"});
    EXPECT_EQ(seen.client.status, 0) << seen.client.err;
    EXPECT_LT(number_after(seen.client.out, "cpu=").value_or(1), 0.2) << seen.client.out;
    return number_after(seen.client.out, "trip_ms=").value_or(0);
  };
  const double ms = measured(trip, 95, 115);
  EXPECT_GE(ms, 95);
  EXPECT_LE(ms, 115);
}

// asyncio's connects are non-blocking: several wait side by side, so five concurrent
// connects under a connect time-out all fail at about the time-out, and under a latency
// all connect in about one.
TEST_F(Python, ConcurrentAsyncioConnectsWaitSideBySide) {
  struct Case {
    std::vector<std::string> faults;
    const char* outcome;
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {{"--connect-timeout", "1s"}, "ETIMEDOUT", 950, 1500},
      {{"--latency", "100ms"}, "ok", 95, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    Process server({kPython, kPeer, "serve", "5"}, {}, "");
    const auto listening = server.line();
    ASSERT_TRUE(listening && listening->rfind("port ", 0) == 0) << server.finish(1s).err;
    const Outcome client =
        run(under(c.faults, {kPython, kPeer, "connects", listening->substr(5), "5"}), "", 30s);
    server.finish(1s);
    EXPECT_EQ(client.status, 0) << client.err;
    std::string all(c.outcome);
    for (int i = 1; i < 5; ++i) all += std::string(" ") + c.outcome;
    EXPECT_NE(client.out.find(all), npos) << client.out;
    const double ms = number_after(client.out, "connects_ms=").value_or(0);
    EXPECT_GE(ms, c.min_ms) << client.out;
    EXPECT_LE(ms, c.max_ms) << client.out;
  }
}

// A connection whose peer says one thing and then waits for the client to close.
void greet_and_wait(int client) {
  const timeval limit{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  send(client, "hello", 5, MSG_NOSIGNAL);
  char buffer[4096];
  while (recv(client, buffer, sizeof buffer, 0) > 0) {
  }
  close(client);
}

// python3 -c SCRIPT ARGS... under `faults`.
Outcome python_script(const std::vector<std::string>& faults, const std::string& script,
                      const std::vector<std::string>& args = {}) {
  std::vector<std::string> program = {kPython, "-c", script};
  program.insert(program.end(), args.begin(), args.end());
  return run(under(faults, program), "", 30s);
}

// Python's signal.alarm around a blocking recv under a long delay: the handler runs when
// the alarm comes (Python's handlers do not ask for SA_RESTART), not after the delay.
TEST_F(Python, AnAlarmEndsADelayedReceive) {
  const LoopbackServer server(greet_and_wait);
  const std::string script = R"(
import signal, socket, sys, time
class Alarm(Exception): pass
def on_alarm(*_): raise Alarm()
signal.signal(signal.SIGALRM, on_alarm)
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
client.settimeout(None)
start = time.monotonic()
signal.alarm(1)
try:
    client.recv(100)
    print("received")
except Alarm:
    print(f"alarm s={time.monotonic() - start:.2f}")
)";
  const Outcome outcome = python_script({"--downlink-latency", "5s"}, script, {server.port_text()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_LT(number_after(outcome.out, "alarm s=").value_or(99), 3) << outcome.out;
}

// subprocess starts its child with vfork: the child's calls, made in the parent's memory
// before it execs, leave the parent's descriptors as they were, so a reset after a byte
// total still fires in the parent.
TEST_F(Python, ResetAfterFiresAfterASubprocess) {
  const LoopbackServer server(greet_and_wait);
  const std::string script = R"(
import socket, subprocess, sys
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
client.sendall(b"x" * 150)
subprocess.run(["true"], check=True)
try:
    for _ in range(20):
        client.sendall(b"x" * 150)
    print("never reset")
except ConnectionResetError:
    print("reset")
)";
  const Outcome outcome = python_script({"--reset-after", "200B"}, script, {server.port_text()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "reset\n");
}

// The "which local address would I use" idiom: a datagram socket's connect only sets its
// peer, so connect faults never reach it.
TEST_F(Python, ADatagramConnectFindsTheLocalAddressUnderConnectFaults) {
  const std::string script = R"(
import socket
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.connect(("127.0.0.1", 9))
print("local", probe.getsockname()[0])
)";
  for (const std::vector<std::string>& faults :
       {std::vector<std::string>{"--loss", "100%"}, {"--connect-timeout", "1ms"}}) {
    SCOPED_TRACE(faults.front());
    const Outcome outcome = python_script(faults, script);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "local 127.0.0.1\n");
  }
}

// A dual-stack server (an IPv6 socket taking IPv4 clients) sees its client as
// ::ffff:127.0.0.1, which an IPv4 address target matches.
TEST_F(Python, ADualStackServersIpv4ClientMatchesAnIpv4Target) {
  const std::string script = R"(
import socket, time
listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
listener.bind(("::ffff:127.0.0.1", 0))
listener.listen(1)
print("port", listener.getsockname()[1], flush=True)
client, peer = listener.accept()
time.sleep(0.1)  # the request is there
start = time.monotonic()
request = client.recv(100)
print(f"peer {peer[0]} got {request.decode()} ms={(time.monotonic() - start) * 1000:.0f}")
)";
  Process server(under({"--downlink-latency", "300ms", "--target", "addr=127.0.0.1"},
                       {kPython, "-c", script}),
                 {}, "");
  const auto listening = wait_for(server, "port ");
  ASSERT_TRUE(listening) << server.finish(1s).err;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(listening->substr(listening->find(' ') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  const Outcome served = server.finish(15s);
  close(fd);
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find("peer ::ffff:127.0.0.1 got ping"), npos) << served.out;
  EXPECT_GE(number_after(served.out, "ms=").value_or(0), 290) << served.out;
}

// ---- getent -----------------------------------------------------------------------------

// ahosts asks getaddrinfo; hosts asks gethostbyname2, as older programs do.
TEST(Getent, NxdomainFailsTheLookup) {
  REQUIRE_PROGRAM("getent");
  for (const char* database : {"ahosts", "hosts"}) {
    SCOPED_TRACE(database);
    const Outcome outcome = run(under({"--nxdomain", "100%"}, {"getent", database, "localhost"}));
    EXPECT_EQ(outcome.status, 2);  // getent's "key not found"
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Getent, DnsDelayHoldsTheAnswerBack) {
  REQUIRE_PROGRAM("getent");
  // The lookup's own time: the command's start-up is no part of it.
  const std::string timed =
      "a=$(date +%s%N); getent ahosts localhost || exit 1; b=$(date +%s%N); "
      "echo \"ms=$(((b - a) / 1000000))\"";
  const Outcome outcome = run(under({"--dns-delay", "300ms"}, {"sh", "-c", timed}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("STREAM localhost"), npos) << outcome.out;
  EXPECT_GE(number_after(outcome.out, "ms=").value_or(0), 300) << outcome.out;
}

// ---- haproxy ------------------------------------------------------------------------------

// haproxy resolves its servers' names when it reads its configuration: with getaddrinfo
// and, when that fails, gethostbyname; with `nogetaddrinfo`, gethostbyname only. Either
// way a name that does not resolve fails the check (-c binds nothing).
TEST(Haproxy, NxdomainFailsTheServersLookupWhicheverFunctionItUses) {
  REQUIRE_PROGRAM(kHaproxy);
  const std::string config =
      (std::filesystem::temp_directory_path() / ("qx_haproxy_" + std::to_string(getpid()) + ".cfg"))
          .string();
  for (const std::string global : {"", "  nogetaddrinfo\n"}) {
    SCOPED_TRACE(global.empty() ? "getaddrinfo, then gethostbyname" : "gethostbyname");
    std::ofstream(config) << "global\n" << global
                          << "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 1s\n"
                             "  timeout server 1s\nlisten relay\n  bind 127.0.0.1:"
                          << free_port() << "\n  server s1 localhost:9\n";
    const std::vector<std::string> check = {kHaproxy, "-c", "-f", config};
    const Outcome plain = run(check);
    EXPECT_EQ(plain.status, 0) << plain.err;
    const Outcome faulted = run(under({"--nxdomain", "100%"}, check));
    EXPECT_NE(faulted.status, 0);
    EXPECT_NE(faulted.err.find("could not resolve address 'localhost'"), npos) << faulted.err;
  }
  std::filesystem::remove(config);
}

// ---- socat --------------------------------------------------------------------------------

// A relay reads each byte on one connection and writes it on another: with a bucket for
// each direction, 1 MB through socat at 1 Mbit/s takes 8 s (one bucket for both took 16).
// socat sleeps its receive and its send one after the other in one thread, so the
// uplink must bank what it earns during a receive's sleep (an 8 KiB block is 65 ms at
// 1 Mbit/s): a 100 ms burst. With the default 20 ms one it takes 11 s, until blocking
// sends are taken into the send buffer and sent at the rate later.
TEST(Socat, RelayMovesDataAtTheRateBothWays) {
  REQUIRE_PROGRAM("socat");
  Process sink({kPython, kPeer, "sink"}, {}, "");
  const auto listening = sink.line();
  ASSERT_TRUE(listening && listening->rfind("port ", 0) == 0) << sink.finish(1s).err;
  const std::string relay_port = free_port();
  Process relay(under({"--rate", "1mbit", "--rate-burst", "100ms"},
                      {"socat", "-u", "TCP-LISTEN:" + relay_port + ",bind=127.0.0.1,reuseaddr",
                       "TCP:127.0.0.1:" + listening->substr(5)}),
                {}, "");
  const Outcome source = run({kPython, kPeer, "source", relay_port, "1000000"}, "", 30s);
  ASSERT_EQ(source.status, 0) << source.err;
  const Outcome sunk = sink.finish(30s);
  EXPECT_NE(sunk.out.find("got 1000000 "), npos) << sunk.out << sunk.err;
  EXPECT_NEAR(number_after(sunk.out, "seconds=").value_or(0), 8.0, 0.4) << sunk.out;
  stop(relay);
}

// ---- redis --------------------------------------------------------------------------------

// redis-server, plain, on a free loopback port, saving nothing.
class Redis : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("redis-server");
    REQUIRE_PROGRAM("redis-benchmark");
    port_ = free_port();
    server_.emplace(std::vector<std::string>{"redis-server", "--port", port_, "--bind", "127.0.0.1",
                                             "--save", "", "--appendonly", "no", "--logfile", ""},
                    std::map<std::string, std::string>{}, "");
    ASSERT_TRUE(wait_for(*server_, "Ready to accept connections")) << server_->finish(1s).out;
  }

  // Requests per second of each test redis-benchmark ran, from its CSV.
  static std::map<std::string, double> rates(const Outcome& outcome) {
    std::map<std::string, double> found;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
      char test[32];
      double rps = 0;
      if (std::sscanf(line.c_str(), "\"%31[^\"]\",\"%lf\"", test, &rps) == 2) found[test] = rps;
    }
    return found;
  }

  std::string port_;
  std::optional<Process> server_;
};

// One client sending pipelines of 20 commands: with 5 ms per round trip at least, it can
// manage 20 / 5 ms = 4000 requests per second and no more. It gets less: its send and
// its receive each wait their delay, so a round trip takes some 10 ms. The floor asks
// only that none takes 100 ms.
TEST_F(Redis, LatencyCapsBenchmarkThroughputWithoutErrors) {
  const auto benchmark =
      words("redis-benchmark -h 127.0.0.1 -p " + port_ + " -n 2000 -c 1 -P 20 -t set,get --csv");
  constexpr double kCap = 20 / 0.005;
  const Outcome plain = run(benchmark);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Outcome faulted = run(under({"--latency", "5ms", "--target", "port=" + port_}, benchmark));
  ASSERT_EQ(faulted.status, 0) << faulted.err;
  EXPECT_EQ(faulted.out.find("rror"), npos) << faulted.out;
  EXPECT_EQ(faulted.err.find("rror"), npos) << faulted.err;
  const auto before = rates(plain);
  const auto after = rates(faulted);
  for (const std::string test : {"SET", "GET"}) {
    SCOPED_TRACE(test);
    ASSERT_TRUE(before.count(test) && after.count(test)) << plain.out << faulted.out;
    EXPECT_GT(before.at(test), kCap) << "plain, the machine is faster than the cap";
    EXPECT_LE(after.at(test), kCap);
    EXPECT_GE(after.at(test), kCap / 20);
  }
}

// The server under a delay of 5 ms, one unfaulted client asking one GET at a time: every
// request waits for the server's receive and its reply, 10 ms, about 100 a second. The
// server waits in epoll meanwhile: it spends hardly more CPU on the requests than
// without faults.
TEST_F(Redis, ServerUnderLatencyAnswersAHundredRequestsASecondWithoutSpinning) {
  const std::string faulted_port = free_port();
  Process faulted(under({"--latency", "5ms"},
                        {"redis-server", "--port", faulted_port, "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--logfile", ""}),
                  {}, "");
  ASSERT_TRUE(wait_for(faulted, "Ready to accept connections")) << faulted.finish(1s).out;
  // The server's own CPU seconds, as INFO reports them.
  const auto cpu_of = [](const std::string& port) {
    const Outcome info = run(words("redis-cli -h 127.0.0.1 -p " + port + " info cpu"));
    return number_after(info.out, "used_cpu_sys:").value_or(-100) +
           number_after(info.out, "used_cpu_user:").value_or(-100);
  };
  const auto benchmark = [](const std::string& port) {
    return words("redis-benchmark -h 127.0.0.1 -p " + port + " -n 500 -c 1 -t get --csv");
  };
  const double plain_before = cpu_of(port_);
  const Outcome plain = run(benchmark(port_));
  const double plain_cpu = cpu_of(port_) - plain_before;
  ASSERT_EQ(plain.status, 0) << plain.err;

  double faulted_cpu = 0;
  const auto faulted_rate = [&] {
    const double before = cpu_of(faulted_port);
    const Outcome outcome = run(benchmark(faulted_port));
    faulted_cpu = cpu_of(faulted_port) - before;
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto got = rates(outcome);
    return got.count("GET") != 0 ? got.at("GET") : 0.0;
  };
  const double rate = measured(faulted_rate, 80, 110);
  EXPECT_GE(rate, 80);
  EXPECT_LE(rate, 110);
  // A server that spun would burn most of the run's 5 s; a loaded machine's wake-ups add
  // tenths.
  EXPECT_LE(faulted_cpu, plain_cpu + 0.5) << "plain " << plain_cpu << " s";
  stop(faulted);
}

// ---- nginx --------------------------------------------------------------------------------

// nginx as it comes (a master and its worker, edge-triggered epoll, writev for headers and
// sendfile for files) under `quarvelix run`, serving a small file and a 5 MB one from a
// directory of its own on a free loopback port.
class Nginx : public testing::Test {
 protected:
  static constexpr size_t kFile = 5'000'000;
  static constexpr size_t kPage = 250'000;  // 2 Mbit

  void SetUp() override {
    REQUIRE_PROGRAM(kNginx);
    REQUIRE_PROGRAM("curl");
    char dir[] = "/tmp/qx_real_nginx_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::create_directory(dir_ + "/root");
    std::ofstream(dir_ + "/root/small") << kSmallBody;
    std::ofstream(dir_ + "/root/big") << std::string(kFile, 'n');
    std::ofstream(dir_ + "/root/page") << std::string(kPage, 'p');
    // Workers may run as another user: the files must be theirs to read.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    std::filesystem::permissions(dir_ + "/root", std::filesystem::perms::all);
    port_ = free_port();
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
        << "events {}\nhttp {\n  access_log off;\n  sendfile on;\n"
        << "  client_body_temp_path " << dir_ << ";\n  proxy_temp_path " << dir_ << ";\n"
        << "  fastcgi_temp_path " << dir_ << ";\n  uwsgi_temp_path " << dir_ << ";\n"
        << "  scgi_temp_path " << dir_ << ";\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_ << "/root; }\n}\n";
  }
  void TearDown() override {
    stop_server();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void stop_server() {
    if (server_) stop(*server_);
    server_.reset();
  }

  // nginx under `faults`, accepting connections.
  void start(const std::vector<std::string>& faults) {
    server_.emplace(under(faults, {kNginx, "-e", dir_ + "/error.log", "-p", dir_, "-c",
                                   dir_ + "/nginx.conf"}),
                    std::map<std::string, std::string>{}, "");
    const auto deadline = Process::Clock::now() + 10s;
    while (Process::Clock::now() < deadline) {
      const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(probe);
      if (up) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "nginx did not start: " << server_->finish(1s).err;
  }

  // curl's own times (request to last byte, in seconds) for `paths` in turn on one
  // connection.
  std::vector<double> fetch(const std::vector<std::string>& paths, const std::string& max_time) {
    std::vector<std::string> program = {"curl", "-sS", "--max-time", max_time, "-w",
                                        "%{time_pretransfer} %{time_total} %{size_download}\\n"};
    for (const std::string& path : paths) {
      program.insert(program.end(), {"-o", "/dev/null", "http://127.0.0.1:" + port_ + path});
    }
    const Outcome outcome = run(program, "", 60s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::vector<double> times;
    std::istringstream lines(outcome.out);
    for (double pre, total, size; lines >> pre >> total >> size;) times.push_back(total - pre);
    EXPECT_EQ(times.size(), paths.size()) << outcome.out;
    return times;
  }

  std::string dir_;
  std::string port_;
  std::optional<Process> server_;
};

// Each request on the faulted server waits for the server's receive of the request and
// for each of its sends (headers with writev, the file with sendfile): between two and
// four delays.
TEST_F(Nginx, LatencyDelaysEveryRequestByTwoToFourDelays) {
  const std::vector<std::string> twenty(20, "/small");
  start({});
  const std::vector<double> plain = fetch(twenty, "10");
  stop_server();
  start({"--latency", "50ms"});
  const std::vector<double> faulted = fetch(twenty, "20");
  ASSERT_EQ(plain.size(), faulted.size());
  for (size_t i = 0; i < faulted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(faulted[i] - plain[i], 0.100);
    EXPECT_LE(faulted[i] - plain[i], 0.200);
  }
}

// nginx reads with edge-triggered epoll: a receive answered with EAGAIN must be given its
// event again when the delay is over, or the request is never read.
TEST_F(Nginx, ADownlinkDelayHangsNoRequest) {
  start({"--downlink-latency", "1ms"});
  for (const double seconds : fetch(std::vector<std::string>(10, "/small"), "5")) {
    EXPECT_LT(seconds, 1.0);
  }
}

// Two 5 MB files on one connection at 8 Mbit/s; the first may spend the bucket's burst,
// the second takes 40 Mbit / 8 Mbit/s. The file goes out with sendfile.
TEST_F(Nginx, RateHoldsSendfileDownloadsToTheLimit) {
  start({"--rate", "8mbit"});
  const auto second = [&] {
    const std::vector<double> times = fetch({"/big", "/big"}, "30");
    return times.size() == 2 ? times[1] : 0.0;
  };
  const double seconds = measured(second, 4.75, 5.25);
  EXPECT_NEAR(seconds, 5.0, 0.25);
}

// After three idle seconds a 250 kB page at 1 Mbit/s takes its two seconds: the default
// burst lets only 20 ms' worth through at once, so the rate reads as the link's speed.
// With a two-second burst, as it once was, the idle time paid for nearly all of it.
TEST_F(Nginx, RateAfterAnIdleTimeIsTheLinksSpeed) {
  struct Case {
    std::vector<std::string> faults;
    double low, high;
  };
  const Case cases[] = {{{"--rate", "1mbit"}, 1.9, 2.1},
                        {{"--rate", "1mbit", "--rate-burst", "2s"}, 0.0, 0.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.back());
    start(c.faults);
    std::this_thread::sleep_for(3s);
    const std::vector<double> times = fetch({"/page"}, "10");
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], c.low);
    EXPECT_LE(times[0], c.high);
    stop_server();
  }
}

// ---- Node.js ------------------------------------------------------------------------------

class Node : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("node");
    REQUIRE_PROGRAM("curl");
  }
};

// A Node.js http server writes its responses with writev: the second of two 500 kB
// responses on one connection takes 4 Mbit / 1 Mbit/s.
TEST_F(Node, ServerRateHoldsItsResponsesToTheLimit) {
  Process server(under({"--rate", "1mbit"}, {"node", kNodePeer, "serve", "500000"}), {}, "");
  const auto listening = wait_for(server, "port ");
  ASSERT_TRUE(listening) << server.finish(1s).err;
  const std::string url = "http://127.0.0.1:" + listening->substr(5) + "/";
  const auto second = [&] {
    const Outcome outcome = run({"curl", "-sS", "--max-time", "20", "-w",
                                 "%{time_pretransfer} %{time_total} %{size_download}\\n", "-o",
                                 "/dev/null", url, "-o", "/dev/null", url});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream lines(outcome.out);
    std::vector<double> times;
    for (double pre, total, size; lines >> pre >> total >> size;) times.push_back(total - pre);
    return times.size() == 2 ? times[1] : 0.0;
  };
  const double seconds = measured(second, 3.8, 4.2);
  EXPECT_NEAR(seconds, 4.0, 0.2);
  stop(server);
}

// A Node.js client's round trip on an open connection: its write and its read each wait
// the delay.
TEST_F(Node, ClientGetsTheDelayOnItsData) {
  Process server({kPython, kPeer, "serve", "1"}, {}, "");
  const auto listening = server.line();
  ASSERT_TRUE(listening && listening->rfind("port ", 0) == 0) << server.finish(1s).err;
  const Outcome client =
      run(under({"--latency", "50ms"}, {"node", kNodePeer, "ping", listening->substr(5)}));
  ASSERT_EQ(client.status, 0) << client.err;
  const double ms = number_after(client.out, "ms=").value_or(0);
  EXPECT_GE(ms, 100) << client.out;
  EXPECT_LT(ms, 200) << client.out;
}

// ---- iperf3 -------------------------------------------------------------------------------

// The client sends for 5 s after 2 s left out of the figures (the bucket may start with
// up to two seconds' worth of tokens). Its JSON report holds what the server received
// and what the client sent; both must be the limit.
TEST(Iperf3, RateHoldsTheTransferToFiftyMegabits) {
  REQUIRE_PROGRAM("iperf3");
  constexpr double kRate = 50e6;
  double received = 0, sent = 0;
  // The figure farther from the limit.
  const auto worst = [&] {
    const std::string port = free_port();
    Process server(words("iperf3 -s -1 --forceflush -B 127.0.0.1 -p " + port), {}, "");
    if (!wait_for(server, "Server listening")) {
      ADD_FAILURE() << "iperf3 -s did not start: " << server.finish(1s).err;
      return 0.0;
    }
    const Outcome client =
        run(under({"--rate", "50mbit"}, words("iperf3 -c 127.0.0.1 -t 5 -O 2 --json -p " + port)),
            "", 40s);
    EXPECT_EQ(client.status, 0) << client.out << client.err;
    const auto report = nlohmann::json::parse(client.out, nullptr, false);
    if (report.is_discarded() || !report.contains("end")) {
      ADD_FAILURE() << "no report: " << client.out;
      return 0.0;
    }
    received = report["end"]["sum_received"]["bits_per_second"].get<double>();
    sent = report["end"]["sum_sent"]["bits_per_second"].get<double>();
    return std::abs(received - kRate) > std::abs(sent - kRate) ? received : sent;
  };
  measured(worst, kRate * 0.98, kRate * 1.02);
  EXPECT_NEAR(received, kRate, kRate * 0.02);
  EXPECT_NEAR(sent, kRate, kRate * 0.02);
}

}  // namespace
