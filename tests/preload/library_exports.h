// The preloaded library's control exports, found at run time: test programs are not
// linked against the library.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <quarvelix/quarvelix.h>

#include "chaos_engine.h"

namespace quarvelix::testing_support {

template <class F>
F library_export(const char* name) {
  auto* f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  if (f == nullptr) {
    std::fprintf(stderr, "the library does not export %s\n", name);
    std::abort();
  }
  return f;
}

inline QuarvelixMetricsSnapshot engine_metrics() {
  QuarvelixMetricsSnapshot out{};
  library_export<bool (*)(QuarvelixMetricsSnapshot*)>("quarvelix_metrics_snapshot")(&out);
  return out;
}

inline QuarvelixAdvancedMetricsSnapshot advanced_metrics() {
  QuarvelixAdvancedMetricsSnapshot out{};
  library_export<bool (*)(QuarvelixAdvancedMetricsSnapshot*)>(
      "quarvelix_advanced_metrics_snapshot")(&out);
  return out;
}

inline void reset_metrics() { library_export<void (*)()>("quarvelix_metrics_reset")(); }

// Counter `column` of stage row `row`: a decision tag (tag_of<Nxdomain>()), kEvaluations
// of the Engine row, or kNotApplicable.
inline uint64_t stage_counter(const QuarvelixMetricsSnapshot& m, LayerStage row, size_t column) {
  return m.stages[static_cast<size_t>(row)].counters[column];
}

// Every evaluation the engine made.
inline uint64_t evaluations(const QuarvelixMetricsSnapshot& m) {
  return stage_counter(m, LayerStage::Engine, kEvaluations);
}

}  // namespace quarvelix::testing_support
