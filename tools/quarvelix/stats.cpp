// quarvelix stats: decisions counted per site, the delays as a histogram, and a plot of
// both drawn by gnuplot when it is installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "policy.h"
#include "recording.h"

namespace quarvelix::cli {
namespace {

std::string find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Feeds the script to gnuplot on its standard input; its own messages reach stderr.
void draw(const std::string& script, const std::string& output) {
  const std::string gnuplot = find_in_path("gnuplot");
  if (gnuplot.empty()) {
    throw Failure(kExitFailure,
                  "--plot needs gnuplot, which is not installed: on Debian or Ubuntu, "
                  "sudo apt-get install gnuplot-nox (the statistics above need nothing)");
  }
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0)
    throw Failure(kExitFailure, std::string("pipe: ") + std::strerror(errno));
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    execl(gnuplot.c_str(), "gnuplot", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  // A gnuplot that stops reading must not kill us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  while (child > 0 && written < script.size()) {
    const ssize_t n = write(input[1], script.data() + written, script.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  close(input[1]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw Failure(kExitFailure, "gnuplot could not draw " + output);
  }
  struct stat st;
  if (stat(output.c_str(), &st) != 0 || st.st_size == 0) {
    throw Failure(kExitFailure, "gnuplot wrote nothing to " + output);
  }
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

CommandBody add_stats_command(CLI::App& app) {
  CLI::App* stats = app.add_subcommand("stats", "count a recording's decisions and delays");
  struct Arguments {
    std::string file;
    std::string plot;
  };
  auto args = std::make_shared<Arguments>();
  stats->add_option("FILE", args->file, "the recording")->required();
  stats->add_option("--plot", args->plot, "draw the delays and the decisions with gnuplot")
      ->type_name("OUT.png|OUT.svg");
  stats->footer(R"(Examples:
  quarvelix run --jitter 50ms --seed 1 --record run.jsonl.gz -- ./client
  quarvelix stats run.jsonl.gz
  quarvelix stats --plot delays.png run.jsonl.gz)");
  return [args] {
    if (!args->plot.empty() && !ends_with(args->plot, ".png") && !ends_with(args->plot, ".svg")) {
      throw UsageError("--plot: " + args->plot + " must end in .png or .svg");
    }
    const std::vector<RecordReplayEvent> events = read_recording(args->file);
    const RecordingSummary summary = summarize(events);
    std::fputs(stats_text(summary).c_str(), stdout);
    if (!args->plot.empty()) {
      std::fflush(stdout);
      draw(gnuplot_script(summary, events, args->plot), args->plot);
      std::printf("\nplot written to %s\n", args->plot.c_str());
    }
    return 0;
  };
}

}  // namespace quarvelix::cli
