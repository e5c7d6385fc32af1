// A change is acted on once it held still for a tick, so that a file caught while an
// editor writes it in place is not refused for being half written.
#include "policy_watch.h"

#include <exception>
#include <utility>

namespace quarvelix::cli {

PolicyWatch::PolicyWatch(std::string in_force, Read read, Apply apply, Report report)
    : read_(std::move(read)),
      apply_(std::move(apply)),
      report_(std::move(report)),
      in_force_(std::move(in_force)),
      last_{true, in_force_},
      handled_{true, in_force_} {}

PolicyWatch::Observation PolicyWatch::observe() const {
  try {
    return {true, read_()};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

void PolicyWatch::tick() {
  Observation now = observe();
  const bool held_still = now == last_;
  last_ = now;
  if (!held_still || now == handled_) return;
  handled_ = std::move(now);
  if (!handled_.readable) {
    report_(handled_.text);
    return;
  }
  if (handled_.text == in_force_) return;  // back to what is in force after a refusal
  try {
    apply_(handled_.text);
    in_force_ = handled_.text;
  } catch (const std::exception& error) {
    report_(error.what());
  }
}

}  // namespace quarvelix::cli
