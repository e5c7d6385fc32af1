// Data held back on a descriptor for reordering: the queues of each direction, the table
// that finds a descriptor's queue, one call's hold on it, and the operations on a locked
// queue (holding, releasing and handing data out).
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/descriptor_slots.h"
#include "io_view.h"

namespace quarvelix {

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
// and lives until the descriptor ends (remove, from the call runtime's forget), so that
// steady traffic neither allocates nor frees.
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

// ---- Uplink operations (queue locked by the caller) ----------------------------------
// Every returned datagram is to be sent now with the real sendto, in order.

// Front datagrams held at least max_delay_ns; 0 means held data never expires. The scan
// stops at the first datagram not yet due.
std::vector<PendingDatagram> flush_expired_reorder(DatagramQueue& queue, uint64_t max_delay_ns,
                                                   uint64_t now_ns) noexcept;

// Holds a copy of the data, held at now_ns, at the back of the queue and returns its
// length; nothing is held for a null buffer or a length of 0.
std::optional<size_t> stage_reorder_send(DatagramQueue& queue, const void* buffer, size_t length,
                                         int32_t flags, uint64_t now_ns) noexcept;
// As stage_reorder_send for data from write, which the release writes again.
std::optional<size_t> stage_reorder_write(DatagramQueue& queue, const void* buffer, size_t length,
                                          uint64_t now_ns) noexcept;
// As stage_reorder_send, keeping the destination so the data goes where it was meant to.
std::optional<size_t> stage_reorder_sendto(DatagramQueue& queue, const void* buffer,
                                           size_t length, int32_t flags, const void* address,
                                           socklen_t address_len, uint64_t now_ns) noexcept;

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

// ---- Downlink operations -----------------------------------------------------------

// A copy of the first count received bytes, never more than the buffer holds (a
// MSG_TRUNC receive reports more), held at now_ns. Nothing for a view without bytes or a
// count not above 0.
std::optional<PendingDatagram> snapshot_recv_datagram(const IoView& buffer, ssize_t count,
                                                      int32_t flags, uint64_t now_ns) noexcept;

// As snapshot_recv_datagram, also keeping the source address: address_len is the length
// the real call reported, and at most address_capacity bytes (the *address_len value
// before the real call) are copied from address.
std::optional<PendingDatagram> snapshot_recvfrom_datagram(const IoView& buffer, ssize_t count,
                                                          int32_t flags, const void* address,
                                                          const socklen_t* address_len,
                                                          socklen_t address_capacity,
                                                          uint64_t now_ns) noexcept;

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
  // MSG_TRUNC on a datagram socket: the answer is the datagram's whole length.
  bool whole_length = false;
};

// Hands the front datagram to a receive: as much as fits the buffer, with the source
// address when address_len is given. On a byte stream the rest stays for the next
// receive; on a datagram socket it is lost, as the kernel would lose it. A view without
// bytes or of length 0 gets 0 and takes nothing. The queue must not be empty. `truncated`
// (when given) tells whether a datagram was cut, as the kernel's MSG_TRUNC in msg_flags.
ssize_t deliver_held(DatagramQueue& queue, const IoView& buffer, HeldDelivery how,
                     void* address, socklen_t* address_len, bool* truncated = nullptr) noexcept;

// Puts received bytes that did not fit the caller's buffer at the front of the queue, for
// the next receive (a rewrite lengthened them), held at now_ns. Nothing for an empty rest.
void hold_rest(DatagramQueue& queue, const uint8_t* rest, size_t size, uint64_t now_ns) noexcept;

}  // namespace quarvelix
