// Hook of name lookups: getaddrinfo. The policy may delay a lookup, time it out or answer
// that the name does not exist; every address a lookup resolves teaches the library the
// host name it belongs to.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/errno_keeper.h"
#include "base/saturating.h"
#include "base/time_source.h"
#include "call_runtime.h"
#include "chaos_engine.h"
#include "config_resolution.h"
#include "exports.h"
#include "frame.h"
#include "lib.h"
#include "network_model.h"
#include "name_normalisation.h"
#include "observed_names.h"
#include "real_functions.h"
#include "record_replay.h"

namespace quarvelix {
namespace {

// The hook's own answer for a configured lookup, after any sleep; nothing when the real
// lookup is to run. A signal that ends the sleep ends the lookup with EAI_SYSTEM (errno
// EINTR), as it would end a blocking call.
std::optional<int> fault_for(const std::optional<std::string>& name) {
  CallPolicy policy = runtime_dns_config_for_query(name, std::nullopt);
  if (!policy) policy = runtime_dns_config_for_current_thread();
  if (!policy) return std::nullopt;
  const Config& config = *policy.config;
  const LayerDecision decision = record_replay_evaluate_or_replay(
      kSiteDnsLookup, [&config] { return global_fault_osi_engine().evaluate_dns_lookup(config); });
  const LookupAction action = map_lookup_decision(decision);
  if (!process_time().sleep(action.sleep_ns)) return EAI_SYSTEM;
  if (action.lookup) return std::nullopt;
  return action.code;
}

// A lookup that asks no name server: of a service only, of an address written out (in
// any form the C library takes: "127.1", "::1", "fe80::1%eth0"), or with AI_NUMERICHOST. No
// name-lookup fault reaches it, as none on a network would, and it teaches no host name.
bool asks_no_name(const char* node, const addrinfo* hints) {
  if (node == nullptr) return true;
  if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return true;
  const std::string_view text(node);
  const bool blank = std::any_of(text.begin(), text.end(),
                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  in_addr v4{};
  if (!blank && inet_aton(node, &v4) != 0) return true;
  const std::string address(text.substr(0, text.find('%')));  // a scope follows an IPv6 address
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

void observe_addresses(const addrinfo* list, std::string_view name) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen == 0) continue;
    observe_hostname_for_addr(entry->ai_addr, entry->ai_addrlen, name);
  }
}

int getaddrinfo_hook(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) noexcept {
  HookScope scope;
  if (!scope.entered() || in_vfork_child()) return ORIG_GETADDRINFO()(node, service, hints, res);
  initialize();
  if (asks_no_name(node, hints)) return ORIG_GETADDRINFO()(node, service, hints, res);
  const auto name = normalized_name_from_cstr(node);
  std::optional<int> code;
  {
    // A fault leaves the caller's errno (but for an interrupted sleep's EINTR), and the
    // real lookup starts from it.
    ErrnoKeeper keep_errno;
    code = fault_for(name);
  }
  if (code) {
    if (*code == EAI_SYSTEM) errno = EINTR;
    return *code;
  }
  const int ret = ORIG_GETADDRINFO()(node, service, hints, res);
  if (ret == 0 && name && res != nullptr && *res != nullptr) {
    ErrnoKeeper keep_errno;
    observe_addresses(*res, *name);
  }
  return ret;
}

}  // namespace

}  // namespace quarvelix

extern "C" QX_EXPORT int getaddrinfo(const char* node, const char* service,
                                     const struct addrinfo* hints, struct addrinfo** res) {
  return quarvelix::getaddrinfo_hook(node, service, hints, res);
}
