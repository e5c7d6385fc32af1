// Hooks of name lookups: getaddrinfo, and gethostbyname, gethostbyname2 and their _r
// forms (which programs fall back to when getaddrinfo fails), handed to the core's lookup
// bodies with the real function.
#include <netdb.h>

#include "exports.h"
#include "frame.h"
#include "real_functions.h"
#include "resolver_io.h"

namespace quarvelix {
namespace {

// Stands in for the C library's name lookups and routes them through two shared bodies,
// resolve_name and resolve_host. Each exported gethostby function packs its own arguments into a
// closure around the real call, so the two templates need no knowledge of the differing
// signatures. When the scope was not entered, or in a vfork child, the real function runs directly
// and initialize() is skipped. Otherwise initialize() comes first, and the lookup body gets the
// real function to call.
int getaddrinfo_hook(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_GETADDRINFO()(node, service, hints, res);
  initialize();
  return resolve_name(process_lookup_world(), node, service, hints, res, ORIG_GETADDRINFO());
}

// The non-reentrant forms: their answer in the C library's static entry, their error in
// h_errno.
template <typename Real>
hostent* host_by_name(const char* name, Real real) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return real();
  initialize();
  hostent* result = nullptr;
  int error = 0;
  // This lambda gives the non-reentrant call the shape of the _r forms: the returned entry goes to
  // *out and h_errno to *h_errnop, so resolve_host can serve both.
  resolve_host(process_lookup_world(), name, &result, &error, [&](hostent** out, int* h_errnop) {
    *out = real();
    *h_errnop = h_errno;
    return 0;
  });
  // A failure's code has to reach h_errno, where callers of these forms look; with a result in
  // hand h_errno is not written here.
  if (result == nullptr) h_errno = error;
  return result;
}

template <typename Real>
int host_by_name_r(const char* name, hostent** result, int* h_errnop, Real real) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return real();
  initialize();
  // The closure can ignore its parameters because real already captured the caller's result and
  // h_errnop, the same pointers given to resolve_host.
  return resolve_host(process_lookup_world(), name, result, h_errnop,
                      [&](hostent**, int*) { return real(); });
}

}  // namespace

}  // namespace quarvelix

using quarvelix::host_by_name;
using quarvelix::host_by_name_r;

extern "C" {

QX_EXPORT int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                          struct addrinfo** res) {
  return quarvelix::getaddrinfo_hook(node, service, hints, res);
}

QX_EXPORT struct hostent* gethostbyname(const char* name) {
  return host_by_name(name, [&] { return quarvelix::ORIG_GETHOSTBYNAME()(name); });
}

QX_EXPORT struct hostent* gethostbyname2(const char* name, int af) {
  return host_by_name(name, [&] { return quarvelix::ORIG_GETHOSTBYNAME2()(name, af); });
}

QX_EXPORT int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                              struct hostent** result, int* h_errnop) {
  return host_by_name_r(name, result, h_errnop, [&] {
    return quarvelix::ORIG_GETHOSTBYNAME_R()(name, ret, buf, buflen, result, h_errnop);
  });
}

QX_EXPORT int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf,
                               size_t buflen, struct hostent** result, int* h_errnop) {
  return host_by_name_r(name, result, h_errnop, [&] {
    return quarvelix::ORIG_GETHOSTBYNAME2_R()(name, af, ret, buf, buflen, result, h_errnop);
  });
}

}  // extern "C"
