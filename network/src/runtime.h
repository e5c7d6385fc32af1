// The call runtime: turns engine decisions into what a hook does (fail with an errno,
// sleep, or fail with EAGAIN while a non-blocking delay is pending), and holds stream
// data back per descriptor so that later data can overtake it.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "layers/layer.h"
#include "socket_runtime.h"

namespace quarvelix {

// ---- Directives --------------------------------------------------------------------

// What a hook must do with a decision. Connect and stream directives share this shape
// but are distinct types, so one family's directive cannot reach the other's apply.
template <typename Family>
struct Directive {
  enum class Kind : uint8_t { Proceed, Delay, Fail };

  Kind kind = Kind::Proceed;
  uint64_t delay_ns = 0;  // Delay: how long to sleep before going on
  int32_t error = 0;      // Fail: the errno to set
  int32_t value = 0;      // Fail: the hook's return value, always -1

  static Directive proceed() { return {}; }
  static Directive delay(uint64_t ns) { return {Kind::Delay, ns, 0, 0}; }
  static Directive fail(int32_t error) { return {Kind::Fail, 0, error, -1}; }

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
// and lives until the descriptor ends (clear_fd_state), so that steady traffic neither
// allocates nor frees.
class HeldQueueTable {
 public:
  HeldQueueTable() = default;
  HeldQueueTable(const HeldQueueTable&) = delete;
  HeldQueueTable& operator=(const HeldQueueTable&) = delete;

  struct Slot {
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

// Monotonic nanoseconds; replaced in tests.
using MonotonicClock = std::function<uint64_t()>;

// The process-wide call runtime: the pending-delay table and the two reorder tables.
class InterceptorRuntime {
 public:
  // An empty clock means CLOCK_MONOTONIC.
  explicit InterceptorRuntime(MonotonicClock clock = {});
  InterceptorRuntime(const InterceptorRuntime&) = delete;
  InterceptorRuntime& operator=(const InterceptorRuntime&) = delete;

  uint64_t now_ns() const { return clock_(); }

  // True while a non-blocking stream call with a delay of delay_ns must fail with
  // EAGAIN. The first such call on a descriptor starts the wait; the first one at least
  // its own delay after the start ends it (and then sleeps like a blocking call).
  bool nonblocking_delay_pending(int32_t fd, uint64_t delay_ns) noexcept;

  // Forgets the descriptor: its pending wait, then its uplink and downlink queues.
  // Held data is dropped unsent. Calls already running keep their queue until they end.
  void clear_fd_state(int32_t fd) noexcept;

  bool has_pending_delay(int32_t fd) const noexcept;
  HeldQueueTable& uplink() { return uplink_; }
  HeldQueueTable& downlink() { return downlink_; }

 private:
  MonotonicClock clock_;
  // Guards pending_delays_ (descriptor -> when its wait began); held for one test.
  mutable pthread_mutex_t pending_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, uint64_t> pending_delays_;
  HeldQueueTable uplink_;
  HeldQueueTable downlink_;
};

// GLOBAL_RUNTIME: created on first use, never destroyed (hooks run during exit too); a new
// one in the child of a fork.
InterceptorRuntime& global_interceptor_runtime();
void renew_global_runtime_after_fork();

// ---- Decision to directive ---------------------------------------------------------

// Connect delays sleep whatever the socket's mode.
ConnectDirective map_connect_decision(LayerDecision decision) noexcept;
// nonblocking: the descriptor has O_NONBLOCK set (see is_nonblocking_fd).
StreamDirective map_stream_decision(InterceptorRuntime& runtime, int32_t fd, LayerDecision decision,
                                    bool nonblocking) noexcept;

// Carry a directive out: Fail sets errno and is handled; Delay sleeps the full time, even
// across signals, and is not handled; Proceed is not handled.
DirectiveResult apply_connect_directive(const ConnectDirective& directive) noexcept;
DirectiveResult apply_stream_directive(const StreamDirective& directive) noexcept;

void set_errno_value(int32_t value) noexcept;

// Sleeps the calling thread for the whole duration, resuming after signals; 0 returns
// at once. Leaves errno alone.
void sleep_full(uint64_t ns) noexcept;

// fcntl(fd, F_GETFL) succeeded and has O_NONBLOCK. Leaves errno alone.
bool is_nonblocking_fd(int fd) noexcept;

// ---- Queue access ------------------------------------------------------------------

// One call's hold on a descriptor's queue: the queue is locked for the session's life.
class QueueSession {
 public:
  QueueSession(HeldQueueTable& table, int32_t fd) noexcept;
  ~QueueSession();
  QueueSession(const QueueSession&) = delete;
  QueueSession& operator=(const QueueSession&) = delete;

  DatagramQueue& items() {
    if (queue_) return queue_->items;
    if (!spare_) spare_.emplace();
    return *spare_;
  }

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

// ---- Downlink operations -----------------------------------------------------------

// A copy of the first count received bytes, never more than capacity (the length the
// caller passed: a MSG_TRUNC receive reports more than the buffer holds). Nothing for a
// null buffer or a count not above 0.
std::optional<PendingDatagram> snapshot_recv_datagram(InterceptorRuntime& runtime,
                                                      const void* buffer, ssize_t count,
                                                      size_t capacity, int32_t flags) noexcept;

// As snapshot_recv_datagram, also keeping the source address: address_len is the length
// the real call reported, and at most address_capacity bytes (the *address_len value
// before the real call) are copied from address.
std::optional<PendingDatagram> snapshot_recvfrom_datagram(InterceptorRuntime& runtime,
                                                          const void* buffer, ssize_t count,
                                                          size_t capacity, int32_t flags,
                                                          const void* address,
                                                          const socklen_t* address_len,
                                                          socklen_t address_capacity) noexcept;

// Copies as much of the payload as fits into buffer and returns the count; the rest is
// lost. 0 for a null buffer or a length of 0.
ssize_t write_pending_recv_result(const PendingDatagram& datagram, void* buffer,
                                  size_t length) noexcept;

// As write_pending_recv_result, and restores the source address: as many stored bytes as
// *address_len allows, then the full stored length through address_len.
ssize_t write_pending_recvfrom_result(const PendingDatagram& datagram, void* buffer, size_t length,
                                      void* address, socklen_t* address_len) noexcept;

// How a receive takes held data off its queue.
struct HeldDelivery {
  bool peek = false;       // MSG_PEEK: the data stays where it is
  bool keep_rest = false;  // a byte stream: what does not fit stays at the front
};

// Hands the front datagram to a receive: as much as fits the buffer, with the source
// address when address_len is given. On a byte stream the rest stays for the next
// receive; on a datagram socket it is lost, as the kernel would lose it. A null buffer or
// a length of 0 gets 0 and takes nothing. The queue must not be empty.
ssize_t deliver_held(DatagramQueue& queue, void* buffer, size_t length, HeldDelivery how,
                     void* address, socklen_t* address_len) noexcept;

// Puts received bytes that did not fit the caller's buffer at the front of the queue, for
// the next receive (a rewrite lengthened them). Nothing for an empty rest.
void hold_rest(InterceptorRuntime& runtime, DatagramQueue& queue, const uint8_t* rest,
               size_t size) noexcept;

}  // namespace quarvelix
