// The call runtime: turns engine decisions into what a hook does (fail with an errno,
// sleep, or fail with EAGAIN while a non-blocking descriptor waits), keeps every
// descriptor's waits, and holds stream data back per descriptor so that later data can
// overtake it.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/descriptor_slots.h"
#include "base/time_source.h"
#include "descriptor_table.h"
#include "layers/layer.h"
#include "loss_model.h"
#include "socket_runtime.h"

namespace quarvelix {

// ---- Directives --------------------------------------------------------------------

// What a hook must do with a decision. Connect and stream directives share this shape
// but are distinct types, so one family's directive cannot reach the other's apply.
template <typename Family>
struct Directive {
  // Discard: the data is lost on the way, as a network loses a datagram; the hook answers
  // as the kernel would have (a send reports it sent, a receive takes it and waits on).
  enum class Kind : uint8_t { Proceed, Delay, Fail, Discard };

  Kind kind = Kind::Proceed;
  // Delay: how long to sleep before going on; Fail: how long to sleep before failing
  // (a time-out that takes its time), usually 0.
  uint64_t delay_ns = 0;
  int32_t error = 0;  // Fail: the errno to set
  int32_t value = 0;  // Fail: the hook's return value, always -1

  static Directive proceed() { return {}; }
  static Directive delay(uint64_t ns) { return {Kind::Delay, ns, 0, 0}; }
  static Directive fail(int32_t error) { return {Kind::Fail, 0, error, -1}; }
  static Directive fail_after(uint64_t ns, int32_t error) { return {Kind::Fail, ns, error, -1}; }
  static Directive discard() { return {Kind::Discard, 0, 0, 0}; }

  friend bool operator==(const Directive&, const Directive&) = default;
};

struct ConnectFamily;
struct StreamFamily;
using ConnectDirective = Directive<ConnectFamily>;
using StreamDirective = Directive<StreamFamily>;

// The outcome of carrying out a directive: when handled, the hook returns value at once
// (errno is already set); otherwise it goes on and value means nothing.
struct DirectiveResult {
  bool handled = false;
  int32_t value = 0;
  friend bool operator==(const DirectiveResult&, const DirectiveResult&) = default;
};

// ---- The bytes of a call -------------------------------------------------------------

// The bytes one call moves, as the kernel sees them: one buffer or an I/O vector, or only
// a length for data that never passes through the program (sendfile). A view: the
// caller's memory stays where it is, and nothing is copied unless asked for.
class IoView {
 public:
  IoView() = default;
  static IoView buffer(const void* data, size_t size);
  // Nothing when the kernel would refuse the vector without reading it (a count outside
  // 0..IOV_MAX, a null array with entries, a total beyond SSIZE_MAX): such a call is
  // passed on as it is.
  static std::optional<IoView> vector(const iovec* iov, int count);
  static IoView length_only(size_t size);

  size_t size() const { return size_; }
  // False for a length-only view and for a null buffer: no bytes to read or rewrite.
  bool has_bytes() const { return bytes_; }
  const iovec* iov() const { return vector_ != nullptr ? vector_ : &single_; }
  int count() const { return count_; }

  // The first `limit` bytes (all by default) as one span: in place for a single buffer,
  // gathered into `scratch` otherwise. Empty without bytes.
  std::span<const uint8_t> contiguous(std::vector<uint8_t>& scratch, size_t limit = SIZE_MAX) const;
  // Copies `bytes` into the view's buffers from their start, as far as they reach; the
  // count copied.
  size_t copy_in(std::span<const uint8_t> bytes) const;
  // The first n bytes; `storage` holds the shortened vector when one is needed.
  IoView prefix(size_t n, std::vector<iovec>& storage) const;

 private:
  iovec single_{};
  const iovec* vector_ = nullptr;  // null: the one buffer in single_
  int count_ = 0;
  size_t size_ = 0;
  bool bytes_ = false;
};

// ---- Waits -------------------------------------------------------------------------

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

  // The direction must not be reported ready at now_ns.
  bool withholds(uint64_t now_ns) const { return reason != WaitReason::Held && now_ns < deadline_ns; }
  // The direction is to be reported ready at now_ns, whatever the kernel says: held data
  // is there, or a time-out is due and its call must come to learn it.
  bool forces_ready(uint64_t now_ns) const {
    return reason == WaitReason::Held || (reason == WaitReason::Timeout && now_ns >= deadline_ns);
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
  // Starts (or replaces) the wait of fd in `direction`. Every kind of wait comes in here.
  void start(int32_t fd, Direction direction, WaitReason reason, uint64_t deadline_ns) noexcept;
  // A call in `direction` meets the stall or time-out wait of fd, if there is one: inside
  // it the call waits on; at or after its deadline the wait ends and the call goes on or
  // times out.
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

// ---- Held datagrams ----------------------------------------------------------------

// An immutable byte array shared by reference, so handing a held datagram on copies no
// bytes. Empty arrays own no storage and report a null data pointer.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes);

  const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Data held back on a descriptor: outgoing data waiting to be sent with the real sendto,
// or received data waiting for the next receive call.
struct PendingDatagram {
  uint64_t queued_at = 0;  // monotonic nanoseconds when the data was held
  SharedBytes payload;
  SharedBytes address;  // sendto destination or recvfrom source; empty otherwise
  int32_t flags = 0;    // flags of the call that produced it (0 for write and read)
  uint32_t address_len = 0;
  // Held from a write: released with the real write, which also works on pipes and
  // files, where sendto would fail and lose data the caller was told was written.
  bool release_with_write = false;
  // Held sends: from this moment a wait on the descriptor (a receive, a readiness call)
  // sends it, if no later send has yet: queued_at plus the hold time (a short one when
  // the configuration sets none).
  uint64_t release_at = 0;

  static PendingDatagram create(std::vector<uint8_t> payload, int32_t flags,
                                std::vector<uint8_t> address, uint32_t address_len,
                                uint64_t queued_at);
};

// One direction's queue of a descriptor, oldest datagram at the front.
using DatagramQueue = std::deque<PendingDatagram>;

// A queue and its lock. Shared by the table entry and every call in progress on the
// descriptor, so a call keeps a valid queue even after its entry has been removed.
struct HeldQueue {
  // Guards items; held for the whole body of a hook, sleeps and real calls included.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  DatagramQueue items;
};

// Descriptor -> queue. An entry is made by the first configured call on the descriptor
// and lives until the descriptor ends (InterceptorRuntime::forget), so that steady traffic neither
// allocates nor frees.
class HeldQueueTable {
 public:
  HeldQueueTable() = default;
  HeldQueueTable(const HeldQueueTable&) = delete;
  HeldQueueTable& operator=(const HeldQueueTable&) = delete;

  // A cache line each: configured calls on neighbouring descriptors lock their own.
  struct alignas(64) Slot {
    // Guards queue; held only to copy, install or take the handle.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::shared_ptr<HeldQueue> queue;
    // How many datagrams the queue held when its last call ended: read without any lock
    // by calls that have no configuration, to hand held data on all the same.
    std::atomic<uint32_t> holding{0};
  };

  // The slot of fd; for numbers beyond the slots, one from a map (created on demand,
  // never removed, so the pointer stays valid). Null only if memory ran out.
  Slot* slot(int32_t fd, bool create) noexcept;
  // The descriptor's queue, created empty when it has none; null if memory ran out.
  std::shared_ptr<HeldQueue> acquire(int32_t fd) noexcept;
  void remove(int32_t fd) noexcept;
  bool contains(int32_t fd) noexcept;
  // References to fd's queue: the table's plus one per call holding or waiting for it.
  long references(int32_t fd) noexcept;
  // False when no data has been left held on the descriptor; true may be out of date.
  bool maybe_holding(int32_t fd) noexcept;
  // Records how many datagrams a slot's queue holds now (a call on it is ending).
  void set_holding(Slot& slot, size_t count) noexcept;

 private:
  friend class QueueSession;
  std::shared_ptr<HeldQueue> acquire(Slot& slot) noexcept;

  DescriptorSlots<Slot> slots_;
  // How many slots have holding != 0: while none do, calls without a configuration need
  // not look at their descriptor's slot (one page less on the pass-through path).
  std::atomic<uint32_t> holding_slots_{0};
  // Guards large_; held only to find or insert a slot.
  pthread_mutex_t large_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, std::unique_ptr<Slot>> large_;
};

// ---- The runtime -------------------------------------------------------------------

// The call runtime: the wait table, the descriptors' runs of losses and the two reorder
// tables. The process has one (Process::runtime).
class InterceptorRuntime final : public DescriptorState {
 public:
  // `time` must outlive the runtime: its clock stamps held data and times the waits.
  explicit InterceptorRuntime(const TimeSource& time);
  InterceptorRuntime(const InterceptorRuntime&) = delete;
  InterceptorRuntime& operator=(const InterceptorRuntime&) = delete;

  const TimeSource& time() const { return time_; }
  uint64_t now_ns() const { return time_.now_ns(); }

  // A part of the descriptor table: the descriptor's waits, its run of losses and its
  // uplink and downlink queues go, however its life ended; held data is dropped unsent.
  // Calls already running keep their queue until they end. A clone starts with none.
  void forget(int fd, LifeEnd how) noexcept override;

  WaitTable& waits() { return waits_; }
  const WaitTable& waits() const { return waits_; }
  LossRuns& losses() { return losses_; }
  HeldQueueTable& uplink() { return uplink_; }
  HeldQueueTable& downlink() { return downlink_; }

 private:
  const TimeSource& time_;
  WaitTable waits_;
  LossRuns losses_;
  HeldQueueTable uplink_;
  HeldQueueTable downlink_;
};

// The process's runtime (Process::runtime), for the core's modules below the process
// object: made at first use, never destroyed, a new one in the child of a fork.
InterceptorRuntime& global_interceptor_runtime();

// ---- Decision to directive ---------------------------------------------------------

// Connect delays sleep whatever the socket's mode, and so do time-outs that wait. A lost
// connection request under the network model is the connect body's (connect_io), which
// tries again; here it is only a datagram socket's, which sends nothing to lose.
ConnectDirective map_connect_decision(LayerDecision decision, const CallModel& model = {}) noexcept;
// nonblocking: the descriptor has O_NONBLOCK set (see is_nonblocking_fd). A delay on a
// non-blocking descriptor is its wait in `direction`: EAGAIN inside it, Proceed (no
// sleep) once it is over.
// `charge` goes to the wait table with a delay (see WaitTable::delay_pending).
// `model` shapes a loss, a time-out and a reorder: under the network model a lost call
// stalls (and its descriptor's run of losses grows) or vanishes, a reorder on a byte
// stream stalls; a time-out may wait. A stall or time-out of a non-blocking descriptor is
// a Stall or Timeout wait (EAGAIN); of a blocking one a sleep.
StreamDirective map_stream_decision(InterceptorRuntime& runtime, int32_t fd, Direction direction,
                                    LayerDecision decision, bool nonblocking,
                                    FlowCharge* charge = nullptr,
                                    const CallModel& model = {}) noexcept;

// Carry a directive out: Fail sleeps first when it says so, then sets errno and is
// handled; Delay sleeps and is not handled. Either sleep is `time`'s; when a signal ends
// it the call is handled, -1 with EINTR, before anything was transferred. Proceed and
// Discard are not handled.
DirectiveResult apply_connect_directive(const ConnectDirective& directive,
                                        const TimeSource& time) noexcept;
DirectiveResult apply_stream_directive(const StreamDirective& directive,
                                       const TimeSource& time) noexcept;

void set_errno_value(int32_t value) noexcept;

// fcntl(fd, F_GETFL) succeeded and has O_NONBLOCK. Leaves errno alone.
bool is_nonblocking_fd(int fd) noexcept;

// ---- Queue access ------------------------------------------------------------------

// One call's hold on a descriptor's queue: the queue is locked for the session's life.
class QueueSession {
 public:
  QueueSession(HeldQueueTable& table, int32_t fd) noexcept;
  // Only when the descriptor has a queue and no call holds it now: else locked() is false
  // and the session holds nothing.
  QueueSession(HeldQueueTable& table, int32_t fd, std::try_to_lock_t) noexcept;
  ~QueueSession();
  QueueSession(const QueueSession&) = delete;
  QueueSession& operator=(const QueueSession&) = delete;

  DatagramQueue& items() {
    if (queue_) return queue_->items;
    if (!spare_) spare_.emplace();
    return *spare_;
  }
  bool locked() const { return queue_ != nullptr; }

 private:
  HeldQueueTable& table_;
  HeldQueueTable::Slot* slot_;
  std::shared_ptr<HeldQueue> queue_;
  // Only when no queue could be made (a deque allocates even when empty): nothing is
  // held across calls then.
  std::optional<DatagramQueue> spare_;
};

// Runs body(queue) with the descriptor's uplink queue locked and returns its result.
// Hooks read the descriptor's O_NONBLOCK state themselves (is_nonblocking_fd), and only
// when a decision needs it.
template <typename Body>
decltype(auto) with_reorder_pending(InterceptorRuntime& runtime, int32_t fd, Body&& body) {
  QueueSession session(runtime.uplink(), fd);
  return std::forward<Body>(body)(session.items());
}

// Runs body(queue) with the descriptor's downlink queue locked and returns its result.
template <typename Body>
decltype(auto) with_reorder_pending_recv(InterceptorRuntime& runtime, int32_t fd, Body&& body) {
  QueueSession session(runtime.downlink(), fd);
  return std::forward<Body>(body)(session.items());
}

// ---- Uplink operations (queue locked by the caller) ----------------------------------
// Every returned datagram is to be sent now with the real sendto, in order.

// Front datagrams held at least max_delay_ns; 0 means held data never expires. The scan
// stops at the first datagram not yet due.
std::vector<PendingDatagram> flush_expired_reorder(InterceptorRuntime& runtime,
                                                   DatagramQueue& queue,
                                                   uint64_t max_delay_ns) noexcept;

// Holds a copy of the data at the back of the queue and returns its length; nothing is
// held for a null buffer or a length of 0.
std::optional<size_t> stage_reorder_send(InterceptorRuntime& runtime, DatagramQueue& queue,
                                         const void* buffer, size_t length, int32_t flags) noexcept;
// As stage_reorder_send for data from write, which the release writes again.
std::optional<size_t> stage_reorder_write(InterceptorRuntime& runtime, DatagramQueue& queue,
                                          const void* buffer, size_t length) noexcept;
// As stage_reorder_send, keeping the destination so the data goes where it was meant to.
std::optional<size_t> stage_reorder_sendto(InterceptorRuntime& runtime, DatagramQueue& queue,
                                           const void* buffer, size_t length, int32_t flags,
                                           const void* address, socklen_t address_len) noexcept;

// The oldest datagrams beyond the window (its low 32 bits; 0 counts as 1).
std::vector<PendingDatagram> enforce_reorder_window(DatagramQueue& queue, uint64_t window) noexcept;

// After a successful send that was not itself staged: the oldest held datagram.
std::optional<PendingDatagram> pop_reorder_after_success(DatagramQueue& queue,
                                                         bool staged) noexcept;

// Puts back, at the front and in their order, released datagrams that could not go out
// yet (the socket was full): `unsent` of the first one's bytes remain, all of the others.
void return_unsent(DatagramQueue& queue, std::vector<PendingDatagram> datagrams,
                   size_t unsent_of_first) noexcept;

// The real call that sends held data: write or sendto, as the datagram says.
using HeldSender = ssize_t (*)(int fd, const PendingDatagram& datagram);

// Sends held data now, oldest first. Data the socket cannot take yet (it is full, or took
// only part) goes back to the front of the queue rather than being lost after its sender
// was told it was sent; other failures lose it.
void send_held(HeldSender send, int fd, DatagramQueue& queue,
               std::vector<PendingDatagram> datagrams) noexcept;

// Front datagrams whose release_at has come at now_ns, taken off the queue; the scan stops
// at the first not yet due.
std::vector<PendingDatagram> take_due_sends(DatagramQueue& queue, uint64_t now_ns) noexcept;

// After a call on fd's uplink queue: the wait table's entry for its held sends in step
// with the queue (the front's release time, or none).
void note_held_sends(InterceptorRuntime& runtime, int32_t fd, const DatagramQueue& queue) noexcept;

// Sends the held data of fd whose release time has come, unless a call holds fd's uplink
// queue now (that call releases what is due itself). Any receive on the descriptor and
// every readiness call come here, so that held data never waits for a later send that
// may never come: a request held back is sent before its program waits for the answer.
void release_due_sends(InterceptorRuntime& runtime, int32_t fd, HeldSender send) noexcept;
// The same for every descriptor whose held sends are due (readiness calls).
void release_every_due_send(InterceptorRuntime& runtime, HeldSender send) noexcept;

// ---- Downlink operations -----------------------------------------------------------

// A copy of the first count received bytes, never more than the buffer holds (a
// MSG_TRUNC receive reports more). Nothing for a view without bytes or a count not above 0.
std::optional<PendingDatagram> snapshot_recv_datagram(InterceptorRuntime& runtime,
                                                      const IoView& buffer, ssize_t count,
                                                      int32_t flags) noexcept;

// As snapshot_recv_datagram, also keeping the source address: address_len is the length
// the real call reported, and at most address_capacity bytes (the *address_len value
// before the real call) are copied from address.
std::optional<PendingDatagram> snapshot_recvfrom_datagram(InterceptorRuntime& runtime,
                                                          const IoView& buffer, ssize_t count,
                                                          int32_t flags, const void* address,
                                                          const socklen_t* address_len,
                                                          socklen_t address_capacity) noexcept;

// Copies as much of the payload as fits into the buffer and returns the count; the rest
// is lost. 0 for a view without bytes or of length 0.
ssize_t write_pending_recv_result(const PendingDatagram& datagram, const IoView& buffer) noexcept;

// As write_pending_recv_result, and restores the source address: as many stored bytes as
// *address_len allows, then the full stored length through address_len.
ssize_t write_pending_recvfrom_result(const PendingDatagram& datagram, const IoView& buffer,
                                      void* address, socklen_t* address_len) noexcept;

// How a receive takes held data off its queue.
struct HeldDelivery {
  bool peek = false;       // MSG_PEEK: the data stays where it is
  bool keep_rest = false;  // a byte stream: what does not fit stays at the front
};

// Hands the front datagram to a receive: as much as fits the buffer, with the source
// address when address_len is given. On a byte stream the rest stays for the next
// receive; on a datagram socket it is lost, as the kernel would lose it. A view without
// bytes or of length 0 gets 0 and takes nothing. The queue must not be empty.
ssize_t deliver_held(DatagramQueue& queue, const IoView& buffer, HeldDelivery how,
                     void* address, socklen_t* address_len) noexcept;

// Puts received bytes that did not fit the caller's buffer at the front of the queue, for
// the next receive (a rewrite lengthened them). Nothing for an empty rest.
void hold_rest(InterceptorRuntime& runtime, DatagramQueue& queue, const uint8_t* rest,
               size_t size) noexcept;

}  // namespace quarvelix
