// One run of a recorded or replayed series of lookups through the preloaded library,
// driven by record_replay_runs.cmake:
//   resolver_record_replay record <log> <outcomes> <seed>
//   resolver_record_replay replay <log> <outcomes>
// Both runs give the thread a record that answers "no such name" to half its lookups, so
// the seeded draws decide the outcomes. A recording writes the outcomes it saw; a replay
// must see the same ones without the engine being asked. The library's log I/O meets the
// probes of record_io_probe.c. Only "localhost" is ever really looked up.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "control.h"
#include "library_exports.h"
#include "record_io_probe.h"
#include "record_replay_run.h"
#include "record_replay.h"
#include "shm_runtime.h"

namespace {

using quarvelix::control::Region;
using namespace quarvelix::testing_support;
using quarvelix::LayerStage;
using quarvelix::Nxdomain;
using quarvelix::tag_of;

constexpr int kLookups = 16;
constexpr const char* kPolicy = "resolver-drill";
constexpr std::string_view kMemberHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

uint32_t my_slot() { return quarvelix::slot_of(static_cast<uint32_t>(syscall(SYS_gettid))); }

// "0 127.0.0.1" for a resolved lookup, else the return code.
std::string lookup_localhost() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int ret = getaddrinfo("localhost", "80", &hints, &res);
  if (ret != 0) return std::to_string(ret);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return std::string("0 ") + text;
}

std::vector<std::string> run_lookups() {
  std::vector<std::string> outcomes;
  __atomic_store_n(&qx_probe_armed, 1, __ATOMIC_RELEASE);
  for (int i = 0; i < kLookups; ++i) outcomes.push_back(lookup_localhost());
  __atomic_store_n(&qx_probe_armed, 0, __ATOMIC_RELEASE);
  return outcomes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log member by member: each must carry the fixed header and inflate to one line.
// Nothing when a member is malformed.
std::optional<std::vector<std::string>> member_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (std::string_view(bytes).substr(pos, kMemberHeader.size()) != kMemberHeader) {
      return std::nullopt;
    }
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    char out[1024];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
    z.avail_in = static_cast<uInt>(bytes.size() - pos);
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_FINISH);
    const std::string line(out, z.total_out);
    pos += z.total_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || line.find('\n') != line.size() - 1) return std::nullopt;
    lines.push_back(line.substr(0, line.size() - 1));
  }
  return lines;
}

int check_recording(const std::string& log, const std::vector<std::string>& outcomes) {
  // One evaluation per lookup: the probes' nested lookups took no decision.
  CHILD_CHECK(evaluations(engine_metrics()) == kLookups);
  // The log is opened once and kept open: one write per decision.
  CHILD_CHECK(qx_probe_calls[QX_PROBE_OPEN] >= 1);
  CHILD_CHECK(qx_probe_calls[QX_PROBE_WRITE] >= kLookups);

  const auto lines = member_lines(read_file(log));
  CHILD_CHECK(lines && lines->size() == kLookups);
  bool saw_nxdomain = false;
  bool saw_continue = false;
  for (int i = 0; i < kLookups; ++i) {
    const auto event = quarvelix::decode_event((*lines)[i]);
    CHILD_CHECK(event && event->site == "dns_lookup" && event->policy_name == kPolicy);
    const bool nxdomain = event->decision == "nxdomain";
    CHILD_CHECK(nxdomain || event->decision == "continue");
    CHILD_CHECK(outcomes[i] == (nxdomain ? std::to_string(EAI_NONAME) : "0 127.0.0.1"));
    saw_nxdomain |= nxdomain;
    saw_continue |= !nxdomain;
  }
  CHILD_CHECK(saw_nxdomain && saw_continue);  // the draws decided
  return 0;
}

int check_replay(const std::vector<std::string>& outcomes, const std::vector<std::string>& after,
                 const std::string& recorded) {
  std::ostringstream seen;
  for (const auto& o : outcomes) seen << o << '\n';
  CHILD_CHECK(seen.str() == read_file(recorded));
  // Nothing was evaluated: every decision came from the log.
  const auto metrics = engine_metrics();
  CHILD_CHECK(evaluations(metrics) == 0);
  CHILD_CHECK(stage_counter(metrics, LayerStage::ResolverFaults, tag_of<Nxdomain>()) == 0);
  CHILD_CHECK(advanced_metrics().nxdomain_decisions == 0);
  // The log was read at the first decision; nothing was written.
  CHILD_CHECK(qx_probe_calls[QX_PROBE_OPEN] >= 1);
  CHILD_CHECK(qx_probe_calls[QX_PROBE_READ] >= 1);
  CHILD_CHECK(qx_probe_calls[QX_PROBE_CLOSE] >= 1);
  CHILD_CHECK(qx_probe_calls[QX_PROBE_WRITE] == 0);
  // The log is used up: every further decision fails.
  CHILD_CHECK(after.size() == 2);
  for (const std::string& o : after) CHILD_CHECK(o == std::to_string(EAI_FAIL));
  return 0;
}

int run(int argc, char** argv) {
  auto run = start_record_replay_run(argc, argv, kPolicy);
  if (!run) return 2;
  auto& region = run->region;
  auto config = quarvelix::control::empty_config();
  config.dns_nxdomain_ppm = 500'000;
  region->write_thread(my_slot(), config);

  const std::vector<std::string> outcomes = run_lookups();
  CHILD_CHECK(qx_probe_failures == 0);
  std::vector<std::string> after;
  if (!run->record) after = {lookup_localhost(), lookup_localhost()};
  // The record applies to every descriptor of the thread: the checks below read files.
  region->write_thread(my_slot(), QuarvelixConfig{});
  if (!run->record) return check_replay(outcomes, after, run->outcomes);
  if (check_recording(run->log, outcomes) != 0) return 1;
  std::ofstream out(run->outcomes, std::ios::binary);
  for (const auto& o : outcomes) out << o << '\n';
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
