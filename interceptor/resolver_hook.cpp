// Hook of name lookups: getaddrinfo, handed to the core's lookup body with the real
// function.
#include <netdb.h>

#include "exports.h"
#include "frame.h"
#include "real_functions.h"
#include "resolver_io.h"

namespace quarvelix {
namespace {

int getaddrinfo_hook(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_GETADDRINFO()(node, service, hints, res);
  initialize();
  return resolve_name(process_lookup_world(), node, service, hints, res, ORIG_GETADDRINFO());
}

}  // namespace

}  // namespace quarvelix

extern "C" QX_EXPORT int getaddrinfo(const char* node, const char* service,
                                     const struct addrinfo* hints, struct addrinfo** res) {
  return quarvelix::getaddrinfo_hook(node, service, hints, res);
}
