// The bodies of every send and receive hook: one decision per call over its total length,
// the network model's plan for it carried out, the real call made through a callback with
// the caller's bytes (or rewritten ones), data held back for reordering, duplicates, and
// the byte accounting. A hook only adapts its C signature to a SendCall or a RecvCall.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/function_ref.h"
#include "base/time_source.h"
#include "call_runtime.h"
#include "chaos_engine.h"
#include "config_resolution.h"
#include "held_data.h"
#include "io_view.h"
#include "lib.h"
#include "record_replay.h"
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
  // True in a child that runs in its parent's memory until it execs (vfork): a call that
  // would be evaluated passes straight on, leaving the parent's state alone. Null: never.
  bool (*borrowed_memory)() = nullptr;
  // What the entries below take from the process besides: the policy of a send on fd to
  // `destination` (null: its peer), the policy of a receive whose peer `peer` tells (asked
  // only when a rule needs it; it sets `own_peer` when its answer is the descriptor's own
  // peer), both valid until the thread resolves again; a call's endpoint (the address
  // given, when it is a usable one, else the descriptor's peer); and a look at the source
  // of the next datagram without taking it, waiting for one as a receive with `flags`
  // would (the real recvfrom's answer: -1 with errno when there is none).
  CallPolicy (*send_policy)(int fd, const sockaddr* destination, socklen_t length) = nullptr;
  CallPolicy (*receive_policy)(int fd, EndpointSource peer, const bool* own_peer) = nullptr;
  std::optional<Endpoint> (*endpoint_of)(int fd, const sockaddr* address,
                                         socklen_t length) = nullptr;
  ssize_t (*peek_source)(int fd, int flags, sockaddr_storage* source,
                         socklen_t* length) = nullptr;
  // The socket's own time-out in `direction` (SO_SNDTIMEO, SO_RCVTIMEO), 0 when it sets
  // none. Null: no socket has one.
  uint64_t (*time_out_ns)(int fd, Direction direction) = nullptr;
};

// The process's engine, runtime, time source, decision log, configuration and peers, and
// the kernel's answers; `release` makes the real call, `borrowed_memory` tells a vfork
// child, `peek_source` makes the real peek.
StreamWorld process_stream_world(HeldSender release, bool (*borrowed_memory)(),
                                 ssize_t (*peek_source)(int fd, int flags,
                                                        sockaddr_storage* source,
                                                        socklen_t* length));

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

// One send: with a policy decided, carried out and counted; without one, or with one that
// injects nothing while decisions are only evaluated, straight to the real call (counted
// as its evaluations would count), unless something of an earlier policy goes on (held
// data, a wait, a loss burst). errno is the real call's or the fault's after a failure,
// the caller's after a success. A call with MSG_DONTWAIT is non-blocking for the faults
// too; a blocking call on a socket with a time-out of its own (SO_SNDTIMEO, SO_RCVTIMEO)
// waits out a fault's delay no longer than that, then fails with EAGAIN, as on a slow
// network.
ssize_t send_stream(const StreamWorld& world, const SendCall& call, CallPolicy policy) noexcept;

// A send as a hook hands it over: a ClientHello at the start of its bytes names the
// descriptor's server first, then its policy (whose rules may name servers) is resolved,
// neither touching the caller's errno; then send_stream.
ssize_t send_stream(const StreamWorld& world, const SendCall& call) noexcept;

// sendmsg, and each message of sendmmsg: one message as one call, `data` its I/O vector
// (IoView::message). Control data (descriptors, credentials) cannot travel with held or
// repeated data, so a message that carries any is never held or repeated.
using RealSendmsg = ssize_t (*)(int fd, const msghdr* message, int flags);
ssize_t send_message(const StreamWorld& world, int fd, const msghdr& message, const IoView& data,
                     int flags, RealSendmsg real) noexcept;
// sendmmsg: when a policy applies to any of the messages (or one cannot be read as a
// vector), each is sent as one call, else all go with `all` at once. As the kernel does,
// a failure after the first message ends the call with the count sent so far; no more
// than IOV_MAX messages go at once.
using RealSendmmsg = int (*)(int fd, mmsghdr* messages, unsigned vlen, int flags);
int send_messages(const StreamWorld& world, int fd, mmsghdr* messages, unsigned vlen, int flags,
                  RealSendmsg one, RealSendmmsg all) noexcept;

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
// back earlier from its receives, as it was received; else as send_stream goes, the data
// rewritten once it came. errno as for send_stream.
ssize_t receive_stream(const StreamWorld& world, const RecvCall& call, CallPolicy policy) noexcept;

// A receive as a hook hands it over: its policy is matched on its peer, or for an
// unconnected datagram socket (a server, a DNS client) on the source of the datagram it is
// about to get, peeked first without taking it (waiting for one as the receive would; a
// signal that ends the wait ends the call with EINTR, and a peek that fails otherwise —
// the socket's time-out, a pending error — is the call's answer, unless data is held for
// it); then receive_stream.
ssize_t receive_stream(const StreamWorld& world, const RecvCall& call) noexcept;

// recvmsg, and each message of recvmmsg: one message as one call, `buffer` its I/O vector
// (IoView::message). A message that asks for control data is never held back.
using RealRecvmsg = ssize_t (*)(int fd, msghdr* message, int flags);
ssize_t receive_message(const StreamWorld& world, int fd, msghdr* message, const IoView& buffer,
                        int flags, RealRecvmsg real) noexcept;
// recvmmsg: when a policy applies or data is held on the descriptor, each message is
// received as one call with the kernel's rules for the rest (MSG_WAITFORONE makes every
// receive after the first non-blocking; the timeout is looked at after each message; a
// failure after the first message ends the call with the count so far; no more than
// IOV_MAX messages at once), else all with `all` at once.
using RealRecvmmsg = int (*)(int fd, mmsghdr* messages, unsigned vlen, int flags,
                             timespec* timeout);
int receive_messages(const StreamWorld& world, int fd, mmsghdr* messages, unsigned vlen,
                     int flags, timespec* timeout, RealRecvmsg one, RealRecvmmsg all) noexcept;

}  // namespace quarvelix
