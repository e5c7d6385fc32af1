// Readable test failures for directives; found by argument-dependent lookup.
#pragma once

#include <ostream>

#include "directive.h"

namespace quarvelix {

template <typename Family>
void PrintTo(const Directive<Family>& d, std::ostream* out) {
  // Indexed by the numeric value of kind, so the names must stand in the enumerators' order from
  // 0, and a new kind needs an entry here before it is printed.
  static const char* const kKinds[] = {"Proceed", "Delay", "Fail", "Discard"};
  *out << kKinds[static_cast<int>(d.kind)] << "(delay_ns=" << d.delay_ns << ", errno=" << d.error
       << ", value=" << d.value << ")";
}
inline void PrintTo(const DirectiveResult& r, std::ostream* out) {
  *out << "(handled=" << r.handled << ", value=" << r.value << ")";
}

}  // namespace quarvelix
