// The notify backend's one way into the core: the run's policy read from its region as the
// preloaded library reads it, the same engine and decision log deciding, and the network
// model saying what a decision becomes. It answers in the supervisor's terms (hold, fail,
// go on, try again), so that nothing else of the backend names a type of the core.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor_book.h"
#include "notified_calls.h"

namespace quarvelix::notify {

enum class Way : uint8_t { Send, Receive };

struct CoreSettings {
  uint8_t* region = nullptr;  // the run's region, mapped for as long as the adapter lives
  std::optional<uint64_t> seed;
  enum class Log : uint8_t { Off, Record, Replay } log = Log::Off;
  std::string log_path;
};

// What the supervisor knows of a call when it asks.
struct CallFacts {
  pid_t thread = 0;         // the calling thread: its policy slot, as the library's
  int32_t connection = -1;  // the descriptor's key (DescriptorRecord::connection)
  SocketKind kind = SocketKind::NotSocket;
  std::optional<Peer> peer;  // the connected peer, a destination, or a datagram's source
};

// What a decision becomes.
struct Plan {
  enum class Action : uint8_t {
    GoOn,      // the call is made (after wait_ns)
    Fail,      // the call fails with `error` (after wait_ns: a time-out that takes its time)
    Discard,   // a lost datagram: a send reports it sent, a receive takes it away
    TryAgain,  // a lost connection request: decide again after wait_ns
  };
  Action action = Action::GoOn;
  uint64_t wait_ns = 0;
  int error = 0;
};

// The core's state of one decided data call, kept until it is settled.
struct DecisionState;

struct DecidedCall {
  Plan plan;
  // A payload rewrite may change the call's bytes: the supervisor carries it out.
  bool rewrites = false;
  // What later decisions count (bandwidth, a byte total, byte budgets) needs the bytes
  // the call moves: the supervisor carries it out where it can, else settles with its
  // estimate.
  bool counts_bytes = false;
  std::shared_ptr<DecisionState> state;  // null: no policy applies, nothing to settle
};

// A name lookup's fate, for a query the program's own resolver sends.
enum class LookupAction : uint8_t { Pass, Delay, Swallow, NoSuchName, ServerFailure };
struct LookupPlan {
  LookupAction action = LookupAction::Pass;
  uint64_t wait_ns = 0;  // Delay
};

class CoreAdapter {
 public:
  explicit CoreAdapter(const CoreSettings& settings);
  ~CoreAdapter();
  CoreAdapter(const CoreAdapter&) = delete;
  CoreAdapter& operator=(const CoreAdapter&) = delete;

  // Whether a policy that injects something reaches the call (or decisions are logged),
  // so that it is worth looking closer: nothing else is asked when not.
  bool reaches(const CallFacts& call);

  // A stream socket's connect: nothing when no policy reaches it. `lost` is how many
  // requests of this connect were lost before (TryAgain).
  std::optional<Plan> decide_connect(const CallFacts& call, uint32_t lost);

  // A send or receive of `asked` bytes, of which `expected` are likely to move (a receive:
  // what is waiting). No state when no policy reaches it, or its policy injects nothing.
  DecidedCall decide_stream(const CallFacts& call, Way way, CallSite site, uint64_t asked,
                            uint64_t expected);
  // The rewrite of the call's bytes, once they are at hand (a send's before it goes, a
  // receive's once it came); nothing when they stay as they are.
  std::optional<std::vector<uint8_t>> rewrite(const DecidedCall& decided,
                                              std::span<const uint8_t> bytes);
  // The call moved `moved` bytes: its bandwidth charge settled, its byte total counted.
  void settle(const DecidedCall& decided, uint64_t moved);

  // A lookup of `name` by `thread`'s resolver.
  LookupPlan decide_lookup(pid_t thread, std::string_view name);

  // The server name a connection's ClientHello named, for sni= targets.
  void observe_server_name(int32_t connection, std::string_view name);
  // The connection's state goes (its descriptor was closed or replaced).
  void forget(int32_t connection);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The server name of a ClientHello at the start of `bytes`.
std::optional<std::string> client_hello_name(std::span<const uint8_t> bytes);

}  // namespace quarvelix::notify
