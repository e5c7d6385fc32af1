// Another program run by a test: its standard output and error read through pipes, its
// standard input given as text, and never left running after the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvelix::testing_support {

struct Outcome {
  int status = -1;  // exit status, 128+N after signal N
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // peak resident memory of the program and what it waited for
  double cpu_ms = 0;    // user and system time of the same
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Standard input is `input`, then its end; without input the test's own.
  explicit Process(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {},
                   std::optional<std::string> input = std::nullopt) {
    int out[2], err[2], in[2] = {-1, -1};
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    if (input) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (input) dup2(in[0], STDIN_FILENO);
      for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (input) {
      // Small texts only: all of it must fit in the pipe before the child reads.
      close(in[0]);
      EXPECT_EQ(write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
      close(in[1]);
    }
  }
  ~Process() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, or nothing at its end or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      const size_t end = out_text_.find('\n', taken_);
      if (end != std::string::npos) {
        std::string text = out_text_.substr(taken_, end - taken_);
        taken_ = end + 1;
        return text;
      }
      if (out_closed_ || Clock::now() >= deadline) return std::nullopt;
      pump(deadline);
    }
  }

  // Reads both outputs to their end and waits, killing the child after `timeout`.
  Outcome finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    while ((!out_closed_ || !err_closed_) && Clock::now() < deadline) pump(deadline);
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "still running after the timeout; killed";
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &usage);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    Outcome outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = out_text_;
    outcome.err = err_text_;
    outcome.max_rss_kb = usage.ru_maxrss;
    outcome.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return outcome;
  }

 private:
  void pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_closed_ ? -1 : out_, POLLIN, 0}, {err_closed_ ? -1 : err_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(fds, 2,
             static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(left.count(), 100)))) <= 0) {
      return;
    }
    drain(fds[0], out_, out_text_, out_closed_);
    drain(fds[1], err_, err_text_, err_closed_);
  }
  static void drain(const pollfd& p, int fd, std::string& text, bool& closed) {
    if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else {
      closed = true;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_, err_text_;
  size_t taken_ = 0;
  bool out_closed_ = false, err_closed_ = false, reaped_ = false;
};

}  // namespace quarvelix::testing_support
