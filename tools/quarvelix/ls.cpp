// quarvelix ls: the regions run made, whether their program is alive, and with --clean
// the removal of those whose program is gone.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "runs.h"

namespace quarvelix::cli {
namespace {

struct Arguments {
  bool clean = false;
  bool json = false;
};

int list(const Arguments& args) {
  std::vector<RunInfo> runs = list_runs();
  std::vector<bool> removed(runs.size(), false);
  for (size_t i = 0; i < runs.size(); ++i) {
    if (args.clean && !runs[i].alive) removed[i] = control::Region::unlink(runs[i].region);
  }
  auto state = [&](size_t i) { return removed[i] ? "removed" : runs[i].alive ? "alive" : "gone"; };
  if (args.json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t i = 0; i < runs.size(); ++i) {
      out.push_back({{"name", runs[i].name.value_or("")},
                     {"pid", runs[i].program},
                     {"state", state(i)},
                     {"region", runs[i].region}});
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  if (runs.empty()) return 0;
  size_t width = 4;
  for (const RunInfo& run : runs) width = std::max(width, run.name.value_or("-").size());
  std::printf("%-*s  %8s  %-7s  %s\n", int(width), "NAME", "PID", "STATE", "REGION");
  for (size_t i = 0; i < runs.size(); ++i) {
    std::printf("%-*s  %8d  %-7s  %s\n", int(width), runs[i].name.value_or("-").c_str(),
                int(runs[i].program), state(i), runs[i].region.c_str());
  }
  return 0;
}

}  // namespace

CommandBody add_ls_command(CLI::App& app) {
  CLI::App* ls = app.add_subcommand("ls", "list the programs started with run");
  auto args = std::make_shared<Arguments>();
  ls->add_flag("--clean", args->clean, "remove the regions whose program is gone");
  ls->add_flag("--json", args->json, "a JSON array");
  ls->footer(R"(A region is left behind only when run itself is killed with SIGKILL.

Examples:
  quarvelix ls
  quarvelix ls --clean)");
  return [args] { return list(*args); };
}

}  // namespace quarvelix::cli
