// curl, a real program, preloaded with the library under a process-wide policy that this
// test writes into a region of its own: every thread slot gets the record, whose one
// rule scopes it to the loopback HTTP server the test runs. The server thread itself is
// not preloaded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "loopback_server.h"

extern char** environ;

namespace {

using quarvelix::control::Region;
using quarvelix::control::RuleSet;

constexpr uint64_t kMs = 1'000'000;

// Answers a request with a small page, then closes.
void answer_http(int client) {
  const std::string body(4096, 'q');
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  char request[4096];
  pollfd r{client, POLLIN, 0};
  if (poll(&r, 1, 5000) == 1 && recv(client, request, sizeof request, 0) > 0) {
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  close(client);
}

struct CurlRun {
  int exit_code = -1;
  std::string output;
  double seconds = 0;
};

// curl with the library preloaded and the region named in its environment.
CurlRun run_curl(const std::string& region, const std::vector<std::string>& args) {
  std::vector<std::string> env_text = {"LD_PRELOAD=" + std::string(std::getenv("QX_LIBRARY")),
                                       "QUARVELIX_CONFIG_SHM=" + region, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = {"curl", "--silent", "--max-time", "20"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  CurlRun run;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), env.data()) != 0) return run;
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/qx_curl_" + std::to_string(getpid());
    region_ = Region::create(name_);
    ASSERT_TRUE(region_);
  }
  void TearDown() override { Region::unlink(name_); }

  // Every thread of curl gets the record, for calls to 127.0.0.0/8 only.
  void policy(QuarvelixConfig record) {
    RuleSet rules{};
    rules[0].enabled = 1;
    rules[0].address_match = QUARVELIX_ADDRESS_MATCH_PREFIX;
    rules[0].family = QUARVELIX_FAMILY_IPV4;
    rules[0].prefix_len = 8;
    inet_pton(AF_INET, "127.0.0.0", rules[0].address);
    record.target_rule_count = 1;
    region_->write_all_threads(record, &rules);
  }

  std::string name_;
  std::optional<Region> region_;
  LoopbackServer server_{answer_http, "127.0.0.2"};
};

// The time from connect to the last byte: curl's own figures.
double data_seconds(const CurlRun& run) {
  double connect = 0;
  double total = 0;
  if (std::sscanf(run.output.c_str(), "%lf %lf", &connect, &total) != 2) return -1;
  return total - connect;
}

TEST_F(Curl, DataIsDelayedBothWays) {
  const std::vector<std::string> timing = {"--output", "/dev/null", "--write-out",
                                           "%{time_connect} %{time_total}", server_.url("/")};
  policy(quarvelix::control::empty_config());
  const CurlRun plain = run_curl(name_, timing);
  ASSERT_EQ(plain.exit_code, 0) << plain.output;

  QuarvelixConfig slow = quarvelix::control::empty_config();
  slow.latency_ns = 100 * kMs;
  policy(slow);
  const CurlRun delayed = run_curl(name_, timing);
  ASSERT_EQ(delayed.exit_code, 0) << delayed.output;
  // The request's send and at least one receive of the reply each wait 100 ms, one after
  // the other (the receive's wait starts once the send has gone).
  EXPECT_GE(data_seconds(delayed), 0.2) << delayed.output;
  EXPECT_LT(data_seconds(plain), 0.1) << plain.output;
  EXPECT_LT(delayed.seconds, 15);
}

TEST_F(Curl, FullLossFailsCleanly) {
  QuarvelixConfig lossy = quarvelix::control::empty_config();
  lossy.loss_ppm = 1'000'000;
  policy(lossy);
  const CurlRun run = run_curl(name_, {"--output", "/dev/null", server_.url("/")});
  EXPECT_EQ(run.exit_code, 7) << "curl's own \"failed to connect\"";
  EXPECT_LT(run.seconds, 10);
}

TEST_F(Curl, OutsideTheRuleNothingChanges) {
  QuarvelixConfig lossy = quarvelix::control::empty_config();
  lossy.loss_ppm = 1'000'000;
  policy(lossy);
  // The page goes to curl's standard output, a pipe the rule does not cover.
  const CurlRun run = run_curl(name_, {"--output", "-", "--write-out", "", "file:///etc/hostname"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.output.empty());
}

}  // namespace
