// The C library's math functions that the core calls, defined inside the object that links
// this, so that it needs no libm.so.6 of its own: every program started under the preloaded
// library would otherwise load one more library. The three exact ones are computed here;
// the transcendental ones (only the non-uniform jitter distributions use them) come from
// the C library's math library, opened on first use, as the TLS library is.
#include "math_functions.h"

#include <dlfcn.h>

#include <cerrno>

namespace quarvelix::math {
namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);

// The math library stays open for the life of the process once opened; null when it
// cannot be (a file system holding only the C library): the functions below then give NaN,
// which the jitter layer turns into no drawn offset, the delay being the latency alone.
void* math_library() {
  static void* const handle = [] {
    const int saved = errno;  // the hook that got here keeps the program's errno
    void* opened = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    errno = saved;
    return opened;
  }();
  return handle;
}

template <typename F>
F math_function(const char* name) {
  void* library = math_library();
  return library == nullptr ? nullptr : reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace
}  // namespace quarvelix::math

// Function-local statics: the look-up happens once, concurrent first callers wait for it.
#define QX_UNARY_FROM_MATH_LIBRARY(name)                                                 \
  extern "C" double name(double x) noexcept {                                            \
    static const auto real = quarvelix::math::math_function<quarvelix::math::Unary>(#name); \
    return real != nullptr ? real(x) : __builtin_nan("");                                \
  }
QX_UNARY_FROM_MATH_LIBRARY(exp)
QX_UNARY_FROM_MATH_LIBRARY(log)
QX_UNARY_FROM_MATH_LIBRARY(log1p)
QX_UNARY_FROM_MATH_LIBRARY(erfc)
#undef QX_UNARY_FROM_MATH_LIBRARY

extern "C" double pow(double x, double y) noexcept {
  static const auto real = quarvelix::math::math_function<quarvelix::math::Binary>("pow");
  return real != nullptr ? real(x, y) : __builtin_nan("");
}

extern "C" double sqrt(double x) noexcept { return quarvelix::math::square_root(x); }
extern "C" double fmin(double x, double y) noexcept { return quarvelix::math::smaller(x, y); }
extern "C" double round(double x) noexcept { return quarvelix::math::round_half_away(x); }
