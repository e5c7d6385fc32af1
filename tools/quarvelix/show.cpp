// quarvelix show: a running program's policy in the units of the options, its targets,
// and how many descriptors its threads hold.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "commands.h"
#include "policy.h"
#include "policy_text.h"
#include "process_entries.h"
#include "runs.h"
#include "shm_runtime.h"
#include "text.h"

namespace quarvelix::cli {
namespace {

struct Arguments {
  std::string name;
  bool json = false;
};

struct ProcessCount {
  uint32_t pid;
  size_t bound;
};

// Descriptors bound per process: the binding owner's in the shared table, every other
// process's as its library counted them in its entry. Nothing for a region without an
// owner, whose table all processes share.
std::vector<ProcessCount> descriptor_counts(const control::Region& region, uint32_t owner,
                                            size_t shared) {
  std::vector<ProcessCount> counts;
  if (owner == 0) return counts;
  counts.push_back({owner, shared});
  for (const control::ProcessInfo& entry : region.processes()) {
    // An entry outlives its process until another claims it.
    if (entry.process.pid == owner || !process_alive(entry.process)) continue;
    counts.push_back({entry.process.pid, static_cast<size_t>(entry.bound_descriptors)});
  }
  return counts;
}

int show_policy(const Arguments& args) {
  const RunInfo run = find_run(args.name);
  const auto region = control::Region::open(run.region);
  // The default, which set changes; a run that predates it wrote every thread slot.
  std::optional<control::Policy> policy;
  if (region) {
    policy = region->has_default() ? region->read_default()
                                   : region->read_thread(slot_of(static_cast<uint32_t>(run.program)));
  }
  if (!policy) throw Failure(kExitFailure, run.region + " holds no readable policy");
  const auto settings = render_settings(policy->record);
  const auto targets = render_scope(policy->rules, policy->record.target_rule_count);
  // The shared table holds the program's descriptors (every process's, for a region made
  // before processes had tables of their own); every other process counts its own.
  const size_t shared = region->bound_descriptor_count();
  const uint32_t owner = region->binding_owner();
  const std::vector<ProcessCount> per_process = descriptor_counts(*region, owner, shared);
  size_t bound = shared;
  for (const ProcessCount& process : per_process) {
    if (process.pid != owner) bound += process.bound;
  }

  if (args.json) {
    nlohmann::ordered_json out;
    out["name"] = args.name;
    out["pid"] = run.program;
    out["region"] = run.region;
    out["settings"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : settings) out["settings"][name] = value;
    out["targets"] = targets;
    out["bound_descriptors"] = bound;
    out["processes"] = nlohmann::ordered_json::array();
    for (const ProcessCount& process : per_process) {
      out["processes"].push_back({{"pid", process.pid}, {"bound_descriptors", process.bound}});
    }
    // Targets hold whatever bytes a controller wrote: ASCII only, with anything that is not
    // UTF-8 replaced, so the output is valid JSON and shows a terminal no control character.
    std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  std::printf("policy \"%s\": program %d, region %s\n", printable(args.name).c_str(),
              int(run.program), run.region.c_str());
  std::fputs(describe_policy(*policy).c_str(), stdout);
  std::printf("descriptors bound: %zu\n", bound);
  for (const ProcessCount& process : per_process) {
    std::printf("  process %u: %zu\n", process.pid, process.bound);
  }
  return 0;
}

}  // namespace

CommandBody add_show_command(CLI::App& app) {
  CLI::App* show = app.add_subcommand("show", "show the policy of a program started with run");
  auto args = std::make_shared<Arguments>();
  show->add_option("--name", args->name, "the policy's name (see quarvelix ls)")->required();
  show->add_flag("--json", args->json, "one JSON object");
  show->footer(R"(Examples:
  quarvelix show --name curl
  quarvelix show --name api --json)");
  return [args] { return show_policy(*args); };
}

}  // namespace quarvelix::cli
