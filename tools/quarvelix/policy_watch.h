// run --watch: the policy file read again on every tick; content that changed and then held
// still for a tick is checked as --policy is and, when good, put in force; when not, it is
// refused once with the reason and the policy in force stays. A file that cannot be read
// is reported once the same way. No thread, no descriptor: run ticks it while it waits.
#pragma once

#include <functional>
#include <string>

namespace quarvelix::cli {

class PolicyWatch {
 public:
  // The file's content; throws (FileError) when it cannot be read.
  using Read = std::function<std::string()>;
  // Checks the content and puts it in force; throws (UsageError) when it is refused.
  using Apply = std::function<void(const std::string& content)>;
  // Says why a content was refused or the file could not be read.
  using Report = std::function<void(const std::string& reason)>;

  // `in_force` is the content the policy in force came from.
  PolicyWatch(std::string in_force, Read read, Apply apply, Report report);

  // Reads the file once and acts on what held still since the last tick. Never throws.
  void tick();

 private:
  // What one read gave: the content, or why there is none.
  struct Observation {
    bool readable = true;
    std::string text;
    bool operator==(const Observation&) const = default;
  };
  Observation observe() const;

  Read read_;
  Apply apply_;
  Report report_;
  std::string in_force_;
  Observation last_;     // the previous tick's, to see it hold still
  Observation handled_;  // put in force, refused or reported
};

}  // namespace quarvelix::cli
