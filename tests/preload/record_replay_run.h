// The set-up shared by the record/replay run programs that record_replay_runs.cmake
// drives: the command line, the library's environment, and the region the library
// creates at the program's first intercepted call.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "control.h"

namespace quarvelix::testing_support {

// One run: `<program> record <log> <outcomes> <seed>` or `<program> replay <log> <outcomes>`.
struct RecordReplayRun {
  bool record = false;
  std::string log;
  std::string outcomes;
  std::optional<control::Region> region;
};

// Parses the command line, sets the library's environment, makes the library create the
// region (named after the program and this process) and maps it, named `policy`; the
// region's name is removed at once. Nothing on a usage or set-up failure, with a message.
inline std::optional<RecordReplayRun> start_record_replay_run(int argc, char** argv,
                                                              const char* policy) {
  const std::string role = argc > 1 ? argv[1] : "";
  RecordReplayRun run;
  run.record = role == "record" && argc == 5;
  if (!run.record && !(role == "replay" && argc == 4)) {
    std::fprintf(stderr, "usage: %s record <log> <outcomes> <seed> | replay <log> <outcomes>\n",
                 argv[0]);
    return std::nullopt;
  }
  run.log = argv[2];
  run.outcomes = argv[3];
  const std::string name = "/qx_rr_" + std::string(policy) + "_" + std::to_string(getpid());
  // The library reads its environment at its first intercepted call, which comes next.
  setenv("QUARVELIX_CONFIG_SHM", name.c_str(), 1);
  setenv("QUARVELIX_SHM_OPEN_MODE", "creator", 1);
  setenv("QUARVELIX_RECORD_REPLAY_MODE", role.c_str(), 1);
  setenv("QUARVELIX_RECORD_REPLAY_PATH", run.log.c_str(), 1);
  if (run.record) {
    setenv("QUARVELIX_SEED", argv[4], 1);
  } else {
    unsetenv("QUARVELIX_SEED");
  }
  if (dlsym(RTLD_DEFAULT, "quarvelix_interceptor_is_active") == nullptr) {
    std::fprintf(stderr, "the library is not preloaded\n");
    return std::nullopt;
  }
  // A deadlock inside the library ends the run instead of hanging it.
  alarm(60);
  close(socket(AF_INET, SOCK_DGRAM, 0));
  run.region = control::Region::open(name);
  control::Region::unlink(name);
  if (!run.region) {
    std::fprintf(stderr, "the library did not create %s\n", name.c_str());
    return std::nullopt;
  }
  run.region->set_policy_name(policy);
  return run;
}

}  // namespace quarvelix::testing_support
