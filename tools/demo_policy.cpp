// Sets up a policy region for `make demo`: every thread slot gets the same record, so
// whichever thread the demo program uses is faulted. The command-line tool proper will
// replace this.
//
//   demo_policy apply NAME LATENCY_MS NXDOMAIN(0|1)   create NAME and write the policy
//   demo_policy remove NAME                            unlink NAME
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: demo_policy apply NAME LATENCY_MS NXDOMAIN(0|1)\n"
               "       demo_policy remove NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quarvelix::control::Region;
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) return Region::unlink(argv[2]) ? 0 : 1;
  if (argc != 5 || std::strcmp(argv[1], "apply") != 0) return usage();

  auto region = Region::create(argv[2]);
  if (!region) {
    std::fprintf(stderr, "demo_policy: cannot create region %s\n", argv[2]);
    return 1;
  }
  QuarvelixConfig policy = quarvelix::control::empty_config();
  policy.latency_ns = std::strtoull(argv[3], nullptr, 10) * 1'000'000ull;
  policy.dns_nxdomain_ppm = std::strcmp(argv[4], "1") == 0 ? 1'000'000 : 0;
  region->write_all_threads(policy);
  region->set_policy_name("demo");
  return 0;
}
