// The regions that run creates: their names, where they are, whose program is alive, and
// which run a policy name stands for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"

namespace quarvelix::cli {

// Named after the program's process id: unique among live processes, and the id ls needs
// to tell whether the program is still there.
std::string run_region_name(pid_t program);
// The program's id from a name in the shared-memory directory ("quarvelix-run.123").
std::optional<pid_t> program_of_entry(std::string_view entry);

// What a run will write, for reserving it before the first write: the thread records and
// the policy name, the rule sets when there are rules, the binding table, and the
// descriptor records the library clears as the program closes its first `descriptors`
// descriptors.
std::vector<control::Extent> run_extents(bool with_rules, uint64_t descriptors);

struct RunInfo {
  std::string region;  // "/quarvelix-run.123"
  pid_t program = 0;
  std::optional<std::string> name;
  bool alive = false;
};

// This user's run regions, by program id.
std::vector<RunInfo> list_runs();

// The live run whose policy is called `name`. Throws Failure when there is none, or more
// than one.
RunInfo find_run(const std::string& name);

}  // namespace quarvelix::cli
