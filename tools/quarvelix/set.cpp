// quarvelix set: changes a running program's policy, the process-wide default, in one
// pass of the writer protocol, so every thread goes from the old policy to the new one
// at once; settings that are not given keep their values.
#include <quarvelix/control.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "commands.h"
#include "options.h"
#include "runs.h"
#include "shm_runtime.h"
#include "socket_runtime.h"

namespace quarvelix::cli {
namespace {

// A region written by a run that predates the default holds the policy in every thread
// slot: each slot is changed in turn.
void set_every_thread(control::Region& region, const RunInfo& run, const PolicySettings& policy,
                      const std::optional<Scope>& scope, uint64_t now) {
  if (scope && scope->rule_count != 0) {
    // A run without rules did not reserve room for them.
    const control::Extent rule_area[] = {
        {QUARVELIX_RULE_AREA_OFFSET, QUARVELIX_BINDING_TABLE_OFFSET - QUARVELIX_RULE_AREA_OFFSET}};
    if (const int error = control::reserve_extents(run.region, rule_area)) {
      throw Failure(kExitFailure, "cannot make room for the targets in /dev/shm: " +
                                      std::string(std::strerror(error)));
    }
  }
  // A slot that cannot be read now (a thread of the program is changing it in-band) gets
  // the change on the record of the program's main thread.
  const auto main_thread = region.read_thread(slot_of(static_cast<uint32_t>(run.program)));
  QuarvelixConfig fallback = control::empty_config();
  apply_command_defaults(fallback);
  if (main_thread) fallback = main_thread->record;
  // Settings that contradict the running policy are refused before any slot is written.
  QuarvelixConfig against_running = fallback;
  apply_settings(policy, now, against_running);
  for (uint32_t slot = 0; slot < QUARVELIX_THREAD_SLOTS; ++slot) {
    const auto current = region.read_thread(slot);
    QuarvelixConfig record = current ? current->record : fallback;
    apply_settings(policy, now, record);
    if (scope) record.target_rule_count = scope->rule_count;
    region.write_thread(slot, record, scope && scope->rule_count != 0 ? &scope->rules : nullptr);
  }
}

// Reports a failure of the control library as the command's own.
void check(int status) {
  if (status == QUARVELIX_CONTROL_OK) return;
  const std::string message = quarvelix_control_error();
  if (status == QUARVELIX_CONTROL_USAGE) throw UsageError(message);
  throw Failure(kExitFailure, message);
}

// The default changes through the control library, as a test's own code changes it.
void set_default(const RunInfo& run, const std::vector<std::string>& words) {
  QuarvelixControl* handle = nullptr;
  check(quarvelix_control_open(run.region.c_str(), &handle));
  const std::unique_ptr<QuarvelixControl, void (*)(QuarvelixControl*)> owned(
      handle, quarvelix_control_close);
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  check(quarvelix_control_apply_words(handle, QUARVELIX_SCOPE_RUN, 0, argv.data(), argv.size()));
}

int set_policy(const PolicyOptions& options) {
  const PolicySettings policy = options.policy();
  if (!policy.name) {
    throw UsageError("--name is required: the policy of the running program (see quarvelix ls)");
  }
  if (policy.settings.empty() && !policy.has_scope()) {
    throw UsageError("nothing to change: give a fault option, a --target or --all-descriptors");
  }
  const uint64_t now = monotonic_now_ns();
  // Every value is checked before anything is written.
  QuarvelixConfig trial = control::empty_config();
  apply_settings(policy, now, trial);
  std::optional<Scope> scope;
  if (policy.has_scope()) scope = build_scope(policy);

  const RunInfo run = find_run(policy.name->text);
  std::optional<control::Region> region = control::Region::open(run.region);
  if (!region)
    throw Failure(kExitFailure, "cannot open " + run.region + ": " + std::strerror(errno));
  if (!region->has_default()) {
    set_every_thread(*region, run, policy, scope, now);
    return 0;
  }
  // Threads that changed their own record in-band keep it.
  set_default(run, options.words());
  return 0;
}

}  // namespace

CommandBody add_set_command(CLI::App& app) {
  CLI::App* set = app.add_subcommand("set", "change the policy of a program started with run");
  auto options = std::make_shared<PolicyOptions>(*set);
  set->footer(R"(Only the settings given change; "off" or 0 turns a fault off. A ramp or an
on/off cycle given here starts again now. Targets given here replace the old ones.

Examples:
  quarvelix run --name api --latency 50ms -- ./server &
  quarvelix set --name api --latency 500ms --loss 2%
  quarvelix set --name api --latency off --conn-error reset:10% --target port=5432
  quarvelix set --name api --target default)");
  return [options] { return set_policy(*options); };
}

}  // namespace quarvelix::cli
