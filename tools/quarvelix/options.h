// The policy options that run and set share, registered from the settings table, and the
// policy they make together with a --policy file.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy.h"

namespace quarvelix::cli {

class PolicyOptions {
 public:
  // Adds every fault option, --target, --all-descriptors, --policy and --name.
  explicit PolicyOptions(CLI::App& app);

  // The --policy file (if any) with the command line's settings over it. Throws
  // UsageError.
  PolicySettings policy() const;
  // The command line's settings alone, and the --policy file ("" without one): run --watch
  // reads the file again and puts these over it each time.
  PolicySettings given() const;
  const std::string& policy_file() const { return policy_file_; }

  // The options given, as words in the order of the table, for the control library:
  // everything but --name (the region is chosen when it is opened).
  std::vector<std::string> words() const;

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, CLI::Option*> options_;
  std::vector<std::string> targets_;
  CLI::Option* all_descriptors_ = nullptr;
  std::string policy_file_;
  std::string name_;
  CLI::Option* name_option_ = nullptr;
};

}  // namespace quarvelix::cli
