// The lookup body: one decision per lookup that asks a name server.
#include "resolver_io.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cctype>

#include "base/errno_keeper.h"
#include "config_resolution.h"
#include "name_normalisation.h"
#include "network_model.h"
#include "observed_names.h"

namespace quarvelix {
namespace {

CallPolicy lookup_policy(const std::optional<std::string>& name) {
  CallPolicy policy = runtime_dns_config_for_query(name, std::nullopt);
  if (!policy) policy = runtime_dns_config_for_current_thread();
  return policy;
}

// The library's own answer for the lookup, after any sleep; nothing when the real lookup
// is to run.
std::optional<int> fault_for(const LookupWorld& world, const std::optional<std::string>& name) {
  const CallPolicy policy = world.policy_for(name);
  if (!policy) return std::nullopt;
  const Config& config = *policy.config;
  const LayerDecision decision = world.decide(
      kSiteDnsLookup, [&] { return world.engine.evaluate_dns_lookup(config); });
  const LookupAction action = map_lookup_decision(decision);
  if (!world.time.sleep(action.sleep_ns)) return EAI_SYSTEM;
  if (action.lookup) return std::nullopt;
  return action.code;
}

void observe_addresses(const LookupWorld& world, const addrinfo* list, std::string_view name) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen == 0) continue;
    world.observe(entry->ai_addr, entry->ai_addrlen, name);
  }
}

}  // namespace

LookupWorld process_lookup_world() {
  return LookupWorld{global_fault_osi_engine(), record_replay_evaluate_or_replay, process_time(),
                     lookup_policy, observe_hostname_for_addr};
}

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

int resolve_name(const LookupWorld& world, const char* node, const char* service,
                 const addrinfo* hints, addrinfo** res, RealLookup real) noexcept {
  if (asks_no_name(node, hints)) return real(node, service, hints, res);
  const auto name = normalized_name_from_cstr(node);
  std::optional<int> code;
  {
    ErrnoKeeper keep_errno;
    code = fault_for(world, name);
  }
  if (code) {
    if (*code == EAI_SYSTEM) errno = EINTR;
    return *code;
  }
  const int ret = real(node, service, hints, res);
  if (ret == 0 && name && res != nullptr && *res != nullptr) {
    ErrnoKeeper keep_errno;
    observe_addresses(world, *res, *name);
  }
  return ret;
}

}  // namespace quarvelix
