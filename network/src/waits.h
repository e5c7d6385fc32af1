// The waits of every descriptor, per direction: delays of non-blocking calls, stalls,
// time-outs that take their time, and held data. Calls meet them; readiness calls read
// them to know what not to report ready yet, and when to wake.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "layers/layer.h"

namespace quarvelix {

// Why a descriptor waits in one direction. A readiness call (poll, select, epoll) reads
// the waits of the descriptors it is asked about: what it must not report ready yet, and
// when to wake.
enum class WaitReason : uint8_t {
  // A delay, jitter or bandwidth wait of a non-blocking descriptor: the direction's calls
  // fail with EAGAIN until the deadline, and the direction is not ready before it.
  Delay,
  // Received data the library holds back: the direction is ready from the deadline on,
  // whatever the kernel says (today the deadline is the moment the data was held).
  Held,
  // The stall of a lost call (a retransmission) or of data kept in order: as Delay, and
  // the first call at the deadline goes on without a new decision, as the call that was
  // stalled.
  Stall,
  // A time-out that takes its time: as Delay, then the direction is ready whatever the
  // kernel says, and the first call at the deadline fails with ETIMEDOUT.
  Timeout,
  // Data the library holds back from the descriptor's sends: from the deadline on, the
  // next wait on the descriptor (a receive) or anywhere (a readiness call) sends it, and
  // readiness calls wake no later than the deadline to do so. Withholds nothing.
  HeldSends,
  // A connect in progress on a non-blocking descriptor (uplink): as Delay until the
  // deadline; a connect the fault fails (`error`) is then ready whatever the kernel says
  // until the program learns its outcome (SO_ERROR, or connect again).
  Connect,
};

struct Wait {
  uint64_t deadline_ns = 0;
  WaitReason reason = WaitReason::Delay;
  // New for every wait started, so that a readiness call owes an event once per wait.
  uint32_t generation = 0;
  // The bandwidth the call that started a delay wait took: it stays taken while the
  // bucket refills, as for a blocking call that sleeps, and the call that ends the wait
  // settles it against the bytes it moves.
  FlowCharge charge;
  // Connect: the errno the connect ends with, 0 when it succeeds.
  int32_t error = 0;

  // The direction must not be reported ready at now_ns.
  bool withholds(uint64_t now_ns) const { return reason != WaitReason::Held && now_ns < deadline_ns; }
  // The direction is to be reported ready at now_ns, whatever the kernel says: held data
  // is there, or a time-out is due and its call must come to learn it.
  bool forces_ready(uint64_t now_ns) const {
    if (reason == WaitReason::Held) return true;
    const bool due = now_ns >= deadline_ns;
    return due && (reason == WaitReason::Timeout || (reason == WaitReason::Connect && error != 0));
  }
};

// What a call finds of a stall or time-out wait in its direction.
enum class Resumption : uint8_t {
  None,     // no such wait: the call is decided as usual
  Waiting,  // the wait goes on: EAGAIN
  GoOn,     // a stall is over: the call goes on without a new decision
  TimedOut, // a time-out is over: the call fails with ETIMEDOUT
};

// A descriptor's waits by Direction, [Uplink] and [Downlink], then [kHeldSendsWait], the
// release time of the data held back from its sends.
inline constexpr size_t kHeldSendsWait = 2;
using DescriptorWaits = std::array<std::optional<Wait>, 3>;

// Every descriptor's waits, per direction. The first non-blocking call with a delay
// starts a wait, calls inside it get EAGAIN, and the first call at or after its deadline
// goes on at once: the EAGAIN time is the delay. Times are monotonic nanoseconds passed
// in by the caller.
class WaitTable {
 public:
  WaitTable() = default;
  WaitTable(const WaitTable&) = delete;
  WaitTable& operator=(const WaitTable&) = delete;

  // A non-blocking call in `direction` whose decision is a delay of delay_ns: true while
  // it must fail with EAGAIN. Without a wait it starts one until now + delay_ns and
  // answers true; inside it, true; at or after its deadline it ends the wait and answers
  // false (the call goes on without sleeping). A delay of 0 never waits. With `charge`
  // (the call's bandwidth charge): a call that starts a wait leaves its charge with the
  // wait (and keeps an empty one), and the call that ends it gets that charge added to
  // its own, to settle against what it moves.
  bool delay_pending(int32_t fd, Direction direction, uint64_t delay_ns, uint64_t now_ns,
                     FlowCharge* charge = nullptr) noexcept;
  // A call in `direction` went on, whatever its decision: a delay wait whose deadline
  // has passed is over (its charge is added to `charge`, as delay_pending does). A wait
  // still running stays.
  void went_on(int32_t fd, Direction direction, uint64_t now_ns,
               FlowCharge* charge = nullptr) noexcept;
  // Starts (or replaces) the wait of fd in `direction`. Every kind of wait comes in here;
  // `error` is a Connect wait's.
  void start(int32_t fd, Direction direction, WaitReason reason, uint64_t deadline_ns,
             int32_t error = 0) noexcept;
  // A call in `direction` meets the stall or time-out wait of fd, if there is one: inside
  // it the call waits on; at or after its deadline the wait ends and the call goes on or
  // times out. Inside a connect's wait a call waits on too; after it, the call is decided.
  Resumption resume(int32_t fd, Direction direction, uint64_t now_ns) noexcept;
  // Data held back for fd's receives (held) or none any more: a Held wait due at now_ns,
  // or the end of it.
  void set_held(int32_t fd, bool held, uint64_t now_ns) noexcept;
  // Data held back from fd's sends, first released at release_at, or none any more.
  void set_held_sends(int32_t fd, std::optional<uint64_t> release_at) noexcept;
  // When fd's held sends are next released; nothing when none are held.
  std::optional<uint64_t> held_sends_release(int32_t fd) const noexcept;
  // The earliest release of any descriptor's held sends later than now_ns.
  std::optional<uint64_t> next_held_sends_release(uint64_t now_ns) const noexcept;
  void end(int32_t fd, Direction direction) noexcept;
  // An error or hang-up on fd: its delay waits are over now.
  void cut_short(int32_t fd, uint64_t now_ns) noexcept;
  // Drops every wait of fd (it is closed or replaced).
  void forget(int32_t fd) noexcept;

  std::optional<Wait> wait_of(int32_t fd, Direction direction) const noexcept;
  // The moment fd's readiness in `direction` next changes because of a wait: the
  // deadline of a wait that withholds it at now_ns; nothing when none does.
  std::optional<uint64_t> next_deadline(int32_t fd, Direction direction,
                                        uint64_t now_ns) const noexcept;
  // Every descriptor that has a wait, with its waits; empty if memory ran out.
  std::vector<std::pair<int32_t, DescriptorWaits>> snapshot() const noexcept;
  // True when no descriptor waits: readiness calls then pass straight through.
  bool empty() const noexcept { return count_.load(std::memory_order_relaxed) == 0; }

 private:
  // Inserts or replaces, with lock_ held; false if memory ran out.
  bool put(int32_t fd, Direction direction, Wait wait) noexcept;
  bool put_at(int32_t fd, size_t index, Wait wait) noexcept;
  void erase(int32_t fd, Direction direction) noexcept;
  void erase_at(int32_t fd, size_t index) noexcept;

  // Guards waits_ and next_generation_; held for one lookup or change, never across a
  // call or a sleep.
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, DescriptorWaits> waits_;
  uint32_t next_generation_ = 0;
  // waits_.size(), for the lock-free empty().
  std::atomic<uint32_t> count_{0};
};

}  // namespace quarvelix
