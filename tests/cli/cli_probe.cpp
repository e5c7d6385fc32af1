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
// Every address is 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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
  } else if (mode == "exit" && argc == 3) {
    say(std::string("region ") + region());
    return std::atoi(argv[2]);
  } else if (mode == "touch" && argc == 3) {
    close(open(argv[2], O_CREAT | O_WRONLY, 0600));
  } else {
    std::fprintf(stderr, "cli_probe: unknown mode\n");
    return 64;
  }
  return 0;
}
