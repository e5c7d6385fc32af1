// quarvelix ls: the regions run made, whether their program is alive, and with --clean
// the removal of those whose program is gone.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "runs.h"
#include "text.h"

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
  if (args.clean) remove_stale_name_locks();
  auto state = [&](size_t i) { return removed[i] ? "removed" : runs[i].alive ? "alive" : "gone"; };
  if (args.json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t i = 0; i < runs.size(); ++i) {
      out.push_back({{"name", runs[i].name.value_or("")},
                     {"pid", runs[i].program},
                     {"state", state(i)},
                     {"region", runs[i].region}});
    }
    // ASCII only: a name may hold control characters (shown as \u escapes).
    std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  if (runs.empty()) return 0;
  // A program's name, the default policy name, may hold any character but NUL.
  std::vector<std::string> names;
  for (const RunInfo& run : runs) names.push_back(run.name ? printable(*run.name) : "-");
  size_t width = 4;
  for (const std::string& name : names) width = std::max(width, name.size());
  std::printf("%-*s  %8s  %-7s  %s\n", int(width), "NAME", "PID", "STATE", "REGION");
  for (size_t i = 0; i < runs.size(); ++i) {
    std::printf("%-*s  %8d  %-7s  %s\n", int(width), names[i].c_str(), int(runs[i].program),
                state(i), runs[i].region.c_str());
  }
  return 0;
}

}  // namespace

CommandBody add_ls_command(CLI::App& app) {
  CLI::App* ls = app.add_subcommand("ls", "list the programs started with run");
  auto args = std::make_shared<Arguments>();
  ls->add_flag("--clean", args->clean,
               "remove the regions whose program is gone, and the name locks of killed runs");
  ls->add_flag("--json", args->json, "a JSON array");
  ls->footer(R"(A region (and a name lock) is left behind only when run itself is killed with
SIGKILL.

Examples:
  quarvelix ls
  quarvelix ls --clean)");
  return [args] { return list(*args); };
}

}  // namespace quarvelix::cli
