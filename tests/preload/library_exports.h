// The preloaded library's control exports, found at run time: test programs are not
// linked against the library.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <quarvelix/quarvelix.h>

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

// Counter `counter` of stage row `row` (row 0 counts every evaluation, row 6 the resolver
// layer; counter 10 is "did not apply").
inline uint64_t stage_counter(const QuarvelixMetricsSnapshot& m, int row, int counter) {
  return m.stages[row].counters[counter];
}

}  // namespace quarvelix::testing_support
