// quarvelix: run any program under network faults, change them live, read recordings.
#include <cstdio>
#include <cstring>
#include <map>

#include "commands.h"
#include "policy.h"
#include "text.h"

// Splits the command line at the first "--", checks the command word, parses what stands before
// the split and runs the body of the chosen command. The words after the split go to
// add_run_command and are kept from the parser. Usage mistakes found along the way return
// kExitUsage before a body runs. What a body throws is printed here and mapped to an exit status.
int main(int argc, char** argv) {
  using namespace quarvelix::cli;
  CLI::App app{"Network faults for any program: no root, no proxy, per target, repeatable.",
               "quarvelix"};
  app.get_formatter()->column_width(36);
  app.require_subcommand(1);
  app.set_version_flag("--version", "quarvelix " QUARVELIX_VERSION);
  app.footer(R"(Examples:
  quarvelix run --latency 100ms -- curl -s http://localhost:8080/
  quarvelix run --name api --loss 1% --target port=5432 -- ./server
  quarvelix set --name api --latency 300ms
  quarvelix run --policy policy.toml --watch -- ./server   (edit policy.toml to change faults)
  quarvelix show --name api
  quarvelix run --seed 7 --record run.jsonl.gz --jitter 20ms -- ./client
  quarvelix stats --plot delays.png run.jsonl.gz

See quarvelix COMMAND --help for each command's options.)");
  // The program run starts, and its arguments, are never read as options.
  int options_end = argc;
  std::vector<std::string> command;
  // For "quarvelix run --loss 1% -- curl -s", options_end is 4 and command holds "curl" and "-s".
  // Without a "--" options_end stays argc and command stays empty.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      options_end = i;
      command.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  std::map<std::string, CommandBody> bodies = {
      {"run", add_run_command(app, command)}, {"set", add_set_command(app)},
      {"show", add_show_command(app)},        {"ls", add_ls_command(app)},
      {"log", add_log_command(app)},          {"stats", add_stats_command(app)},
  };
  // The command word: the parser would only say that one is required.
  for (int i = 1; i < options_end; ++i) {
    const std::string_view word = argv[i];
    // Options before the command word are passed over. An empty word is not, so it is refused as
    // an unknown command.
    if (!word.empty() && word[0] == '-') continue;
    if (bodies.count(std::string(word)) == 0) {
      std::fprintf(stderr,
                   "quarvelix: unknown command %s (the commands: run, set, show, ls, log, stats; "
                   "see quarvelix --help)\n",
                   in_quotes(word).c_str());
      return kExitUsage;
    }
    // Later words belong to the command, as option values or arguments, so the first one alone is
    // checked.
    break;
  }
  // Unknown words are reported by main, first one first.
  for (CLI::App* sub : app.get_subcommands({})) sub->allow_extras();
  try {
    // The shortened count hides "--" and everything after it from the parser.
    app.parse(options_end, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    std::fprintf(stderr, "quarvelix: %s\n(see quarvelix --help and quarvelix COMMAND --help)\n",
                 error.what());
    return kExitUsage;
  }
  // Without a filter argument this gives the commands that were parsed, unlike the call above,
  // which gives all that are registered.
  for (CLI::App* sub : app.get_subcommands()) {
    const std::vector<std::string> extra = sub->remaining();
    if (extra.empty()) continue;
    // A lone "-" has size 1 and counts as an argument, not as an option.
    const bool option = extra.front().size() > 1 && extra.front()[0] == '-';
    std::fprintf(stderr, "quarvelix %s: %s %s%s\n", sub->get_name().c_str(),
                 option ? "unknown option" : "unexpected argument", extra.front().c_str(),
                 sub->get_name() == "run" && !option ? " (the program goes after --)" : "");
    return kExitUsage;
  }
  if (options_end != argc && !app.got_subcommand("run")) {
    std::fprintf(stderr, "quarvelix: only run takes a program after --\n");
    return kExitUsage;
  }
  try {
    // Handlers below are tried in order, so the general one stands last: a UsageError gives
    // kExitUsage, a Failure its own status, another exception kExitFailure.
    for (const auto& [name, body] : bodies) {
      if (app.got_subcommand(name)) return body();
    }
  } catch (const UsageError& error) {
    std::fprintf(stderr, "quarvelix: %s\n", error.what());
    return kExitUsage;
  } catch (const Failure& error) {
    std::fprintf(stderr, "quarvelix: %s\n", error.what());
    return error.status();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarvelix: %s\n", error.what());
    return kExitFailure;
  }
  return kExitUsage;
}
