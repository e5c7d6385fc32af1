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

// How many descriptor records a run backs: those the library clears as the program
// closes its first descriptors, up to its descriptor limit and at most 4,096 (3.4 MiB).
// The library leaves the records of higher descriptors alone.
uint32_t run_descriptor_records(uint64_t descriptor_limit);

// Holds a policy name for as long as the run lives, so that two runs never start under
// one name: an abstract Unix socket named after the user and the policy, which the kernel
// releases however the run ends (SIGKILL included) and which leaves no file behind.
class NameClaim {
 public:
  // Throws UsageError, naming the policy and `origin` (the option or file that gave
  // the name), when another run of this user holds the name.
  NameClaim(const std::string& name, const std::string& origin);
  ~NameClaim();
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

 private:
  int fd_ = -1;
};

struct RunInfo {
  std::string region;  // "/quarvelix-run.123"
  pid_t program = 0;
  std::optional<std::string> name;
  bool alive = false;
};

// This user's run regions, by program id.
std::vector<RunInfo> list_runs();

// The live run whose policy is called `name`. A run started a moment ago may not have
// named its region yet, so a name not found is looked for again for up to a second.
// Throws Failure when there is none, or more than one.
RunInfo find_run(const std::string& name);

}  // namespace quarvelix::cli
