// quarvelix stats: decisions counted per site, the delays as a histogram, and a plot of
// both drawn by gnuplot when it is installed, from data files it reads as data.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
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
#include "text.h"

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

// A file with `data` that lives only as long as it is open: nothing is left behind, however
// the command ends.
int data_file(const std::string& data) {
  const int fd = memfd_create("quarvelix-plot", MFD_CLOEXEC);
  if (fd < 0) throw Failure(kExitFailure, std::string("memfd_create: ") + std::strerror(errno));
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw Failure(kExitFailure, std::string("writing the plot data: ") + std::strerror(errno));
    }
    written += size_t(n);
  }
  return fd;
}

// The data files reach gnuplot as descriptors 3 and 4 (the script reads them as
// /dev/fd/3 and /dev/fd/4); the script comes on its standard input; its own messages reach
// stderr.
constexpr int kDelayDataFd = 3;
constexpr int kDecisionDataFd = 4;

void draw(const RecordingSummary& summary, const std::string& output) {
  const std::string gnuplot = find_in_path("gnuplot");
  if (gnuplot.empty()) {
    throw Failure(kExitFailure,
                  "--plot needs gnuplot, which is not installed: on Debian or Ubuntu, "
                  "sudo apt-get install gnuplot-nox (the statistics above need nothing)");
  }
  const int delays = data_file(gnuplot_delay_data(summary));
  const int decisions = data_file(gnuplot_decision_data(summary));
  const std::string script =
      gnuplot_script(summary, output, "/dev/fd/" + std::to_string(kDelayDataFd),
                     "/dev/fd/" + std::to_string(kDecisionDataFd));
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    close(delays);
    close(decisions);
    throw Failure(kExitFailure, std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    // Out of the way first, so that neither lands on the other's number.
    const int high_delays = fcntl(delays, F_DUPFD_CLOEXEC, 10);
    const int high_decisions = fcntl(decisions, F_DUPFD_CLOEXEC, 10);
    if (high_delays < 0 || high_decisions < 0 || dup2(high_delays, kDelayDataFd) < 0 ||
        dup2(high_decisions, kDecisionDataFd) < 0) {
      _exit(127);
    }
    execl(gnuplot.c_str(), "gnuplot", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(delays);
  close(decisions);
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
      throw UsageError("--plot: " + in_quotes(args->plot) + " must end in .png or .svg");
    }
    if (printable(args->plot) != args->plot) {
      throw UsageError("--plot: " + in_quotes(args->plot) + " holds a control character");
    }
    RecordingSummary summary;
    const RecordingReport report = read_recording_file(
        args->file, [&summary](uint64_t, RecordReplayEvent&& event) { summary.add(event); });
    std::fputs(stats_text(summary).c_str(), stdout);
    if (!args->plot.empty()) {
      std::fflush(stdout);
      draw(summary, args->plot);
      std::printf("\nplot written to %s\n", args->plot.c_str());
    }
    std::fflush(stdout);
    if (!report.clean()) {
      throw Failure(kExitFailure, args->file + ": " + report.problem() +
                                      " (the figures above are of what could be read)");
    }
    return 0;
  };
}

}  // namespace quarvelix::cli
