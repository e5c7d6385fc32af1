// The subcommands of quarvelix. Each registers its options on the parser and, once the
// command line is parsed, runs and answers with the process's exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "policy.h"
#include "recording.h"

namespace quarvelix::cli {

// Exit statuses of quarvelix itself, in the manner of env, nice and timeout: a run exits
// with its program's status, so the command's own failures keep out of the usual range.
inline constexpr int kExitFailure = 1;       // set, show, ls, log, stats could not do it
inline constexpr int kExitUsage = 2;         // a refused option or value; nothing started
inline constexpr int kExitRunFailure = 125;  // run could not start the program
inline constexpr int kExitCannotExecute = 126;
inline constexpr int kExitNotFound = 127;


using CommandBody = std::function<int()>;

// Reads the recording at `path` (a regular file only), handing on each event as it is
// read. Throws Failure when the file cannot be read; what was wrong inside it is in the
// report.
RecordingReport read_recording_file(const std::string& path, const TakeEvent& take);

// `command` is what followed "--" on the command line: the program and its arguments.
CommandBody add_run_command(CLI::App& app, std::vector<std::string> command);
CommandBody add_set_command(CLI::App& app);
CommandBody add_show_command(CLI::App& app);
CommandBody add_ls_command(CLI::App& app);
CommandBody add_log_command(CLI::App& app);
CommandBody add_stats_command(CLI::App& app);

}  // namespace quarvelix::cli
