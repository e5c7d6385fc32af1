// Fault options registered from the settings table, so the options, the policy-file keys
// and the record mapping never disagree.
#include "options.h"

namespace quarvelix::cli {

// Registers one command-line option for each row of the settings table, plus the scope, policy
// file and name options, and later collects those that were given. The parser writes through
// references into the members, so the object has to stay in place until parsing is done. given,
// policy and words make sense after that, since they rely on the options' counts. A setting
// without an entry in values_ is a switch, and its text becomes "true".
PolicyOptions::PolicyOptions(CLI::App& app) {
  for (const SettingInfo& info : setting_infos()) {
    const std::string name(info.name);
    const std::string flag = "--" + name;
    CLI::Option* option = nullptr;
    if (info.value_hint.empty()) {
      option = app.add_flag(flag)->description(std::string(info.help));
    } else {
      // values_[name] creates the entry the parser writes to; references into a std::map stay
      // valid as more entries are added. With TakeLast, "--loss 1% --loss 2%" means 2% and is no
      // error.
      option = app.add_option(flag, values_[name], std::string(info.help))
                   ->type_name(std::string(info.value_hint))
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    option->group(std::string(info.group));
    options_[name] = option;
  }
  const std::string targets = "Targets (default: every IP peer and every name lookup)";
  app.add_option("--target", targets_,
                 "faults apply only to matching calls: host=*.example.com, sni=api.example.com, "
                 "addr=10.0.0.0/8, addr=::1, port=443, port=8000-8100, proto=tcp|udp, "
                 "combined with commas; up to 8, where a target of only port= or proto= counts as two "
                 "(\"default\" for the default)")
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->group(targets);
  all_descriptors_ = app.add_flag("--all-descriptors")
                         ->description("fault every descriptor (files, pipes, Unix sockets too)")
                         ->group(targets);
  app.add_option("--policy", policy_file_, "settings from a TOML file; options given here win")
      ->type_name("FILE.toml")
      ->group("Policy");
  name_option_ = app.add_option("--name", name_, "the policy's name (at most 32 bytes)")
                     ->type_name("NAME")
                     ->group("Policy");
}

PolicySettings PolicyOptions::policy() const {
  if (policy_file_.empty()) return given();
  // The command line goes in as the overrides, so it wins over the file, and a rewrite or schedule
  // given there also displaces a different one from the file.
  return merge(read_policy_file(policy_file_), given());
}

PolicySettings PolicyOptions::given() const {
  PolicySettings given;
  for (const auto& [name, option] : options_) {
    // The count, not the text, tells whether an option was given: values_ has an entry for each
    // valued option, given or not.
    if (option->count() == 0) continue;
    const auto value = values_.find(name);
    given.settings[name] = {value == values_.end() ? "true" : value->second, "--" + name};
  }
  for (const std::string& target : targets_) given.targets.push_back({target, "--target"});
  if (all_descriptors_->count() != 0)
    given.all_descriptors = SettingValue{"true", "--all-descriptors"};
  // The count is tested here too, so an explicitly empty --name is passed on and can be refused
  // later instead of passing for no name.
  if (name_option_->count() != 0) given.name = SettingValue{name_, "--name"};
  return given;
}

std::vector<std::string> PolicyOptions::words() const {
  std::vector<std::string> out;
  for (const auto& [name, option] : options_) {
    if (option->count() == 0) continue;
    out.push_back("--" + name);
    const auto value = values_.find(name);
    // A valued option adds two words, such as "--loss" and "1%"; a switch has no entry and adds
    // one.
    if (value != values_.end()) out.push_back(value->second);
  }
  for (const std::string& target : targets_) {
    out.push_back("--target");
    out.push_back(target);
  }
  if (all_descriptors_->count() != 0) out.push_back("--all-descriptors");
  if (!policy_file_.empty()) {
    out.push_back("--policy");
    out.push_back(policy_file_);
  }
  return out;
}

}  // namespace quarvelix::cli
