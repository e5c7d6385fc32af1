// What the library costs a program's stream calls, as ratios to the same loop without
// it, measured side by side: each scenario runs in a fresh process per variant, the
// variants alternate, and the median of several rounds is reported.
//   stream_bench [rounds [scenario...]]  the table
//   stream_bench worker <scenario>  one measurement (run by the table)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"

extern char** environ;

namespace {

using quarvelix::control::Region;
using quarvelix::control::RuleSet;

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// ---- Workers: each prints one figure, nanoseconds per operation ----

// A worker's figure is the best of a few stretches of calls: on a loaded machine the
// slowest stretches measure the machine, not the calls.
constexpr int kStretches = 5;

template <typename Stretch>
double best_of(Stretch stretch) {
  double best = stretch();
  for (int i = 1; i < kStretches; ++i) best = std::min(best, stretch());
  return best;
}

double devnull_writes() {
  const int fd = open("/dev/null", O_WRONLY);
  char buf[64] = {};
  constexpr int kCalls = 40'000;
  for (int i = 0; i < kCalls / 4; ++i) write(fd, buf, sizeof buf);
  return best_of([&] {
    const double start = now_ns();
    for (int i = 0; i < kCalls; ++i) write(fd, buf, sizeof buf);
    return (now_ns() - start) / kCalls;
  });
}

// A connected loopback pair: the server end is accepted in this process.
std::pair<int, int> tcp_pair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, server};
}

bool read_full(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// 64-byte messages echoed by a thread: nanoseconds per round trip.
double ping_pong() {
  const auto [client, server] = tcp_pair();
  constexpr int kWarm = 2'000;
  constexpr int kRounds = 20'000;
  std::thread echo([server = server] {
    char buf[64];
    while (read_full(server, buf, sizeof buf)) send(server, buf, sizeof buf, 0);
  });
  char buf[64] = {};
  const auto round_trips = [&](int count) {
    for (int i = 0; i < count; ++i) {
      send(client, buf, sizeof buf, 0);
      read_full(client, buf, sizeof buf);
    }
  };
  round_trips(kWarm);
  const double per_round = best_of([&] {
    const double start = now_ns();
    round_trips(kRounds / kStretches);
    return (now_ns() - start) / (kRounds / kStretches);
  });
  shutdown(client, SHUT_WR);
  echo.join();
  close(client);
  close(server);
  return per_round;
}

// 64 KiB sends drained by a thread: nanoseconds per MiB (lower is faster).
double bulk() {
  const auto [client, server] = tcp_pair();
  constexpr size_t kChunk = 64 * 1024;
  constexpr int kWarm = 200;
  constexpr int kChunks = 4'000;
  std::thread drain([server = server] {
    std::vector<char> buf(kChunk);
    while (recv(server, buf.data(), buf.size(), 0) > 0) {
    }
  });
  std::vector<char> buf(kChunk, 'b');
  const auto chunks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      size_t sent = 0;
      while (sent < kChunk) {
        const ssize_t n = send(client, buf.data() + sent, kChunk - sent, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  };
  chunks(kWarm);
  constexpr int kPerStretch = kChunks / kStretches;
  const double per_mib = best_of([&] {
    const double start = now_ns();
    chunks(kPerStretch);
    return (now_ns() - start) / (kPerStretch / 16.0);
  });
  shutdown(client, SHUT_WR);
  drain.join();
  close(client);
  close(server);
  return per_mib;
}

// 64 KiB sends for five seconds, as the receiving thread counts them: bits per second.
double rate() {
  const auto [client, server] = tcp_pair();
  constexpr size_t kChunk = 64 * 1024;
  constexpr double kSeconds = 5;
  double first = 0;
  double last = 0;
  uint64_t received = 0;  // after the first read
  std::thread drain([&, server = server] {
    std::vector<char> buf(kChunk);
    ssize_t n;
    bool started = false;
    while ((n = read(server, buf.data(), buf.size())) > 0) {
      last = now_ns();
      if (!started) {
        first = last;
        started = true;
      } else {
        received += static_cast<uint64_t>(n);
      }
    }
  });
  std::vector<char> buf(kChunk, 'r');
  const double start = now_ns();
  while (now_ns() - start < kSeconds * 1e9) send(client, buf.data(), buf.size(), 0);
  shutdown(client, SHUT_WR);
  drain.join();
  close(client);
  close(server);
  // From the first arrival on: the bucket's starting state is not timed.
  return static_cast<double>(received) * 8 / ((last - first) / 1e9);
}

int worker(const std::string& scenario) {
  double figure = -1;
  if (scenario == "devnull") figure = devnull_writes();
  if (scenario == "pingpong") figure = ping_pong();
  if (scenario == "bulk") figure = bulk();
  if (scenario == "rate") figure = rate();
  if (figure < 0) return 2;
  std::printf("%.1f\n", figure);
  return 0;
}

// ---- The table ----

struct Variant {
  const char* name;
  bool preload;
  const char* region;  // the region's name in the environment, or null
};

// One run of a worker; its figure, or a negative value when it failed.
double run_worker(const char* self, const std::string& scenario, const Variant& v) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "QUARVELIX_", 10) != 0) {
      env_text.emplace_back(*e);
    }
  }
  if (v.preload) env_text.push_back(std::string("LD_PRELOAD=") + QX_LIBRARY_PATH);
  if (v.region != nullptr) env_text.push_back(std::string("QUARVELIX_CONFIG_SHM=") + v.region);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg0 = self;
  std::string arg1 = "worker";
  std::string arg2 = scenario;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(text.c_str());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Address rules that match every IPv4 and every IPv6 peer: a scope that leaves files,
// pipes and terminals alone.
RuleSet every_ip_peer() {
  RuleSet rules{};
  for (int i = 0; i < 2; ++i) {
    rules[i].enabled = 1;
    rules[i].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
    rules[i].family = i == 0 ? QUARVELIX_FAMILY_IPV4 : QUARVELIX_FAMILY_IPV6;
  }
  return rules;
}

int table(const char* self, int rounds, const std::vector<std::string>& only) {
  const std::string pid = std::to_string(getpid());
  const std::string empty_name = "/qx_bench_empty_" + pid;
  const std::string plain_name = "/qx_bench_plain_" + pid;
  const std::string rules_name = "/qx_bench_rules_" + pid;
  auto empty = Region::create(empty_name);
  auto plain = Region::create(plain_name);
  auto ruled = Region::create(rules_name);
  if (!empty || !plain || !ruled) {
    std::fprintf(stderr, "stream_bench: cannot create the regions in /dev/shm\n");
    return 1;
  }
  // Configured with no fault: the record is there, every fault field is zero.
  QuarvelixConfig record = quarvelix::control::empty_config();
  plain->write_all_threads(record);
  record.target_rule_count = 2;
  const RuleSet rules = every_ip_peer();
  ruled->write_all_threads(record, &rules);

  const std::string missing = "/qx_bench_missing_" + pid;
  const Variant variants[] = {
      {"native", false, nullptr},
      {"preloaded, no region (attach retried)", true, missing.c_str()},
      {"region, no record for the call", true, empty_name.c_str()},
      {"configured, no fault, no rules", true, plain_name.c_str()},
      {"configured, no fault, 2 address rules", true, rules_name.c_str()},
  };
  constexpr size_t kVariants = std::size(variants);
  struct Scenario {
    const char* name;
    const char* unit;
  };
  const Scenario scenarios[] = {
      {"devnull", "write(64 B) to /dev/null, ns/call"},
      {"pingpong", "64 B loopback ping-pong, ns/round trip"},
      {"bulk", "64 KiB loopback bulk send, ns/MiB"},
  };
  const auto wanted = [&only](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  for (const Scenario& s : scenarios) {
    if (!wanted(s.name)) continue;
    std::vector<std::vector<double>> figures(kVariants);
    for (int r = 0; r < rounds; ++r) {
      for (size_t v = 0; v < kVariants; ++v) figures[v].push_back(run_worker(self, s.name, variants[v]));
    }
    std::printf("\n%s (median of %d rounds)\n", s.unit, rounds);
    const double native = median(figures[0]);
    for (size_t v = 0; v < kVariants; ++v) {
      const double m = median(figures[v]);
      // For bulk the ratio is throughput relative to native: native time / time.
      const double ratio = std::string(s.name) == "bulk" ? native / m : m / native;
      std::printf("  %-42s %12.1f   %s %.3fx\n", variants[v].name, m,
                  std::string(s.name) == "bulk" ? "throughput" : "cost", ratio);
    }
  }
  Region::unlink(empty_name);
  Region::unlink(plain_name);
  Region::unlink(rules_name);

  if (!wanted("rate")) return 0;
  std::printf("\nbandwidth limit, one loopback sender for 5 s (achieved / configured)\n");
  for (const uint64_t bps : {8'000'000ull, 80'000'000ull}) {
    const std::string name = "/qx_bench_rate_" + pid;
    auto region = Region::create(name);
    if (!region) return 1;
    // The sender's direction only: the receiving end is in this process too.
    QuarvelixConfig limited = quarvelix::control::empty_config();
    limited.uplink_bandwidth_bps = bps;
    region->write_all_threads(limited);
    const Variant v{"limited", true, name.c_str()};
    std::vector<double> achieved;
    for (int r = 0; r < std::min(rounds, 3); ++r) achieved.push_back(run_worker(self, "rate", v));
    Region::unlink(name);
    const double m = median(achieved);
    std::printf("  %4llu Mbit/s   %12.0f bit/s   %.4f\n",
                static_cast<unsigned long long>(bps / 1'000'000), m, m / static_cast<double>(bps));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "worker") return worker(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // Further arguments pick scenarios: devnull, pingpong, bulk, rate.
  return table(argv[0], rounds, std::vector<std::string>(argv + std::min(argc, 2), argv + argc));
}
