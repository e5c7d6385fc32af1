// The body of the connect hook: the decision for a connection request, carried out. Under
// the network model a lost request is sent again after the kernel's connection-request
// timer (1 s, doubling), each try with its own decision, until one passes (the hook then
// makes the real connect) or the sixth in a row is lost (ETIMEDOUT).
#pragma once

#include <cstdint>
#include <string_view>

#include "chaos_engine.h"
#include "record_replay.h"
#include "directive.h"
#include "network_model.h"
#include "socket_runtime.h"

namespace quarvelix {

// What the connect body uses besides the call: the process-wide objects and the C
// library in the preloaded library, fakes in tests.
struct ConnectWorld {
  const ChaosEngine& engine;
  LayerDecision (*decide)(std::string_view site, DecisionEvaluation evaluation);
  // The sleeps of the library's waits, as the stream bodies take them: false when a
  // signal ended one (the connect fails with EINTR).
  const TimeSource& time;
  DescriptorKind (*kind_of)(int fd);
};

// The process's engine, decision log and time source, and the peer cache.
ConnectWorld process_connect_world();

// Decides and carries out the faults of a connect on fd under `config`: handled (errno
// set, the hook returns the value) or not (the hook makes the real connect, any delay
// slept).
DirectiveResult connect_faults(const ConnectWorld& world, int fd, const Config& config) noexcept;

}  // namespace quarvelix
