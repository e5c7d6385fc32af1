// The regions that run creates: their names, where they are, whose program is alive, and
// which run a policy name stands for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "run_names.h"

namespace quarvelix::cli {

// The region of `program` started by this quarvelix process (run_names.h): its id and a
// random token drawn when quarvelix starts, so that the program it forks, which names its
// region itself, and run derive the same name, and no other user can make it first.
std::string run_region_name(pid_t program);

// How many descriptor records a run backs: those the library clears as the program
// closes its first descriptors, up to its descriptor limit and at most 4,096 (3.4 MiB).
// The library leaves the records of higher descriptors alone.
uint32_t run_descriptor_records(uint64_t descriptor_limit);

// Holds a policy name for as long as the run lives, so that two runs never start under
// one name: a lock (flock) on the name's file in the user's own lock directories under
// /dev/shm, which the kernel releases however the run ends (SIGKILL included). Only this
// user's runs can hold a name of this user's. The file is removed when the claim ends.
class NameClaim {
 public:
  // Throws UsageError, naming the policy, `origin` (the option or file that gave the name)
  // and the process id of the run that holds it, when another run of this user holds the
  // name; Failure when no lock directory can be made.
  NameClaim(const std::string& name, const std::string& origin);
  ~NameClaim();
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

 private:
  void release();

  std::string file_;                        // the name's lock file
  std::vector<std::pair<int, int>> locks_;  // per lock directory: it, and the locked file
};

// Removes the lock files that runs killed outright left behind (those no run holds).
void remove_stale_name_locks();

struct RunInfo {
  std::string region;  // "/quarvelix-run.123.0123456789abcdef"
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
