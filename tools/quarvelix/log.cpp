// quarvelix log: a recording as a table, or as JSON lines for scripts, written as it is
// read.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "input_file.h"
#include "recording.h"

namespace quarvelix::cli {

// Prints the events of a recording while it is being read, as table rows or as JSON lines.
// read_recording pulls bytes from the open file through one callback and hands events to another,
// so the recording is not collected here first. A FileError becomes a Failure, which main prints
// and turns into the exit status.
RecordingReport read_recording_file(const std::string& path, const TakeEvent& take) {
  try {
    InputFile file(path);
    return read_recording(
        [&file](char* buffer, size_t capacity) { return file.read(buffer, capacity); }, take);
  } catch (const FileError& error) {
    throw Failure(kExitFailure, error.what());
  }
}

CommandBody add_log_command(CLI::App& app) {
  CLI::App* log = app.add_subcommand("log", "show a recording made with run --record");
  struct Arguments {
    std::string file;
    bool json = false;
  };
  // The parser keeps references to these fields and fills them after this function has returned;
  // the pointer copied into the returned body keeps them alive.
  auto args = std::make_shared<Arguments>();
  log->add_option("FILE", args->file, "the recording")->required();
  log->add_flag("--json", args->json,
                "one JSON object per line: site, decision, value, policy_name");
  log->footer(R"(A damaged recording is shown up to the damage, which is then reported (exit 1).

Examples:
  quarvelix run --latency 20ms --loss 5% --record run.jsonl.gz -- ./client
  quarvelix log run.jsonl.gz
  quarvelix log --json run.jsonl.gz | grep connect_pre)");
  return [args] {
    LogTable table([](const std::string& text) { std::fputs(text.c_str(), stdout); });
    const RecordingReport report =
        read_recording_file(args->file, [&](uint64_t, RecordReplayEvent&& event) {
          if (args->json) {
            std::printf("%s\n", json_line(event).c_str());
          } else {
            table.add(event);
          }
        });
    if (!args->json) table.finish();
    // Events still in the buffer go out before the throw, as main reports the problem on stderr.
    std::fflush(stdout);
    if (!report.clean()) throw Failure(kExitFailure, args->file + ": " + report.problem());
    return 0;
  };
}

}  // namespace quarvelix::cli
