// quarvelix log: a recording as a table, or as JSON lines for scripts.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "recording.h"

namespace quarvelix::cli {

std::vector<RecordReplayEvent> read_recording(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw Failure(kExitFailure, path + ": " + std::strerror(errno));
  std::vector<RecordReplayEvent> events = read_event_file(path.c_str());
  if (events.empty() && st.st_size > 0) {
    throw Failure(kExitFailure, path + ": not a recording (no decision could be read)");
  }
  return events;
}

CommandBody add_log_command(CLI::App& app) {
  CLI::App* log = app.add_subcommand("log", "show a recording made with run --record");
  struct Arguments {
    std::string file;
    bool json = false;
  };
  auto args = std::make_shared<Arguments>();
  log->add_option("FILE", args->file, "the recording")->required();
  log->add_flag("--json", args->json,
                "one JSON object per line: site, decision, value, policy_name");
  log->footer(R"(Examples:
  quarvelix run --latency 20ms --loss 5% --record run.jsonl.gz -- ./client
  quarvelix log run.jsonl.gz
  quarvelix log --json run.jsonl.gz | grep connect_pre)");
  return [args] {
    const std::vector<RecordReplayEvent> events = read_recording(args->file);
    if (args->json) {
      for (const RecordReplayEvent& event : events)
        std::printf("%s\n", encode_event(event).c_str());
    } else {
      std::fputs(log_table(events).c_str(), stdout);
    }
    return 0;
  };
}

}  // namespace quarvelix::cli
