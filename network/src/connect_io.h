// The body of the connect hook: the decision for a connection request, carried out. Under
// the network model a lost request is sent again after the kernel's connection-request
// timer (1 s, doubling), each try with its own decision, until one passes (the hook then
// makes the real connect) or the sixth in a row is lost (ETIMEDOUT). On a non-blocking
// descriptor nothing sleeps: the connect is in progress until the tries' waits are over.
#pragma once

#include <cstdint>
#include <string_view>

#include "chaos_engine.h"
#include "record_replay.h"
#include "directive.h"
#include "network_model.h"
#include "base/function_ref.h"
#include "socket_runtime.h"
#include "waits.h"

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
  // Where a non-blocking connect in progress is kept; null: none is.
  WaitTable* waits = nullptr;
  // The kernel's answer whether fd has O_NONBLOCK set. Null: every descriptor blocks.
  bool (*nonblocking)(int fd) = nullptr;
};

// The process's engine, decision log and time source, and the peer cache.
ConnectWorld process_connect_world();

// Decides and carries out the faults of a connect on fd under `config`: handled (errno
// set, the hook returns the value) or not (the hook makes the real connect, any delay
// slept).
DirectiveResult connect_faults(const ConnectWorld& world, int fd, const Config& config) noexcept;

// A connect under `config`, `real` the hook's real connect. A blocking descriptor's as
// connect_faults goes. A non-blocking descriptor's tries are decided at once and nothing
// sleeps: when their waits come to nothing the call goes on as a blocking one's would;
// else the connect is in progress (EINPROGRESS) until the waits are over, writability
// withheld meanwhile (a Connect wait). The real connect is made at once, its own failure
// standing; for one the faults fail, their errno is the outcome the program learns once
// the wait is over (a socket never connected would be reported hung up at once, which
// no withholding could hide from epoll). The hook's answer, errno set with a failure.
int connect_with_faults(const ConnectWorld& world, int fd, const Config& config,
                        FunctionRef<int()> real) noexcept;

// A connect repeated while one is in progress on fd (a Connect wait): EALREADY inside the
// wait; after it, a failed connect's errno (the outcome is then learnt) or nothing, the
// kernel answering then. Nothing when no connect is in progress. `abandon` is called when
// a failure is learnt: the real connection, made meanwhile, must not be used.
std::optional<int> connect_again(WaitTable& waits, const TimeSource& time, int fd,
                                 FunctionRef<void()> abandon) noexcept;

// The outcome getsockopt(SO_ERROR) reports for fd, whose kernel answer is `kernel`: a
// kernel error stands and ends the wait; inside the wait 0 (in progress); after it the
// failed connect's errno, once (the outcome is then learnt, `abandon` called).
int connect_outcome(WaitTable& waits, const TimeSource& time, int fd, int kernel,
                    FunctionRef<void()> abandon) noexcept;

}  // namespace quarvelix
