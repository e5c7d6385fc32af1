// The body of the name-lookup hook: a lookup that asks a name server is decided, the
// decision carried out (a sleep, an answer of the library's own) or the real lookup made
// through a callback, and every address it answers teaches the library the host name.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/function_ref.h"
#include "base/time_source.h"
#include "chaos_engine.h"
#include "lib.h"
#include "record_replay.h"

namespace quarvelix {

// What the lookup body uses besides the call: the process-wide objects in the preloaded
// library, fakes in tests.
struct LookupWorld {
  const ChaosEngine& engine;
  LayerDecision (*decide)(std::string_view site, DecisionEvaluation evaluation);
  // A fault's sleep: false when a signal ended it (the lookup fails with EAI_SYSTEM,
  // errno EINTR, as a blocking call would).
  const TimeSource& time;
  // The calling thread's configuration for a lookup of `name` (normalised; nothing when it
  // normalises to nothing).
  CallPolicy (*policy_for)(const std::optional<std::string>& name);
  // An address a lookup answered belongs to `host`.
  void (*observe)(const sockaddr* address, socklen_t length, std::string_view host);
};

// The process's engine, decision log, time source, configuration and observed names.
LookupWorld process_lookup_world();

using RealLookup = FunctionRef<int(const char* node, const char* service, const addrinfo* hints,
                                   addrinfo** res)>;

// A lookup that asks no name server: of a service only, of an address written out (in
// any form the C library takes: "127.1", "::1", "fe80::1%eth0"), or with AI_NUMERICHOST. No
// name-lookup fault reaches it, as none on a network would, and it teaches no host name.
bool asks_no_name(const char* node, const addrinfo* hints);

// getaddrinfo under the lookup's faults: the library's own answer, or the real lookup's.
// A fault leaves the caller's errno (but for an interrupted sleep's EINTR), and the real
// lookup starts from it.
int resolve_name(const LookupWorld& world, const char* node, const char* service,
                 const addrinfo* hints, addrinfo** res, RealLookup real) noexcept;

using RealHostLookup = FunctionRef<int(hostent** result, int* h_errnop)>;

// gethostbyname, gethostbyname2 and their _r forms, each adapted to the _r shape: the same
// faults as getaddrinfo, answered as those functions do. A fault answers 0 with a null
// *result and *h_errnop HOST_NOT_FOUND (no such name), TRY_AGAIN (a time-out) or
// NO_RECOVERY; an interrupted sleep answers EINTR with NETDB_INTERNAL, errno EINTR. Else
// the real lookup's answer, whose addresses teach the library the host name.
int resolve_host(const LookupWorld& world, const char* name, hostent** result, int* h_errnop,
                 RealHostLookup real) noexcept;

}  // namespace quarvelix
