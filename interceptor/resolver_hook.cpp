// Hook of name lookups: getaddrinfo.
#include <netdb.h>

#include "exports.h"
#include "frame.h"
#include "real_functions.h"

namespace quarvelix {
namespace {

int getaddrinfo_hook(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_GETADDRINFO()(node, service, hints, res);
  initialize();
  return ORIG_GETADDRINFO()(node, service, hints, res);
}

}  // namespace
}  // namespace quarvelix

extern "C" QX_EXPORT int getaddrinfo(const char* node, const char* service,
                                     const struct addrinfo* hints, struct addrinfo** res) {
  return quarvelix::getaddrinfo_hook(node, service, hints, res);
}
