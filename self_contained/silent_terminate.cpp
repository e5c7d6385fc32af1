// The terminate handler of the C++ runtime linked into a library that lives inside another
// program: it ends the process as the default one does, but prints nothing (the default
// names the exception on standard error, and brings the runtime's demangler with it).
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

// Defined here, the runtime's own (and the demangler behind it) is never linked in.
void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
