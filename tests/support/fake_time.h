// A time source a test moves by hand: sleeps and readiness waits take no time of the
// test's own, they move the clock and are noted.
#pragma once

#include <cstdint>
#include <vector>

#include "base/time_source.h"

namespace quarvelix {

class FakeTime final : public TimeSource {
 public:
  explicit FakeTime(uint64_t start_ns = 1'000'000'000) : now(start_ns) {}

  uint64_t now_ns() const override { return now; }
  // The whole sleep passes, unless `interrupted` says a signal ends it at once.
  bool sleep(uint64_t ns) const override {
    sleeps.push_back(ns);
    if (interrupted) return false;
    now += ns;
    slept += ns;
    return true;
  }
  // Readable at once when `readable`; else the wait runs out and passes its time.
  Readiness wait_readable(int, uint64_t wait_ns) const override {
    readiness_waits.push_back(wait_ns);
    if (readable) return Readiness::Readable;
    now += wait_ns;
    return Readiness::NotYet;
  }

  mutable uint64_t now;
  mutable uint64_t slept = 0;  // the sleeps' total; a test may set it back to 0
  bool readable = true;
  bool interrupted = false;
  mutable std::vector<uint64_t> sleeps;
  mutable std::vector<uint64_t> readiness_waits;
};

}  // namespace quarvelix
