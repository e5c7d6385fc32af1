// quarvelix show: a running program's policy in the units of the options, its targets,
// and how many descriptors its threads hold.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.h"
#include "policy.h"
#include "policy_text.h"
#include "runs.h"
#include "shm_runtime.h"
#include "text.h"

namespace quarvelix::cli {
namespace {

struct Arguments {
  std::string name;
  bool json = false;
};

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
  const size_t bound = region->bound_descriptor_count();

  if (args.json) {
    nlohmann::ordered_json out;
    out["name"] = args.name;
    out["pid"] = run.program;
    out["region"] = run.region;
    out["settings"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : settings) out["settings"][name] = value;
    out["targets"] = targets;
    out["bound_descriptors"] = bound;
    // Targets hold whatever bytes a controller wrote: ASCII only, with anything that is not
    // UTF-8 replaced, so the output is valid JSON and shows a terminal no control character.
    std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  std::printf("policy \"%s\": program %d, region %s\n", printable(args.name).c_str(),
              int(run.program), run.region.c_str());
  std::fputs(describe_policy(*policy).c_str(), stdout);
  std::printf("descriptors bound: %zu\n", bound);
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
