// Real programs under `quarvelix run`: curl, openssl s_client, python3, getent,
// redis-benchmark and iperf3, each against a server this test starts on loopback. Only
// the faulted program runs under the command; the servers run plain. Timings come from
// the programs' own reports where they make one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Timings on a machine shared with others are noisy: a figure outside [low, high] is
// measured once more, and the second one counts.
double measured(const std::function<double()>& measure, double low, double high) {
  const double first = measure();
  if (first >= low && first <= high) return first;
  std::fprintf(stderr, "measured %g outside [%g, %g]; once more\n", first, low, high);
  return measure();
}

// ---- curl -----------------------------------------------------------------------------------

constexpr size_t kBigBody = 2'000'000;  // 16 Mbit: 2 s at 8 Mbit/s
const std::string kSmallBody = "hello from the test\n";

// Answers GET /big with kBigBody bytes and any other path with kSmallBody, then closes.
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
  const std::string body = big ? std::string(kBigBody, 'q') : kSmallBody;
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

  // curl for `urls` in turn, under `faults` or, without any, plain.
  static Outcome curl(const std::vector<std::string>& faults,
                      const std::vector<std::string>& urls) {
    std::vector<std::string> program = {
        "curl", "-sS", "--max-time",
        "20",   "-w",  "%{time_pretransfer} %{time_total} %{size_download}\\n"};
    for (const std::string& url : urls) program.insert(program.end(), {"-o", "/dev/null", url});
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

// From the request to the last byte of the answer, by curl's own clock.
TEST_F(Curl, RateMakesATwoMegabyteDownloadTakeTwoSeconds) {
  const double seconds = measured(
      [&] {
        const Outcome outcome = curl({"--rate", "8mbit"}, {server_.url("/big")});
        const auto got = transfers(outcome);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        if (got.size() != 1 || got[0].size != kBigBody) {
          ADD_FAILURE() << "no whole download: " << outcome.out << outcome.err;
          return 0.0;
        }
        return got[0].total - got[0].pretransfer;
      },
      1.9, 2.1);
  EXPECT_NEAR(seconds, 2.0, 0.1);
}

TEST_F(Curl, FullLossFailsWithCurlsOwnError) {
  const auto start = Process::Clock::now();
  const Outcome outcome = curl({"--loss", "100%"}, {server_.url("/")});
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
  const std::vector<std::string> faults = {"--loss", "100%", "--target", "sni=good.test"};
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
      {"duplicate", {"--duplicate", "100%"}, {"a;", "b;", "c;"}, "a;a;b;b;c;c;"},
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
TEST_F(Python, ReorderedSendsArriveOutOfOrder) {
  const auto messages = numbered(30);
  const Exchange seen = exchange({"--reorder", "30%", "--seed", "1"}, "send", messages);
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

// ---- getent -----------------------------------------------------------------------------

TEST(Getent, NxdomainFailsTheLookup) {
  REQUIRE_PROGRAM("getent");
  const Outcome outcome = run(under({"--nxdomain", "100%"}, {"getent", "ahosts", "localhost"}));
  EXPECT_EQ(outcome.status, 2);  // getent's "key not found"
  EXPECT_EQ(outcome.out, "");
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
// manage 20 / 5 ms = 4000 requests per second and no more. It gets less: each of its
// non-blocking calls waits its delay out as EAGAIN and then sleeps it, so a round trip
// takes some 20 ms. The floor asks only that none takes 100 ms.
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
