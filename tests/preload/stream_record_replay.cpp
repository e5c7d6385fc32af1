// One run of a recorded or replayed session of sends and receives through the preloaded
// library, driven by record_replay_runs.cmake:
//   stream_record_replay record <log> <outcomes> <seed>
//   stream_record_replay replay <log> <outcomes>
// The near end of a loopback datagram link loses half of its calls and duplicates some
// of its sends by seeded draws. A recording writes what the calls returned and what the
// far end saw; a replay must see the same without the engine being asked.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "child_process.h"
#include "control.h"
#include "library_exports.h"
#include "shm_runtime.h"

namespace {

using quarvelix::control::Region;
using namespace quarvelix::testing_support;

constexpr int kRounds = 20;

std::string region_name() { return "/qx_stream_rr_" + std::to_string(getpid()); }

uint32_t my_slot() { return quarvelix::slot_of(static_cast<uint32_t>(syscall(SYS_gettid))); }

sockaddr_in bound(const char* address, int& fd) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address, &addr.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr;
}

// Everything waiting on fd, datagrams separated by '|'.
std::string drain(int fd) {
  std::string seen;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 50) == 1) {
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    seen += '|';
  }
  return seen;
}

std::string outcome(ssize_t n, int error) {
  std::string text = n >= 0 ? "" : "E";
  text += std::to_string(n >= 0 ? n : error);
  return text;
}

struct Link {
  int near = -1;
  int far = -1;
};

Link make_link() {
  Link link;
  const sockaddr_in far_addr = bound("127.0.0.2", link.far);
  const sockaddr_in near_addr = bound("127.0.0.3", link.near);
  connect(link.near, reinterpret_cast<const sockaddr*>(&far_addr), sizeof far_addr);
  connect(link.far, reinterpret_cast<const sockaddr*>(&near_addr), sizeof near_addr);
  return link;
}

std::string run_session(const Link& link) {
  const int near = link.near;
  const int far = link.far;
  std::ostringstream seen;
  for (int i = 0; i < kRounds; ++i) {
    const std::string out = std::to_string(i) + "m";
    const ssize_t sent = send(near, out.data(), out.size(), 0);
    seen << "send " << outcome(sent, errno) << " far " << drain(far);
    const std::string back = std::to_string(i) + "r";
    send(far, back.data(), back.size(), 0);
    usleep(5'000);
    char buf[64];
    const ssize_t got = recv(near, buf, sizeof buf, 0);
    seen << " recv " << outcome(got, errno) << " ";
    if (got > 0) seen.write(buf, got);
    seen << "\n";
  }
  return seen.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  const bool record = role == "record" && argc == 5;
  if (!record && !(role == "replay" && argc == 4)) {
    std::fprintf(stderr, "usage: %s record <log> <outcomes> <seed> | replay <log> <outcomes>\n",
                 argv[0]);
    return 2;
  }
  // The library reads its environment at its first intercepted call, which comes next.
  setenv("QUARVELIX_CONFIG_SHM", region_name().c_str(), 1);
  setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
  setenv("QUARVELIX_RECORD_REPLAY_MODE", role.c_str(), 1);
  setenv("QUARVELIX_RECORD_REPLAY_PATH", argv[2], 1);
  if (record) {
    setenv("QUARVELIX_SEED", argv[4], 1);
  } else {
    unsetenv("QUARVELIX_SEED");
  }
  CHILD_CHECK(dlsym(RTLD_DEFAULT, "quarvelix_interceptor_is_active") != nullptr);
  alarm(60);
  close(socket(AF_INET, SOCK_DGRAM, 0));
  auto region = Region::open(region_name());
  CHILD_CHECK(region);
  Region::unlink(region_name());
  region->set_policy_name("stream-drill");
  // Linked first: the connects would be lost too.
  const Link link = make_link();
  // Only calls to the far end are faulted: files and the far socket pass untouched.
  quarvelix::control::RuleSet rules{};
  rules[0].enabled = 1;
  rules[0].address_match = QUARVELIX_ADDRESS_MATCH_EXACT;
  rules[0].family = QUARVELIX_FAMILY_IPV4;
  inet_pton(AF_INET, "127.0.0.2", rules[0].address);
  auto config = quarvelix::control::empty_config();
  config.loss_ppm = 500'000;
  config.duplicate_ppm = 300'000;
  config.duplicate_max_count = 1;
  config.target_rule_count = 1;
  region->write_thread(my_slot(), config, &rules);

  const std::string seen = run_session(link);
  region->write_thread(my_slot(), QuarvelixConfig{});
  if (record) {
    std::ofstream(argv[3], std::ios::binary) << seen;
    // Both faults were drawn: some calls lost, some sent twice.
    CHILD_CHECK(seen.find("E5") != std::string::npos);
    CHILD_CHECK(advanced_metrics().duplicate_decisions > 0);
    return 0;
  }
  CHILD_CHECK(seen == read_file(argv[3]));
  CHILD_CHECK(evaluations(engine_metrics()) == 0);  // every decision came from the log
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
