// The lookup body: one decision per lookup that asks a name server.
#include "resolver_io.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/errno_keeper.h"
#include "config_resolution.h"
#include "name_normalisation.h"
#include "network_model.h"
#include "observed_names.h"

namespace quarvelix {
namespace {

// The policy chosen for the queried name wins; the one for the current thread is only a fallback.
// An empty result means that the lookup is left alone.
CallPolicy lookup_policy(const std::optional<std::string>& name) {
  CallPolicy policy = runtime_dns_config_for_query(name, std::nullopt);
  if (!policy) policy = runtime_dns_config_for_current_thread();
  return policy;
}

// The library's own answer for the lookup, after any sleep; nothing when the real lookup
// is to run.
std::optional<int> fault_for(const LookupWorld& world, const std::optional<std::string>& name) {
  // The policy is checked before deciding, so a lookup without one neither adds an event to the
  // decision log nor uses one up in a replay.
  const CallPolicy policy = world.policy_for(name);
  if (!policy) return std::nullopt;
  const Config& config = *policy.config;
  const LayerDecision decision = world.decide(
      kSiteDnsLookup, [&] { return world.engine.evaluate_dns_lookup(config); });
  const LookupAction action = map_lookup_decision(decision);
  // The sleep runs after the decision has returned, so the log's lock is not held while waiting. A
  // sleep that reports false ends the lookup as EAI_SYSTEM, which both callers turn into EINTR.
  if (!world.time.sleep(action.sleep_ns)) return EAI_SYSTEM;
  if (action.lookup) return std::nullopt;
  return action.code;
}

// Passes each address of the list on with the name that was asked for; entries without an address
// are skipped.
void observe_addresses(const LookupWorld& world, const addrinfo* list, std::string_view name) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen == 0) continue;
    world.observe(entry->ai_addr, entry->ai_addrlen, name);
  }
}

// The fault's getaddrinfo code, the caller's errno kept: nothing when the real lookup is
// to run.
std::optional<int> lookup_fault(const LookupWorld& world, const std::optional<std::string>& name) {
  ErrnoKeeper keep_errno;
  return fault_for(world, name);
}

// A getaddrinfo code as gethostbyname's h_errno.
int host_error_of(int code) {
  switch (code) {
    case EAI_NONAME:
      return HOST_NOT_FOUND;
    case EAI_AGAIN:
      return TRY_AGAIN;
    case EAI_SYSTEM:
      return NETDB_INTERNAL;
    default:
      return NO_RECOVERY;
  }
}

void observe_host_entry(const LookupWorld& world, const hostent* entry, std::string_view name) {
  if (entry->h_addr_list == nullptr) return;
  for (char* const* address = entry->h_addr_list; *address != nullptr; ++address) {
    // Family and length must both match before the copy: 4 bytes for AF_INET, 16 for AF_INET6.
    // Other entries are ignored, so the memcpy never reads past an address.
    if (entry->h_addrtype == AF_INET && entry->h_length == sizeof(in_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, *address, sizeof v4.sin_addr);
      world.observe(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, name);
    } else if (entry->h_addrtype == AF_INET6 && entry->h_length == sizeof(in6_addr)) {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      std::memcpy(&v6.sin6_addr, *address, sizeof v6.sin6_addr);
      world.observe(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, name);
    }
  }
}

}  // namespace

LookupWorld process_lookup_world() {
  return LookupWorld{global_fault_osi_engine(), record_replay_evaluate_or_replay, process_time(),
                     lookup_policy, observe_hostname_for_addr};
}

// True when no name server would be asked: no node, a numeric-only request, or a literal address.
// Such calls go straight to the real lookup, without a decision or an observation.
bool asks_no_name(const char* node, const addrinfo* hints) {
  if (node == nullptr) return true;
  if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return true;
  const std::string_view text(node);
  const bool blank = std::any_of(text.begin(), text.end(),
                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  in_addr v4{};
  if (!blank && inet_aton(node, &v4) != 0) return true;
  // "fe80::1%eth0" is tested as "fe80::1", since inet_pton takes no scope. Without a '%', find
  // gives npos and substr keeps the whole text.
  const std::string address(text.substr(0, text.find('%')));  // a scope follows an IPv6 address
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

int resolve_name(const LookupWorld& world, const char* node, const char* service,
                 const addrinfo* hints, addrinfo** res, RealLookup real) noexcept {
  if (asks_no_name(node, hints)) return real(node, service, hints, res);
  const auto name = normalized_name_from_cstr(node);
  const std::optional<int> code = lookup_fault(world, name);
  if (code) {
    // Set here because lookup_fault has already put the caller's errno back; EAI_SYSTEM tells the
    // caller to look in errno.
    if (*code == EAI_SYSTEM) errno = EINTR;
    return *code;
  }
  const int ret = real(node, service, hints, res);
  // Only a successful lookup with a normalized name and a non-empty list is observed. ErrnoKeeper
  // keeps that work from changing the errno the real call left.
  if (ret == 0 && name && res != nullptr && *res != nullptr) {
    ErrnoKeeper keep_errno;
    observe_addresses(world, *res, *name);
  }
  return ret;
}

// The same path as resolve_name with gethostbyname_r's way of reporting: a fault clears the result
// and puts its reason in h_errnop.
int resolve_host(const LookupWorld& world, const char* name, hostent** result, int* h_errnop,
                 RealHostLookup real) noexcept {
  if (asks_no_name(name, nullptr)) return real(result, h_errnop);
  const auto normalized = normalized_name_from_cstr(name);
  if (const std::optional<int> code = lookup_fault(world, normalized)) {
    *result = nullptr;
    *h_errnop = host_error_of(*code);
    // Only EAI_SYSTEM gives a non-zero return. EAI_NONAME, for example, returns 0 with a null
    // result and HOST_NOT_FOUND.
    if (*code != EAI_SYSTEM) return 0;
    errno = EINTR;
    return EINTR;
  }
  const int ret = real(result, h_errnop);
  // A return of 0 can still come with a null result, so both are checked before the entry is read.
  if (ret == 0 && normalized && *result != nullptr) {
    ErrnoKeeper keep_errno;
    observe_host_entry(world, *result, *normalized);
  }
  return ret;
}

}  // namespace quarvelix
