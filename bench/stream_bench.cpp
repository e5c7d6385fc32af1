// What the library costs the programs it is preloaded into and how closely it does what
// it is told, measured side by side in one run. Every figure comes from a worker process
// (this program again) run natively or preloaded under a variant's region; variants
// alternate, and each figure is the median of several rounds.
//   stream_bench [--rounds N] [--out DIR] [section...]   sections: overhead, scaling,
//                                                        instructions, memory, startup,
//                                                        exec, delay, rate, shapers
//   stream_bench worker <what> [argument]               one measurement
// With --out, DIR receives report.md and the data files benchmarks.gp plots.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

// ---- Workers -----------------------------------------------------------------------

// A worker's per-call figure is the best of a few stretches of calls: on a loaded
// machine the slowest stretches measure the machine, not the calls.
constexpr int kStretches = 5;

template <typename Stretch>
double best_of(Stretch stretch) {
  double best = stretch();
  for (int i = 1; i < kStretches; ++i) best = std::min(best, stretch());
  return best;
}

double cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Set by the worker: run exactly this many steps, untimed (for counting instructions).
int FIXED_STEPS = 0;
// CPU nanoseconds of the process per step, in the stretch the wall figure came from.
double CPU_PER_STEP = -1;

// Nanoseconds per step: `steps` of them after a warm-up, the best stretch.
template <typename Step>
double per_step(int warm, int steps, Step step) {
  if (FIXED_STEPS > 0) {
    for (int i = 0; i < FIXED_STEPS; ++i) step();
    return 0;
  }
  for (int i = 0; i < warm; ++i) step();
  const int per_stretch = std::max(1, steps / kStretches);
  double best_cpu = -1;
  const double best = best_of([&] {
    const double start = now_ns();
    const double start_cpu = cpu_ns();
    for (int i = 0; i < per_stretch; ++i) step();
    const double cpu = (cpu_ns() - start_cpu) / per_stretch;
    if (best_cpu < 0 || cpu < best_cpu) best_cpu = cpu;
    return (now_ns() - start) / per_stretch;
  });
  CPU_PER_STEP = best_cpu;
  return best;
}

sockaddr_in loopback_listener(int& fd, int backlog) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(fd, backlog);
  return addr;
}

// A connected loopback pair: the server end is accepted in this process.
std::pair<int, int> tcp_pair() {
  int listener = -1;
  const sockaddr_in addr = loopback_listener(listener, 1);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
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

// A loopback connection whose server end a thread serves until the client end shuts
// down; both ends are closed when it goes.
class Served {
 public:
  template <typename Serve>
  explicit Served(Serve serve) {
    std::tie(client_, server_) = tcp_pair();
    thread_ = std::thread(serve, server_);
  }
  ~Served() {
    shutdown(client_, SHUT_WR);
    thread_.join();
    close(client_);
    close(server_);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int client() const { return client_; }

 private:
  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
};

void echo(int server) {
  char buf[64];
  while (read_full(server, buf, sizeof buf)) send(server, buf, sizeof buf, 0);
}

double devnull_writes() {
  const int fd = open("/dev/null", O_WRONLY);
  char buf[64] = {};
  return per_step(10'000, 40'000, [&] { write(fd, buf, sizeof buf); });
}

// The same 64 bytes as two buffers of a vector.
double devnull_writevs() {
  const int fd = open("/dev/null", O_WRONLY);
  char head[32] = {}, tail[32] = {};
  iovec parts[2] = {{head, sizeof head}, {tail, sizeof tail}};
  return per_step(10'000, 40'000, [&] { writev(fd, parts, 2); });
}

// epoll_wait that finds one level-triggered descriptor ready (a pipe with a byte in it).
double epoll_ready() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0 || write(pipe_fds[1], "x", 1) != 1) return -1;
  const int ep = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, pipe_fds[0], &event);
  epoll_event out[4];
  return per_step(10'000, 40'000, [&] { epoll_wait(ep, out, 4, 0); });
}

// 64-byte messages echoed by a thread: nanoseconds per round trip.
double ping_pong() {
  const Served server(echo);
  char buf[64] = {};
  return per_step(2'000, 20'000, [&] {
    send(server.client(), buf, sizeof buf, 0);
    read_full(server.client(), buf, sizeof buf);
  });
}

// 64 KiB sends drained by a thread: nanoseconds per MiB.
double bulk() {
  constexpr size_t kChunk = 64 * 1024;
  const Served drain([](int server) {
    std::vector<char> buf(kChunk);
    while (recv(server, buf.data(), buf.size(), 0) > 0) {
    }
  });
  std::vector<char> buf(kChunk, 'b');
  const double per_chunk = per_step(200, 4'000, [&] {
    size_t sent = 0;
    while (sent < kChunk) {
      const ssize_t n = send(drain.client(), buf.data() + sent, kChunk - sent, 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  return per_chunk * 16;
}

// socket, connect and close against a listener a thread drains: nanoseconds per cycle.
double connect_cycles() {
  int listener = -1;
  const sockaddr_in addr = loopback_listener(listener, 512);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) close(fd);
    }
  });
  const double figure = per_step(500, 5'000, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    close(fd);
  });
  stop = true;
  const int wake = socket(AF_INET, SOCK_STREAM, 0);
  connect(wake, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  close(wake);
  acceptor.join();
  close(listener);
  return figure;
}

// 64-byte datagrams to a loopback socket nobody reads (the kernel drops what does not fit).
double datagram_sends() {
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  char buf[64] = {};
  return per_step(2'000, 20'000, [&] {
    sendto(sender, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  });
}

// A 4 KiB write and its read back, at the start of a file.
double file_writes_and_reads() {
  char path[] = "/tmp/qx_bench_file_XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  char buf[4096] = {};
  return per_step(1'000, 10'000, [&] {
    lseek(fd, 0, SEEK_SET);
    write(fd, buf, sizeof buf);
    lseek(fd, 0, SEEK_SET);
    read(fd, buf, sizeof buf);
  });
}

double lookups() {
  return per_step(200, 2'000, [] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) == 0) freeaddrinfo(res);
  });
}

// `threads` threads each ping-pong on their own connection for a second: round trips
// per second in all.
double scaling(int threads) {
  std::atomic<uint64_t> trips{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      const Served server(echo);
      char buf[64] = {};
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        send(server.client(), buf, sizeof buf, 0);
        read_full(server.client(), buf, sizeof buf);
        ++mine;
      }
      trips += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (std::thread& w : workers) w.join();
  return static_cast<double>(trips.load()) / 1.5;
}

// Resident kilobytes after some calls of every kind.
double resident_kb() {
  ping_pong();
  lookups();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return -1;
}

// One sender for five seconds in pieces of 20 ms at the rate, as the receiving thread
// counts them: bits per second from its first arrival on (the bucket's starting state
// is not timed).
double rate(double bits_per_second) {
  const auto [client, server] = tcp_pair();
  const size_t chunk = std::clamp<size_t>(static_cast<size_t>(bits_per_second / 8 / 50), 64, 1 << 20);
  constexpr double kSeconds = 5;
  double first = 0;
  double last = 0;
  uint64_t received = 0;
  std::thread drain([&, server = server] {
    std::vector<char> buf(1 << 20);
    ssize_t n;
    bool started = false;
    while ((n = read(server, buf.data(), buf.size())) > 0) {
      last = now_ns();
      if (started) {
        received += static_cast<uint64_t>(n);
      } else {
        first = last;
        started = true;
      }
    }
  });
  std::vector<char> buf(chunk, 'r');
  const double start = now_ns();
  while (now_ns() - start < kSeconds * 1e9) send(client, buf.data(), buf.size(), 0);
  shutdown(client, SHUT_WR);
  drain.join();
  close(client);
  close(server);
  return static_cast<double>(received) * 8 / ((last - first) / 1e9);
}

// 100 writes to /dev/null under a policy that delays each by `delay_ns` (or, natively,
// nanosleep of that long), after 10 unmeasured: each one's overshoot in nanoseconds,
// one per line.
void overshoots(bool library, uint64_t delay_ns) {
  const int fd = open("/dev/null", O_WRONLY);
  char byte = 0;
  const timespec pause{static_cast<time_t>(delay_ns / 1'000'000'000),
                       static_cast<long>(delay_ns % 1'000'000'000)};
  for (int i = 0; i < 110; ++i) {
    const double start = now_ns();
    if (library) {
      write(fd, &byte, 1);
    } else {
      nanosleep(&pause, nullptr);
      write(fd, &byte, 1);
    }
    const double over = now_ns() - start - static_cast<double>(delay_ns);
    if (i >= 10) std::printf("%.0f\n", over);
  }
}

// The per-call loops run on one CPU, both ends of a connection included: where the
// scheduler places the two threads (one core or two, and which wakes which) otherwise
// changes a round trip by more than the library costs.
void pin_to_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
}

int worker(const std::string& what, const std::string& argument) {
  if (const char* steps = std::getenv("QX_BENCH_STEPS")) FIXED_STEPS = std::atoi(steps);
  if (what == "devnull" || what == "writev" || what == "epoll" || what == "pingpong" ||
      what == "bulk" || what == "connect" || what == "lookup" || what == "sendto" ||
      what == "file") {
    pin_to_one_cpu();
  }
  double figure = -1;
  if (what == "devnull") figure = devnull_writes();
  if (what == "writev") figure = devnull_writevs();
  if (what == "epoll") figure = epoll_ready();
  if (what == "pingpong") figure = ping_pong();
  if (what == "bulk") figure = bulk();
  if (what == "connect") figure = connect_cycles();
  if (what == "lookup") figure = lookups();
  if (what == "sendto") figure = datagram_sends();
  if (what == "file") figure = file_writes_and_reads();
  if (what == "scaling") figure = scaling(std::atoi(argument.c_str()));
  if (what == "rss") figure = resident_kb();
  if (what == "rate") figure = rate(std::atof(argument.c_str()));
  if (what == "sleep" || what == "delay") {
    overshoots(what == "delay", std::strtoull(argument.c_str(), nullptr, 10));
    return 0;
  }
  if (figure < 0) return 2;
  std::printf("%.1f %.1f\n", figure, CPU_PER_STEP);
  return 0;
}

// ---- Running programs ----------------------------------------------------------------

struct Variant {
  std::string name;
  bool preload = false;
  std::string region;  // named in the environment when not empty
  std::string record;  // record mode into this file when not empty
};

// A program's standard output, or nothing when it could not run or failed.
std::optional<std::string> run_program(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "QUARVELIX_", 10) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The environment a worker runs in under the variant.
std::vector<std::string> variant_env(const Variant& v) {
  std::vector<std::string> env;
  if (v.preload) env.push_back(std::string("LD_PRELOAD=") + QX_LIBRARY_PATH);
  if (!v.region.empty()) env.push_back("QUARVELIX_CONFIG_SHM=" + v.region);
  if (!v.record.empty()) {
    env.push_back("QUARVELIX_RECORD_REPLAY_MODE=record");
    env.push_back("QUARVELIX_RECORD_REPLAY_PATH=" + v.record);
  }
  return env;
}

std::optional<std::string> run_worker(const char* self, const Variant& v, const std::string& what,
                                      const std::string& argument = "") {
  return run_program({self, "worker", what, argument}, variant_env(v));
}

double figure_of(const std::optional<std::string>& text) {
  return text ? std::atof(text->c_str()) : -1;
}

// The worker's second figure: CPU nanoseconds per step.
double cpu_figure_of(const std::optional<std::string>& text) {
  if (!text) return -1;
  std::istringstream in(*text);
  double wall = -1, cpu = -1;
  in >> wall >> cpu;
  return cpu;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p / 100 * values.size()));
  return values[at];
}

// ---- Regions -----------------------------------------------------------------------

// The scope the command gives by default: every IPv4 and IPv6 peer and every name.
RuleSet default_scope() {
  RuleSet rules{};
  for (int i = 0; i < 2; ++i) {
    rules[i].enabled = 1;
    rules[i].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
    rules[i].family = i == 0 ? QUARVELIX_FAMILY_IPV4 : QUARVELIX_FAMILY_IPV6;
  }
  rules[2].enabled = 1;
  quarvelix::control::set_text(rules[2].hostname, "*");
  return rules;
}

// How a variant's policy is written.
enum class Written {
  kEveryThread,  // the record in every thread slot of a full region
  kDefault,      // the region's default, in a sparse region, as quarvelix run writes it
};

// A region for one variant; removed with the object.
class BenchRegion {
 public:
  BenchRegion(const std::string& tag, const std::optional<QuarvelixConfig>& record,
              const RuleSet* rules = nullptr, Written written = Written::kEveryThread)
      : name_("/qx_bench_" + tag + "_" + std::to_string(getpid())) {
    if (written == Written::kDefault) {
      region_ = Region::create_sparse(name_, 4096).region;
      if (region_ && record) region_->write_default(*record, rules);
      return;
    }
    region_ = Region::create(name_);
    if (region_ && record) region_->write_all_threads(*record, rules);
  }
  ~BenchRegion() { Region::unlink(name_); }
  BenchRegion(const BenchRegion&) = delete;
  BenchRegion& operator=(const BenchRegion&) = delete;

  bool ok() const { return region_.has_value(); }
  const std::string& name() const { return name_; }
  // Bytes the region occupies in the shared-memory file system.
  uint64_t footprint() const {
    struct stat st;
    const std::string path = "/dev/shm" + name_;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }

 private:
  std::string name_;
  std::optional<Region> region_;
};

// ---- Sections ------------------------------------------------------------------------

struct Report {
  std::string out_dir;  // empty: print only
  std::ostringstream markdown;

  void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    markdown << text << "\n";
  }
  void data(const std::string& file, const std::string& text) const {
    if (out_dir.empty()) return;
    std::ofstream(out_dir + "/" + file) << text;
  }
};

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// The regions of the cost variants, removed with the object.
class CostVariants {
 public:
  CostVariants()
      : scope_(default_scope()),
        empty_("empty", std::nullopt),
        plain_("plain", quarvelix::control::empty_config()),
        scoped_("scoped", scoped_record(), &scope_),
        run_way_("default", scoped_record(), &scope_, Written::kDefault),
        log_("/tmp/qx_bench_record_" + std::to_string(getpid()) + ".jsonl.gz") {
    variants_ = {
        {"native", false, "", ""},
        {"preloaded, no region", true, "/qx_bench_missing_" + std::to_string(getpid()), ""},
        {"region, no record for the call", true, empty_.name(), ""},
        {"configured, no fault, no rules", true, plain_.name(), ""},
        {"configured, no fault, default scope", true, scoped_.name(), ""},
        {"the same as the default (quarvelix run)", true, run_way_.name(), ""},
        {"configured, default scope, recording", true, scoped_.name(), log_},
    };
  }
  ~CostVariants() { unlink(log_.c_str()); }

  bool ok() const { return empty_.ok() && plain_.ok() && scoped_.ok() && run_way_.ok(); }
  const std::vector<Variant>& all() const { return variants_; }
  // The recording variant's log, removed between runs so that each starts afresh.
  const std::string& log() const { return log_; }

 private:
  static QuarvelixConfig scoped_record() {
    QuarvelixConfig record = quarvelix::control::empty_config();
    record.target_rule_count = 3;
    return record;
  }

  RuleSet scope_;
  BenchRegion empty_;
  BenchRegion plain_;
  BenchRegion scoped_;
  BenchRegion run_way_;
  std::string log_;
  std::vector<Variant> variants_;
};

struct Scenario {
  const char* worker;
  const char* title;
  bool throughput;  // compare as native time / time
};

const Scenario kScenarios[] = {
    {"devnull", "write 64 B to /dev/null", false},
    {"writev", "writev 64 B (two buffers) to /dev/null", false},
    {"epoll", "epoll_wait, one descriptor ready", false},
    {"pingpong", "64 B loopback ping-pong", false},
    {"bulk", "64 KiB loopback bulk send (throughput)", true},
    {"connect", "socket + connect + close", false},
    {"lookup", "getaddrinfo(\"localhost\")", false},
};

int overhead(const char* self, int rounds, Report& report) {
  const CostVariants cost;
  if (!cost.ok()) return 1;
  const std::vector<Variant>& variants = cost.all();
  const std::string& log = cost.log();
  report.line("## Cost per call\n");
  report.line("Ratio to the same loop without the library (cost; for bulk, throughput) in "
              "process CPU time, and in brackets in wall time; median of " +
              std::to_string(rounds) + " rounds; each loop runs on one CPU, both ends of its "
              "connection included.\n");
  std::string header = "| call | native |";
  std::string rule = "|---|---|";
  for (size_t v = 1; v < variants.size(); ++v) {
    header += " " + variants[v].name + " |";
    rule += "---|";
  }
  report.line(header);
  report.line(rule);
  for (const Scenario& s : kScenarios) {
    std::vector<std::vector<double>> walls(variants.size());
    std::vector<std::vector<double>> cpus(variants.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t v = 0; v < variants.size(); ++v) {
        const auto text = run_worker(self, variants[v], s.worker);
        walls[v].push_back(figure_of(text));
        cpus[v].push_back(cpu_figure_of(text));
        unlink(log.c_str());
      }
    }
    const double native = median(walls[0]);
    const double native_cpu = median(cpus[0]);
    std::string row = std::string("| ") + s.title + " | " +
                      fixed(s.throughput ? 1024 * 1024 / native * 1e9 / 1e6 : native / 1000, 2) +
                      (s.throughput ? " MB/s" : " µs") + " |";
    for (size_t v = 1; v < variants.size(); ++v) {
      const double wall = median(walls[v]);
      const double cpu = median(cpus[v]);
      row += " " + fixed(s.throughput ? native_cpu / cpu : cpu / native_cpu, 3) + "x (" +
             fixed(s.throughput ? native / wall : wall / native, 3) + "x) |";
    }
    report.line(row);
  }
  report.line("");
  return 0;
}

// Instructions of a worker run of `steps` steps, counted by callgrind; nothing when it
// could not run.
std::optional<double> instructions(const char* self, const Variant& v, const char* what,
                                   int steps) {
  const std::string out = "/tmp/qx_bench_callgrind_" + std::to_string(getpid()) + ".out";
  std::vector<std::string> env = variant_env(v);
  env.push_back("QX_BENCH_STEPS=" + std::to_string(steps));
  const auto ran = run_program({"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out,
                                self, "worker", what},
                               env);
  std::ifstream file(out);
  std::string line;
  std::optional<double> total;
  while (std::getline(file, line)) {
    if (line.rfind("totals:", 0) == 0) total = std::atof(line.c_str() + 7);
  }
  unlink(out.c_str());
  if (!ran) return std::nullopt;
  return total;
}

// Instructions per step of every cost variant: the difference between a short and a long
// run, so that start-up and the worker's own set-up fall out.
int instructions_section(const char* self, Report& report) {
  const CostVariants cost;
  if (!cost.ok()) return 1;
  const std::vector<Variant>& variants = cost.all();
  struct Counted {
    const char* worker;
    const char* title;
    int steps;
  };
  const Counted loops[] = {
      {"devnull", "write 64 B to /dev/null, per write", 2'000},
      {"writev", "writev 64 B (two buffers), per writev", 2'000},
      {"epoll", "epoll_wait, one descriptor ready, per wait", 2'000},
      {"pingpong", "64 B ping-pong, per round trip (both ends)", 500},
      {"bulk", "64 KiB bulk send, per 64 KiB (both ends)", 100},
      {"connect", "socket + connect + close and the accept, per cycle", 100},
      {"lookup", "getaddrinfo(\"localhost\"), per lookup", 100},
  };
  report.line("## Instructions per call (callgrind)\n");
  report.line("Instructions per step counted by callgrind, the C library's and the library's "
              "(the kernel's not): the difference between runs of N and 3N steps over 2N. The "
              "figure that stays put on a shared machine.\n");
  std::string header = "| loop |";
  std::string rule = "|---|";
  for (const Variant& v : variants) {
    header += " " + v.name + " |";
    rule += "---|";
  }
  report.line(header);
  report.line(rule);
  for (const Counted& loop : loops) {
    std::string row = std::string("| ") + loop.title + " |";
    for (const Variant& v : variants) {
      const auto shorter = instructions(self, v, loop.worker, loop.steps);
      unlink(cost.log().c_str());
      const auto longer = instructions(self, v, loop.worker, 3 * loop.steps);
      unlink(cost.log().c_str());
      if (!shorter || !longer) {
        row += " — |";
        continue;
      }
      row += " " + fixed((*longer - *shorter) / (2.0 * loop.steps), 0) + " |";
    }
    report.line(row);
  }
  report.line("");
  return 0;
}

int scaling_section(const char* self, int rounds, Report& report) {
  QuarvelixConfig record = quarvelix::control::empty_config();
  record.target_rule_count = 3;
  const RuleSet scope = default_scope();
  const BenchRegion scoped("scaling", record, &scope);
  if (!scoped.ok()) return 1;
  const std::string log = "/tmp/qx_bench_scaling_" + std::to_string(getpid()) + ".jsonl.gz";
  const Variant variants[] = {
      {"native", false, "", ""},
      {"configured, no fault", true, scoped.name(), ""},
      {"configured, recording", true, scoped.name(), log},
  };
  report.line("## Threads\n");
  report.line("64 B ping-pong, one connection per thread: round trips per second in all, and "
              "as a ratio to native with as many threads. Recording takes every decision of "
              "the process under one lock.\n");
  report.line("| threads | native | configured, no fault | configured, recording |");
  report.line("|---|---|---|---|");
  for (const int threads : {1, 2, 4}) {
    std::string row = "| " + std::to_string(threads) + " |";
    double native = 0;
    for (size_t v = 0; v < std::size(variants); ++v) {
      std::vector<double> figures;
      for (int r = 0; r < std::max(1, rounds / 2); ++r) {
        figures.push_back(figure_of(run_worker(self, variants[v], "scaling", std::to_string(threads))));
        unlink(log.c_str());
      }
      const double m = median(figures);
      if (v == 0) {
        native = m;
        row += " " + fixed(m, 0) + " |";
      } else {
        row += " " + fixed(m, 0) + " (" + fixed(m / native, 2) + "x) |";
      }
    }
    report.line(row);
  }
  report.line("");
  return 0;
}

int memory_section(const char* self, Report& report) {
  QuarvelixConfig record = quarvelix::control::empty_config();
  record.target_rule_count = 3;
  const RuleSet scope = default_scope();
  const BenchRegion scoped("memory", record, &scope, Written::kDefault);
  if (!scoped.ok()) return 1;
  std::vector<double> native;
  std::vector<double> preloaded;
  for (int r = 0; r < 3; ++r) {
    native.push_back(figure_of(run_worker(self, {"native", false, "", ""}, "rss")));
    preloaded.push_back(figure_of(run_worker(self, {"lib", true, scoped.name(), ""}, "rss")));
  }
  report.line("## Memory\n");
  report.line("| what | figure |");
  report.line("|---|---|");
  report.line("| resident memory the library adds to a host that made every kind of call | " +
              fixed(median(preloaded) - median(native), 0) + " KiB |");
  report.line("| shared memory of a policy written the way `quarvelix run` writes it | " +
              fixed(static_cast<double>(scoped.footprint()) / (1024 * 1024), 1) + " MiB |");
  report.line("");
  return 0;
}

int delay_section(const char* self, Report& report) {
  report.line("## Injected delays\n");
  report.line("Overshoot beyond the delay asked for: a write under a policy that delays it, "
              "against plain `nanosleep` of the same length (400 calls each, in four "
              "alternating runs of 100).\n");
  report.line("| delay | library p50 | p99 | max | nanosleep p50 | p99 | max |");
  report.line("|---|---|---|---|---|---|---|");
  for (const uint64_t ms : {1, 5, 50}) {
    QuarvelixConfig record = quarvelix::control::empty_config();
    record.latency_ns = ms * 1'000'000;
    const BenchRegion delayed("delay", record);
    if (!delayed.ok()) return 1;
    // Alternating runs, so that a disturbance of the machine does not fall on one side only.
    std::vector<double> lib;
    std::vector<double> sleep;
    const auto add_samples = [&](std::vector<double>& values, const Variant& v, const char* what) {
      std::istringstream in(run_worker(self, v, what, std::to_string(ms * 1'000'000)).value_or(""));
      double x;
      while (in >> x) values.push_back(x / 1000);
    };
    for (int run = 0; run < 4; ++run) {
      add_samples(lib, {"lib", true, delayed.name(), ""}, "delay");
      add_samples(sleep, {"native", false, "", ""}, "sleep");
    }
    report.line("| " + std::to_string(ms) + " ms | " + fixed(percentile(lib, 50), 0) + " µs | " +
                fixed(percentile(lib, 99), 0) + " µs | " + fixed(percentile(lib, 100), 0) +
                " µs | " + fixed(percentile(sleep, 50), 0) + " µs | " +
                fixed(percentile(sleep, 99), 0) + " µs | " + fixed(percentile(sleep, 100), 0) +
                " µs |");
    std::ostringstream dat;
    std::vector<double> a = lib;
    std::vector<double> b = sleep;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      dat << static_cast<double>(i + 1) / static_cast<double>(a.size()) << " " << a[i] << " "
          << b[i] << "\n";
    }
    report.data("overshoot_" + std::to_string(ms) + "ms.dat", dat.str());
  }
  report.line("");
  return 0;
}

// One run of a program to its end: wall time in milliseconds and the peak resident memory
// of it and what it waited for, in KiB; nothing when it failed.
std::optional<std::pair<double, long>> timed_run(const std::vector<std::string>& args) {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double start = now_ns();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{(now_ns() - start) / 1e6, usage.ru_maxrss};
}

int startup_section(int rounds, Report& report) {
  std::vector<double> alone, under_run;
  std::vector<double> peak;
  for (int r = 0; r < rounds * 3; ++r) {
    const auto plain = timed_run({"true"});
    const auto wrapped = timed_run({QX_CLI_PATH, "run", "--lib", QX_LIBRARY_PATH, "--latency", "1ms",
                                    "--", "true"});
    if (!plain || !wrapped) return 1;
    alone.push_back(plain->first);
    under_run.push_back(wrapped->first);
    peak.push_back(static_cast<double>(wrapped->second));
  }
  const double a = median(alone);
  const double b = median(under_run);
  report.line("## Starting a program\n");
  report.line("`quarvelix run --latency 1ms -- true` against `true` alone, side by side, median "
              "of " + std::to_string(rounds * 3) + " alternating runs: the region is made, "
              "named and given the policy, the program started with the library and the "
              "region removed at its end.\n");
  report.line("| what | figure |");
  report.line("|---|---|");
  report.line("| `true` alone | " + fixed(a, 2) + " ms |");
  report.line("| `quarvelix run -- true` | " + fixed(b, 2) + " ms |");
  report.line("| difference, ratio | " + fixed(b - a, 2) + " ms, " + fixed(b / a, 2) + "x |");
  report.line("| peak resident memory of run (and `true`) | " + fixed(median(peak) / 1024, 1) +
              " MiB |");
  report.line("");
  return 0;
}

// The CPU time (user and system, milliseconds) of a program run to its end with `extra_env`
// added, and of every process it waited for; nothing when it failed.
std::optional<double> cpu_of_run(const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) {
    return std::nullopt;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// What a program that starts many others pays: a shell loop starting /bin/true 100 times,
// alone, with the library preloaded into every process, and under quarvelix run (which adds
// its own start, the region, and the library in every process). Each round runs the three
// in turn; the ratios are the medians of each round's ratio to the loop alone.
int exec_section(int rounds, Report& report) {
  const std::string loop = "i=0; while [ $i -lt 100 ]; do /bin/true; i=$((i+1)); done";
  std::vector<double> alone, preloaded, under_run, preloaded_ratio, run_ratio;
  for (int r = 0; r < rounds * 3; ++r) {
    const auto a = cpu_of_run({"sh", "-c", loop}, {});
    const auto p = cpu_of_run({"sh", "-c", loop}, {std::string("LD_PRELOAD=") + QX_LIBRARY_PATH});
    const auto u = cpu_of_run({QX_CLI_PATH, "run", "--lib", QX_LIBRARY_PATH, "--", "sh", "-c", loop},
                              {});
    if (!a || !p || !u || *a <= 0) return 1;
    alone.push_back(*a);
    preloaded.push_back(*p);
    under_run.push_back(*u);
    preloaded_ratio.push_back(*p / *a);
    run_ratio.push_back(*u / *a);
  }
  report.line("## Starting many programs\n");
  report.line("A shell loop starting `/bin/true` 100 times (`sh -c 'i=0; while [ $i -lt 100 ]; do "
              "/bin/true; i=$((i+1)); done'`): CPU time of the shell and everything it started, "
              "median of " + std::to_string(rounds * 3) + " rounds; ratios per round, then their "
              "median.\n");
  report.line("| loop | CPU | ratio to the loop alone |");
  report.line("|---|---|---|");
  report.line("| alone | " + fixed(median(alone), 1) + " ms | |");
  report.line("| `LD_PRELOAD=libquarvelix.so` | " + fixed(median(preloaded), 1) + " ms | " +
              fixed(median(preloaded_ratio), 3) + "x |");
  report.line("| `quarvelix run --` | " + fixed(median(under_run), 1) + " ms | " +
              fixed(median(run_ratio), 3) + "x |");
  report.line("");
  return 0;
}

// What a notified call costs: loops natively, under quarvelix run with the preload, and
// under the notify backend, where every call of the filter's goes to run's supervisor and
// back (a file's too: the filter cannot tell files from sockets). Wall time per step, which
// holds the supervisor's part; the program is on one CPU, run's supervisor on any.
int notify_section(const char* self, int rounds, Report& report) {
  struct Way {
    const char* title;
    std::vector<std::string> run;  // before the worker; empty: native
  };
  const std::vector<Way> ways = {
      {"native", {}},
      {"preload (`run --backend preload`)",
       {QX_CLI_PATH, "run", "--backend", "preload", "--lib", QX_LIBRARY_PATH, "--"}},
      {"notify, no fault (`run --backend notify`)",
       {QX_CLI_PATH, "run", "--backend", "notify", "--"}},
      {"notify, every call decided (`--max-calls 1000000000`)",
       {QX_CLI_PATH, "run", "--backend", "notify", "--max-calls", "1000000000", "--"}},
  };
  struct Loop {
    const char* worker;
    const char* title;
  };
  const Loop loops[] = {
      {"sendto", "sendto 64 B over UDP, per call"},
      {"pingpong", "64 B TCP ping-pong, per round trip (2 sends, 2 receives)"},
      {"file", "4 KiB write and read back on a file, per pair"},
  };
  report.line("## The notify backend\n");
  report.line("Microseconds per step (wall time, the supervisor's work included), median of " +
              std::to_string(rounds) + " rounds, and the difference to native.\n");
  std::string header = "| loop |";
  std::string rule = "|---|";
  for (const Way& way : ways) {
    header += std::string(" ") + way.title + " |";
    rule += "---|";
  }
  report.line(header);
  report.line(rule);
  for (const Loop& loop : loops) {
    std::vector<std::vector<double>> figures(ways.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t w = 0; w < ways.size(); ++w) {
        std::vector<std::string> args = ways[w].run;
        args.insert(args.end(), {self, "worker", loop.worker});
        figures[w].push_back(figure_of(run_program(args, {})));
      }
    }
    const double native = median(figures[0]);
    if (native <= 0) return 1;
    std::string row = std::string("| ") + loop.title + " | " + fixed(native / 1000, 2) + " µs |";
    for (size_t w = 1; w < ways.size(); ++w) {
      const double figure = median(figures[w]);
      if (figure <= 0) return 1;
      row += " " + fixed(figure / 1000, 2) + " µs (+" + fixed((figure - native) / 1000, 2) + ") |";
    }
    report.line(row);
  }
  report.line("");
  return 0;
}

const std::vector<double> kRates = {64e3, 256e3, 1e6, 8e6, 10e6, 80e6, 100e6, 1e9};

std::string rate_text(double bps) {
  if (bps >= 1e9) return fixed(bps / 1e9, 0) + " Gbit/s";
  if (bps >= 1e6) return fixed(bps / 1e6, 0) + " Mbit/s";
  return fixed(bps / 1e3, 0) + " kbit/s";
}

int rate_section(const char* self, Report& report, std::vector<double>& achieved) {
  report.line("## Bandwidth\n");
  report.line("One loopback sender for 5 s under a send-direction limit, as its receiver "
              "counts the bytes: achieved / configured.\n");
  report.line("| limit | achieved / configured |");
  report.line("|---|---|");
  achieved.clear();
  for (const double bps : kRates) {
    QuarvelixConfig record = quarvelix::control::empty_config();
    record.uplink_bandwidth_bps = static_cast<uint64_t>(bps);
    const BenchRegion limited("rate", record);
    if (!limited.ok()) return 1;
    const double got =
        figure_of(run_worker(self, {"lib", true, limited.name(), ""}, "rate", fixed(bps, 0)));
    achieved.push_back(got / bps);
    report.line("| " + rate_text(bps) + " | " + fixed(got / bps, 4) + " |");
  }
  std::ostringstream dat;
  for (size_t i = 0; i < kRates.size(); ++i) dat << kRates[i] << " " << achieved[i] << "\n";
  report.data("bandwidth_own.dat", dat.str());
  report.line("");
  return 0;
}

// iperf3's own figure for a run of its client: received bits per second.
double iperf3_rate(const std::string& json) {
  const size_t at = json.find("\"sum_received\"");
  if (at == std::string::npos) return -1;
  const size_t bits = json.find("\"bits_per_second\"", at);
  if (bits == std::string::npos) return -1;
  return std::atof(json.c_str() + json.find(':', bits) + 1);
}

bool on_path(const char* program) {
  return run_program({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}, {})
      .has_value();
}

int shapers_section(Report& report) {
  report.line("## Against another shaper\n");
  if (!on_path("iperf3") || !on_path("trickle")) {
    report.line("iperf3 or trickle is not installed (`scripts/install-deps` installs both): "
                "skipped.\n");
    return 0;
  }
  report.line("The same iperf3 transfer (7 s, the first 2 left out, writes of 1/50 s at the "
              "limit) shaped by `quarvelix run --rate` and by trickle, an LD_PRELOAD bandwidth "
              "shaper: achieved / configured.\n");
  report.line("| limit | Quarvelix | trickle |");
  report.line("|---|---|---|");
  std::ostringstream dat;
  for (const double mbit : {1.0, 10.0, 100.0}) {
    const int port = 15201 + static_cast<int>(mbit);
    const std::string server_port = std::to_string(port);
    double figures[2] = {-1, -1};
    for (int shaper = 0; shaper < 2; ++shaper) {
      pid_t server = -1;
      std::vector<std::string> server_args = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", server_port};
      std::vector<char*> argv;
      for (auto& a : server_args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t quiet;
      posix_spawn_file_actions_init(&quiet);
      posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
      posix_spawnp(&server, "iperf3", &quiet, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&quiet);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The first two seconds are left out: the bucket may start with two seconds' worth.
      // Blocks of 1/50 s at the limit: iperf3's default 128 KiB block takes a second at
      // 1 Mbit/s, and whole blocks landing in or out of the window would be measured instead.
      const std::string block =
          std::to_string(std::clamp(static_cast<int>(mbit * 1e6 / 8 / 50 / 1024), 1, 128)) + "K";
      const std::vector<std::string> client = {"iperf3", "-c", "127.0.0.1", "-p", server_port,
                                               "-t", "7", "-O", "2", "-l", block, "-J"};
      std::vector<std::string> args;
      if (shaper == 0) {
        args = {QX_CLI_PATH, "run", "--lib", QX_LIBRARY_PATH, "--rate", fixed(mbit, 0) + "mbit", "--"};
      } else {
        // trickle counts in KB/s of 1,024 bytes.
        const std::string kb = fixed(mbit * 1e6 / 8 / 1024, 0);
        args = {"trickle", "-s", "-u", kb, "-d", kb};
      }
      args.insert(args.end(), client.begin(), client.end());
      figures[shaper] = iperf3_rate(run_program(args, {}).value_or("")) / (mbit * 1e6);
      int status = 0;
      kill(server, SIGTERM);
      waitpid(server, &status, 0);
    }
    report.line("| " + fixed(mbit, 0) + " Mbit/s | " + fixed(figures[0], 4) + " | " +
                fixed(figures[1], 4) + " |");
    dat << mbit * 1e6 << " " << figures[0] << " " << figures[1] << "\n";
  }
  report.data("bandwidth_iperf3.dat", dat.str());
  report.line("");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "worker") {
    return worker(argv[2], argc > 3 ? argv[3] : "");
  }
  int rounds = 7;
  Report report;
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--out" && i + 1 < argc) {
      report.out_dir = argv[++i];
    } else {
      sections.push_back(arg);
    }
  }
  const auto wanted = [&sections](const std::string& name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  const char* self = argv[0];
  int failed = 0;
  if (wanted("overhead")) failed |= overhead(self, rounds, report);
  if (wanted("instructions")) failed |= instructions_section(self, report);
  if (wanted("scaling")) failed |= scaling_section(self, rounds, report);
  if (wanted("memory")) failed |= memory_section(self, report);
  if (wanted("startup")) failed |= startup_section(rounds, report);
  if (wanted("exec")) failed |= exec_section(rounds, report);
  if (wanted("notify")) failed |= notify_section(self, rounds, report);
  if (wanted("delay")) failed |= delay_section(self, report);
  std::vector<double> own_rates;
  if (wanted("rate")) failed |= rate_section(self, report, own_rates);
  if (wanted("shapers")) failed |= shapers_section(report);
  if (!report.out_dir.empty()) std::ofstream(report.out_dir + "/report.md") << report.markdown.str();
  if (failed != 0) {
    std::fprintf(stderr, "stream_bench: a section could not run (no room for a region in /dev/shm, "
                         "or quarvelix run failed)\n");
  }
  return failed;
}
