// The bodies of every send and receive hook: one decision per call over its total length,
// the directive carried out, the real call made through a callback with the caller's
// bytes (or rewritten ones), data held back for reordering, duplicates, and the byte
// accounting. A hook only adapts its C signature to a SendCall or a RecvCall.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/function_ref.h"
#include "base/time_source.h"
#include "chaos_engine.h"
#include "lib.h"
#include "record_replay.h"
#include "call_runtime.h"
#include "socket_runtime.h"

namespace quarvelix {

// Everything the bodies use besides the call itself: the process-wide objects and the C
// library in the preloaded library, fakes in tests.
struct StreamWorld {
  const ChaosEngine& engine;
  CallRuntime& runtime;
  // The faults' sleeps (false when a signal ended one: the call then fails with EINTR)
  // and the waits for data to receive; the runtime's own clock in the process.
  const TimeSource& time;
  LayerDecision (*decide)(std::string_view site, DecisionEvaluation evaluation);
  bool (*nonblocking)(int fd);
  DescriptorKind (*kind_of)(int fd);
  // Bytes waiting to be received on fd, when the kernel tells.
  std::optional<uint64_t> (*waiting)(int fd);
  // Sends held data now, with the real write or sendto as the datagram says.
  HeldSender release;
  // True when `decide` only evaluates (nothing records, replays or watches the
  // decisions): a call whose policy injects nothing may then pass straight through,
  // counted as its evaluations would count. Null: every call is evaluated.
  bool (*evaluations_only)() = nullptr;
};

// The process's engine, runtime, time source and decision log, and the kernel's answers;
// `release` makes the real call.
StreamWorld process_stream_world(HeldSender release);

// ---- Sends -----------------------------------------------------------------------------

// How data held back from a send goes out later.
enum class HeldRelease : uint8_t {
  Sendto,  // with sendto, the call's flags and destination
  Write,   // with write, which also works on pipes and files
  Never,   // never held: the program's bytes are not at hand (sendfile), or control data
           // goes with them that held data could not carry
};

// Decision-site names of one kind of send; an empty post site means no duplicates.
struct UplinkSites {
  std::string_view pre;
  std::string_view post;
};

struct SendCall {
  int fd = -1;
  IoView data;  // length only for sendfile: no rewrites, duplicates or reordering then
  UplinkSites sites;
  HeldRelease release = HeldRelease::Never;
  int flags = 0;  // kept with held data
  const sockaddr* dest = nullptr;
  socklen_t destlen = 0;
  // The hook's real call with these bytes (the caller's, rewritten ones, or the first
  // part of them for a duplicate).
  FunctionRef<ssize_t(const IoView&)> real;
};

// One send: without a configuration straight to the real call; with one decided, carried
// out and counted. errno is the real call's or the fault's after a failure, the caller's
// after a success.
ssize_t send_stream(const StreamWorld& world, const SendCall& call, CallPolicy policy) noexcept;
// A send without a policy, or whose policy injects nothing while decisions are only
// evaluated (decisions_only_evaluated), with the process's engine and runtime: straight to
// the real call, counted as its evaluations would count, unless something of an earlier
// policy goes on (held data, a wait, a loss burst), which send_stream then deals with.
// `release` as for process_stream_world.
ssize_t send_passing(const SendCall& call, const CallPolicy& policy, HeldSender release) noexcept;

// ---- Receives --------------------------------------------------------------------------

struct RecvCall {
  int fd = -1;
  IoView buffer;  // where the bytes go
  std::string_view pre_site;
  int flags = 0;
  // recvfrom and recvmsg: the source address goes with held data.
  sockaddr* source = nullptr;
  socklen_t* source_len = nullptr;
  // recvmsg: its control data and flags are emptied when held data is handed out.
  msghdr* message = nullptr;
  // False when the call asks for control data, which held data could not carry: it is
  // never held back then.
  bool may_hold = true;
  // The hook's real call with the caller's arguments.
  FunctionRef<ssize_t()> real;
};

// One receive: data held back from the descriptor's sends goes out first once its time has
// come (a blocking receive waits for an answer no longer than until then); then data held
// back earlier from its receives, as it was received; else without a configuration
// straight to the real call, with one decided, carried out, rewritten and counted. errno
// as for send_stream.
ssize_t receive_stream(const StreamWorld& world, const RecvCall& call, CallPolicy policy) noexcept;
// The same for a receive.
ssize_t receive_passing(const RecvCall& call, const CallPolicy& policy,
                        HeldSender release) noexcept;

}  // namespace quarvelix
