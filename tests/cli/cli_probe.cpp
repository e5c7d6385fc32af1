// The program the CLI tests run under quarvelix. Each mode makes a few calls and prints
// what it saw, one fact per line, flushed at once:
//   connect PORT...          per port: "connect PORT ms=X" (or "error=E"), "data PORT ms=X"
//   scope PORT               "lookup rc=R", "pipe ms=X", "file ms=X", then as connect
//   watch PORT SECONDS MS    connects again and again, "connect ms=X" each; exits 0 once one
//                            took MS or more, 3 after SECONDS
//   mix PORT CONNECTS LOOKUPS  connects (no data) and lookups of localhost
//   ready SECONDS            "ready PID REGION", then sleeps
//   exit N                   "region REGION", exits N
//   touch FILE               creates FILE
//   sockets N                opens N sockets at once and closes them; "shm KB=K": what the
//                            region takes in /dev/shm then
//   fill PORT                opens 5,000 sockets, fills /dev/shm, closes them, connects,
//                            looks up and sends in-band commands from two threads:
//                            "command rc=R errno=E" each; "survived" at the end
//   policies THREADS PORT    THREADS threads connect again and again under a connection
//                            error policy; "ready", then per thread once it has seen a
//                            change: "thread I calls=N last_old=T first_new=T-T last_other=T"
//                            (monotonic nanoseconds at the start of a call, for first_new
//                            its start and end; 0: never)
//   hold N WAIT BOUND STOP   once file WAIT exists: a 500 ms latency for its own thread
//                            (in-band), N sockets, file BOUND; "held N"; ends once file
//                            STOP exists (or after 20 s)
//   echo PORT READY BOUND STOP  connects to PORT, creates file READY, once file BOUND
//                            exists exchanges a line: "data ms=X"; ends as hold does
//   epoll N                  N rounds of epoll_ctl (add, delete), a datagram sent and
//                            received on loopback; "rounds N"
// Every address is 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <quarvelix/quarvelix.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

const char* region() {
  const char* name = std::getenv("QUARVELIX_CONFIG_SHM");
  return name != nullptr ? name : "-";
}

// A connected socket, or -1 with the error reported.
int timed_connect(int port, const std::string& label) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say(label + " error=" + std::strerror(errno));
    close(fd);
    return -1;
  }
  say(label + " ms=" + ms_text(ms_since(start)));
  return fd;
}

// One line to the echo server and its answer back.
void timed_exchange(int fd, const std::string& label) {
  const auto start = Clock::now();
  const char line[] = "ping\n";
  char answer[sizeof line] = {};
  size_t got = 0;
  if (send(fd, line, sizeof line - 1, 0) != static_cast<ssize_t>(sizeof line - 1)) {
    say(label + " error=" + std::strerror(errno));
    return;
  }
  while (got < sizeof line - 1) {
    const ssize_t n = recv(fd, answer + got, sizeof line - 1 - got, 0);
    if (n <= 0) {
      say(label + " error=" + (n == 0 ? std::string("closed") : std::strerror(errno)));
      return;
    }
    got += static_cast<size_t>(n);
  }
  say(label + " ms=" + ms_text(ms_since(start)));
}

void connect_and_exchange(int port) {
  const std::string p = std::to_string(port);
  const int fd = timed_connect(port, "connect " + p);
  if (fd < 0) return;
  timed_exchange(fd, "data " + p);
  close(fd);
}

// Waits up to 20 s for a file that another program creates.
void wait_for_file(const char* path) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (access(path, F_OK) != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int lookup(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name, "80", &hints, &result);
  if (rc == 0) freeaddrinfo(result);
  return rc;
}

// A write and a read through a pipe, and through a file.
void pipe_and_file() {
  char byte = 'x';
  int ends[2];
  if (pipe(ends) != 0) return;
  auto start = Clock::now();
  if (write(ends[1], &byte, 1) == 1 && read(ends[0], &byte, 1) == 1) {
    say("pipe ms=" + ms_text(ms_since(start)));
  }
  close(ends[0]);
  close(ends[1]);
  char path[] = "/tmp/qx_cli_probe_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  start = Clock::now();
  if (write(fd, &byte, 1) == 1 && lseek(fd, 0, SEEK_SET) == 0 && read(fd, &byte, 1) == 1) {
    say("file ms=" + ms_text(ms_since(start)));
  }
  close(fd);
  unlink(path);
}

// Kilobytes the run's region takes in /dev/shm.
long region_kb() {
  struct stat st;
  if (stat((std::string("/dev/shm") + region()).c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_blocks / 2);
}

// Room for `count` more descriptors, as far as the hard limit allows.
void allow_descriptors(rlim_t count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(limit.rlim_max, count + 16);
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<int> open_sockets(int count) {
  allow_descriptors(static_cast<rlim_t>(count));
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void say_command(const char* who) {
  const int rc = setpriority(static_cast<__priority_which>(QUARVELIX_SETPRIORITY_LATENCY_LOSS), 1, 0);
  say(std::string("command ") + who + " rc=" + std::to_string(rc) +
      " errno=" + (rc == 0 ? "0" : std::strerror(errno)));
}

// What a program meets when /dev/shm fills after it started: its calls go on, descriptors
// above those the region backs are closed, new threads make calls, and in-band commands
// that would need room answer an error.
void fill_and_close(int port) {
  const std::vector<int> fds = open_sockets(5000);
  say("opened " + std::to_string(fds.size()));
  const std::string filler = "/dev/shm/qx-cli-fill-" + std::to_string(getpid());
  const int fill = open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  const std::vector<char> chunk(1 << 20, 'f');
  while (write(fill, chunk.data(), chunk.size()) > 0) {
  }
  say(std::string("filled ") + std::strerror(errno));
  for (const int fd : fds) close(fd);
  std::thread([port] {
    connect_and_exchange(port);
    say("lookup rc=" + std::to_string(lookup("localhost")));
    say_command("thread");
  }).join();
  say_command("main");
  close(fill);
  unlink(filler.c_str());
  say_command("after");
  say("survived");
}

// Each thread connects until it has seen the policy change and then kept going for a
// while; a refused connection is the first policy, an unreachable network the second,
// anything else neither.
void watch_policies(int threads, int port) {
  using Ns = int64_t;
  auto now_ns = [] {
    return Ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                  Clock::now().time_since_epoch())
                  .count()};
  };
  struct Seen {
    long calls = 0;
    Ns last_old = 0, first_new = 0, first_new_end = 0, last_other = 0;
  };
  std::vector<Seen> seen(static_cast<size_t>(threads));
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  const Ns deadline = now_ns() + Ns{20'000'000'000};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Seen& mine = seen[static_cast<size_t>(t)];
      const sockaddr_in addr = loopback(port);
      ++started;
      while (true) {
        const Ns start = now_ns();
        if (start > deadline || (mine.first_new != 0 && start - mine.first_new > 300'000'000)) break;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        const int error = rc == 0 ? 0 : errno;
        close(fd);
        ++mine.calls;
        if (error == ECONNREFUSED) {
          mine.last_old = start;
        } else if (error == ENETUNREACH) {
          if (mine.first_new == 0) {
            mine.first_new = start;
            mine.first_new_end = now_ns();
          }
        } else {
          mine.last_other = start;
        }
      }
    });
  }
  while (started.load() < threads) std::this_thread::yield();
  say("ready");
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    const Seen& k = seen[static_cast<size_t>(t)];
    say("thread " + std::to_string(t) + " calls=" + std::to_string(k.calls) +
        " last_old=" + std::to_string(k.last_old) + " first_new=" + std::to_string(k.first_new) +
        "-" + std::to_string(k.first_new_end) + " last_other=" + std::to_string(k.last_other));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "connect") {
    for (int i = 2; i < argc; ++i) connect_and_exchange(std::atoi(argv[i]));
  } else if (mode == "scope" && argc == 3) {
    say("lookup rc=" + std::to_string(lookup("localhost")));
    pipe_and_file();
    connect_and_exchange(std::atoi(argv[2]));
  } else if (mode == "watch" && argc == 5) {
    const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    const double threshold = std::atof(argv[4]);
    while (Clock::now() < until) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const auto start = Clock::now();
      const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const double ms = ms_since(start);
      close(fd);
      say("connect ms=" + ms_text(ms) + (rc == 0 ? "" : " failed"));
      if (ms >= threshold) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 3;
  } else if (mode == "mix" && argc == 5) {
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      const int fd = timed_connect(std::atoi(argv[2]), "connect");
      if (fd >= 0) close(fd);
    }
    for (int i = 0; i < std::atoi(argv[4]); ++i)
      say("lookup rc=" + std::to_string(lookup("localhost")));
  } else if (mode == "ready" && argc == 3) {
    say("ready " + std::to_string(getpid()) + " " + region());
    const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (mode == "hold" && argc == 6) {
    wait_for_file(argv[3]);
    setpriority(static_cast<__priority_which>(QUARVELIX_SETPRIORITY_LATENCY_LOSS), 500, 0);
    const std::vector<int> fds = open_sockets(std::atoi(argv[2]));
    close(open(argv[4], O_CREAT | O_WRONLY, 0600));
    say("held " + std::to_string(fds.size()));
    wait_for_file(argv[5]);
  } else if (mode == "echo" && argc == 6) {
    const int fd = timed_connect(std::atoi(argv[2]), "connect");
    close(open(argv[3], O_CREAT | O_WRONLY, 0600));
    wait_for_file(argv[4]);
    if (fd >= 0) timed_exchange(fd, "data");
    wait_for_file(argv[5]);
  } else if (mode == "epoll" && argc == 3) {
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len);
    const int epoll = epoll_create1(0);
    const int rounds = std::atoi(argv[2]);
    for (int i = 0; i < rounds; ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      epoll_ctl(epoll, EPOLL_CTL_ADD, receiver, &event);
      sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      char byte;
      recv(receiver, &byte, 1, 0);
      epoll_ctl(epoll, EPOLL_CTL_DEL, receiver, nullptr);
    }
    say("rounds " + std::to_string(rounds));
  } else if (mode == "exit" && argc == 3) {
    say(std::string("region ") + region());
    return std::atoi(argv[2]);
  } else if (mode == "touch" && argc == 3) {
    close(open(argv[2], O_CREAT | O_WRONLY, 0600));
  } else if (mode == "sockets" && argc == 3) {
    const std::vector<int> fds = open_sockets(std::atoi(argv[2]));
    for (const int fd : fds) close(fd);
    say("opened " + std::to_string(fds.size()));
    say("shm KB=" + std::to_string(region_kb()));
  } else if (mode == "fill" && argc == 3) {
    fill_and_close(std::atoi(argv[2]));
  } else if (mode == "policies" && argc == 4) {
    watch_policies(std::atoi(argv[2]), std::atoi(argv[3]));
  } else {
    std::fprintf(stderr, "cli_probe: unknown mode\n");
    return 64;
  }
  return 0;
}
