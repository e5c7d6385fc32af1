// Held data: the queues, their table, and the operations on a locked queue.
#include "held_data.h"

#include <errno.h>
#include <limits.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/locks.h"

namespace quarvelix {
namespace {

// The kernel refuses longer socket addresses without reading them, so no more than this
// is ever copied from a caller's address buffer.
constexpr size_t kMaxAddressBytes = sizeof(sockaddr_storage);

// A clock reading before the start counts as no time passed: since 100 and now 90 give 0, where
// the bare unsigned subtraction would wrap to a huge age and make the datagram look expired.
uint64_t elapsed_ns(uint64_t since, uint64_t now) { return now >= since ? now - since : 0; }

std::vector<uint8_t> copy_bytes(const void* from, size_t size) {
  const auto* begin = static_cast<const uint8_t*>(from);
  return std::vector<uint8_t>(begin, begin + size);
}

// The first `count` bytes of a view, copied.
std::vector<uint8_t> copy_bytes(const IoView& view, size_t count) {
  std::vector<uint8_t> scratch;
  const std::span<const uint8_t> bytes = view.contiguous(scratch, count);
  // When the bytes had to be gathered into scratch, the span points there and the vector itself is
  // the result, which spares a second copy. Otherwise they still lie in the caller's memory and
  // must be copied out.
  if (bytes.data() == scratch.data()) return scratch;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<size_t> stage(DatagramQueue& queue, const void* buffer, size_t length, int32_t flags,
                            std::vector<uint8_t> address, socklen_t address_len, uint64_t now_ns,
                            bool release_with_write = false) {
  if (buffer == nullptr || length == 0) return std::nullopt;
  PendingDatagram held = PendingDatagram::create(copy_bytes(buffer, length), flags,
                                                 std::move(address), address_len, now_ns);
  held.release_with_write = release_with_write;
  // release_at is still 0 at this point, which take_due_sends counts as already due until a caller
  // sets a real moment.
  queue.push_back(std::move(held));
  return length;
}

// The same datagram with only its last `rest` bytes.
PendingDatagram tail_of(const PendingDatagram& datagram, size_t rest) {
  PendingDatagram tail = datagram;
  // Payload arrays are shared and immutable, so a shortened one needs a new array. For 10 bytes
  // with a rest of 4, the copy starts at offset 6. The time stamps, flags and address carry over
  // from the original.
  tail.payload = SharedBytes(copy_bytes(datagram.payload.data() + datagram.payload.size() - rest, rest));
  return tail;
}

}  // namespace

// ---- Held datagrams ----------------------------------------------------------------

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  if (!bytes.empty()) bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

PendingDatagram PendingDatagram::create(std::vector<uint8_t> payload, int32_t flags,
                                        std::vector<uint8_t> address, uint32_t address_len,
                                        uint64_t queued_at) {
  // Values follow the declaration order of the fields; release_with_write and release_at come last
  // and keep their defaults, false and 0.
  return PendingDatagram{queued_at, SharedBytes(std::move(payload)),
                         SharedBytes(std::move(address)), flags, address_len};
}

HeldQueueTable::Slot* HeldQueueTable::slot(int32_t fd, bool create) noexcept {
  if (fd >= 0 && static_cast<uint32_t>(fd) < DescriptorSlots<Slot>::kCapacity) {
    return slots_.find(fd, create);
  }
  MutexGuard hold(large_lock_);
  const auto it = large_.find(fd);
  if (it != large_.end()) return it->second.get();
  if (!create) return nullptr;
  // The function is noexcept, so an exception leaving it would end the process; running out of
  // memory becomes a null slot instead.
  try {
    return large_.emplace(fd, std::make_unique<Slot>()).first->second.get();
  } catch (...) {
    return nullptr;
  }
}

// The queue is made under the slot lock, so two calls racing on a fresh descriptor get the same
// queue, and with it the same queue lock.
std::shared_ptr<HeldQueue> HeldQueueTable::acquire(Slot& s) noexcept {
  MutexGuard hold(s.lock);
  if (!s.queue) {
    try {
      s.queue = std::make_shared<HeldQueue>();
    } catch (...) {
      return nullptr;
    }
  }
  return s.queue;
}

std::shared_ptr<HeldQueue> HeldQueueTable::acquire(int32_t fd) noexcept {
  Slot* s = slot(fd, true);
  return s == nullptr ? nullptr : acquire(*s);
}

void HeldQueueTable::remove(int32_t fd) noexcept {
  Slot* s = slot(fd, false);
  if (s == nullptr) return;
  std::shared_ptr<HeldQueue> dropped;  // held data is freed after the slot lock is released
  // Locals are destroyed in reverse order, so the guard has to be declared after `dropped`;
  // swapping the two lines would free the data with the lock still held.
  MutexGuard hold(s->lock);
  dropped = std::move(s->queue);
  set_holding(*s, 0);
}

void HeldQueueTable::set_holding(Slot& s, size_t count) noexcept {
  // Without the clamp, a count of 2^32 would be cut to 0 and read as nothing held.
  const uint32_t now = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
  // Most calls leave the count as it was; they need no read-modify-write.
  if (s.holding.load(std::memory_order_relaxed) == now) return;
  // The exchange hands each old value to one caller only, so racing updates count each change
  // between zero and non-zero once. Going from 0 to 3 adds a slot, 3 to 5 changes nothing, and 5
  // to 0 takes it off again.
  const uint32_t was = s.holding.exchange(now, std::memory_order_relaxed);
  if (was == 0 && now != 0) holding_slots_.fetch_add(1, std::memory_order_relaxed);
  if (was != 0 && now == 0) holding_slots_.fetch_sub(1, std::memory_order_relaxed);
}

[[gnu::hot]]
bool HeldQueueTable::maybe_holding(int32_t fd) noexcept {
  if (holding_slots_.load(std::memory_order_relaxed) == 0) return false;
  Slot* s = slot(fd, false);
  return s != nullptr && s->holding.load(std::memory_order_relaxed) != 0;
}

long HeldQueueTable::references(int32_t fd) noexcept {
  Slot* s = slot(fd, false);
  if (s == nullptr) return 0;
  MutexGuard hold(s->lock);
  // An empty shared_ptr has a use count of 0, so a slot without a queue answers like a missing
  // slot, which is what contains relies on.
  return s->queue.use_count();
}

bool HeldQueueTable::contains(int32_t fd) noexcept { return references(fd) != 0; }

QueueSession::QueueSession(HeldQueueTable& table, int32_t fd) noexcept
    : table_(table), slot_(table.slot(fd, true)) {
  if (slot_ != nullptr) queue_ = table.acquire(*slot_);
  // acquire has already let go of the slot lock, so a long wait here does not stop others from
  // reaching the slot. If no queue could be made, nothing is locked and items() serves the
  // session's spare queue.
  if (queue_) pthread_mutex_lock(&queue_->lock);
}

QueueSession::QueueSession(HeldQueueTable& table, int32_t fd, std::try_to_lock_t) noexcept
    : table_(table), slot_(table.slot(fd, false)) {
  if (slot_ == nullptr) return;
  {
    // The slot lock covers only the copying of the handle. That copy keeps the queue alive while
    // its own lock is tried, even if remove runs in between.
    MutexGuard hold(slot_->lock);
    queue_ = slot_->queue;
  }
  // Letting go of a busy queue makes locked() false and also keeps the destructor from unlocking a
  // mutex that another call holds.
  if (queue_ && pthread_mutex_trylock(&queue_->lock) != 0) queue_.reset();
}

QueueSession::~QueueSession() {
  if (!queue_) return;
  // Recorded while the queue is still locked, so successive sessions on one queue store their
  // counts in the order they ran; after the unlock, an older count could overwrite a newer one.
  table_.set_holding(*slot_, queue_->items.size());
  // The queue_ member is released only after this body, so the mutex is unlocked before the last
  // reference can free it.
  pthread_mutex_unlock(&queue_->lock);
}

// ---- Uplink operations -------------------------------------------------------------

std::vector<PendingDatagram> flush_expired_reorder(DatagramQueue& queue, uint64_t max_delay_ns,
                                                   uint64_t now_ns) noexcept {
  std::vector<PendingDatagram> due;
  if (max_delay_ns == 0 || queue.empty()) return due;
  // With a delay of 100 at time 250, datagrams held at 100, 140 and 200 have ages 150, 110 and 50:
  // the first two leave and the third ends the loop.
  while (!queue.empty() && elapsed_ns(queue.front().queued_at, now_ns) >= max_delay_ns) {
    due.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return due;
}

std::optional<size_t> stage_reorder_send(DatagramQueue& queue, const void* buffer, size_t length,
                                         int32_t flags, uint64_t now_ns) noexcept {
  return stage(queue, buffer, length, flags, {}, 0, now_ns);
}

std::optional<size_t> stage_reorder_write(DatagramQueue& queue, const void* buffer, size_t length,
                                          uint64_t now_ns) noexcept {
  return stage(queue, buffer, length, 0, {}, 0, now_ns, true);
}

std::optional<size_t> stage_reorder_sendto(DatagramQueue& queue, const void* buffer,
                                           size_t length, int32_t flags, const void* address,
                                           socklen_t address_len, uint64_t now_ns) noexcept {
  // stage makes the same check, but asking first avoids reading and copying the address of a send
  // that will not be held.
  if (buffer == nullptr || length == 0) return std::nullopt;
  // The stored length stays the caller's, so a release with an oversized one fails in
  // the kernel as the original call would have, without reading past what was copied.
  std::vector<uint8_t> destination;
  if (address != nullptr && address_len != 0) {
    destination = copy_bytes(address, std::min<size_t>(address_len, kMaxAddressBytes));
  }
  return stage(queue, buffer, length, flags, std::move(destination), address_len, now_ns);
}

std::vector<PendingDatagram> enforce_reorder_window(DatagramQueue& queue,
                                                    uint64_t window) noexcept {
  // The cast comes before the max, so a window of 2^32 becomes 0 and is then raised to 1. With a
  // window of 2 and five datagrams held, the three oldest are released.
  const size_t keep = std::max<size_t>(1, static_cast<uint32_t>(window));
  std::vector<PendingDatagram> released;
  while (queue.size() > keep) {
    released.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return released;
}

std::optional<PendingDatagram> pop_reorder_after_success(DatagramQueue& queue,
                                                         bool staged) noexcept {
  // After staging into an empty queue, the front is the very datagram just held, and popping it
  // would undo the hold.
  if (staged || queue.empty()) return std::nullopt;
  PendingDatagram front = std::move(queue.front());
  queue.pop_front();
  return front;
}

void return_unsent(DatagramQueue& queue, std::vector<PendingDatagram> datagrams,
                   size_t unsent_of_first) noexcept {
  // An empty list has no front to shorten, so it must leave before the next check.
  if (datagrams.empty()) return;
  if (unsent_of_first < datagrams.front().payload.size()) {
    datagrams.front() = tail_of(datagrams.front(), unsent_of_first);
  }
  // Each push_front goes ahead of the one before, so the walk runs backwards: returning A, B, C to
  // a queue holding D pushes C, B, A and leaves A, B, C, D.
  for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
    queue.push_front(std::move(*it));
  }
}

void send_held(HeldSender send, int fd, DatagramQueue& queue,
               std::vector<PendingDatagram> datagrams) noexcept {
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const size_t size = datagrams[i].payload.size();
    const ssize_t sent = send(fd, datagrams[i]);
    // errno is read straight after the send, before another call can change it. These errors count
    // as nothing sent, so the whole datagram is kept.
    const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                                   errno == ENOBUFS);
    if (!full && (sent < 0 || static_cast<size_t>(sent) >= size)) continue;
    // If 60 of 100 bytes went out, 40 remain. A negative result must stay out of the subtraction,
    // so the full case takes the whole size.
    const size_t unsent = full ? size : size - static_cast<size_t>(sent);
    std::vector<PendingDatagram> rest(
        std::make_move_iterator(datagrams.begin() + static_cast<ptrdiff_t>(i)),
        std::make_move_iterator(datagrams.end()));
    return_unsent(queue, std::move(rest), unsent);
    // Stops at the first datagram that has to wait; sending later ones now would let them overtake
    // it.
    return;
  }
}

std::vector<PendingDatagram> take_due_sends(DatagramQueue& queue, uint64_t now_ns) noexcept {
  std::vector<PendingDatagram> due;
  // Compares with a fixed moment, unlike flush_expired_reorder, which measures age from queued_at.
  // A datagram due exactly at now_ns is taken.
  while (!queue.empty() && queue.front().release_at <= now_ns) {
    due.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return due;
}

// ---- Downlink operations -----------------------------------------------------------

std::optional<PendingDatagram> snapshot_recv_datagram(const IoView& buffer, ssize_t count,
                                                      int32_t flags, uint64_t now_ns) noexcept {
  return snapshot_recvfrom_datagram(buffer, count, flags, nullptr, nullptr, 0, now_ns);
}

std::optional<PendingDatagram> snapshot_recvfrom_datagram(const IoView& buffer, ssize_t count,
                                                          int32_t flags, const void* address,
                                                          const socklen_t* address_len,
                                                          socklen_t address_capacity,
                                                          uint64_t now_ns) noexcept {
  if (!buffer.has_bytes() || count <= 0) return std::nullopt;
  // A 1500-byte datagram received with MSG_TRUNC into a 512-byte buffer is reported as 1500, yet
  // only 512 bytes are there to copy.
  const size_t held = std::min(static_cast<size_t>(count), buffer.size());
  if (held == 0) return std::nullopt;  // nothing of it lies in the caller's buffer
  std::vector<uint8_t> source;
  socklen_t source_len = 0;
  if (address != nullptr && address_len != nullptr && *address_len != 0) {
    source_len = *address_len;
    // The copied bytes may be fewer than source_len: a reported length of 16 with room for 8
    // stores 8 bytes but keeps 16 as the length.
    source = copy_bytes(address, std::min(source_len, address_capacity));
  }
  return PendingDatagram::create(copy_bytes(buffer, held), flags, std::move(source), source_len,
                                 now_ns);
}

ssize_t write_pending_recv_result(const PendingDatagram& datagram, const IoView& buffer) noexcept {
  if (!buffer.has_bytes() || buffer.size() == 0) return 0;
  return static_cast<ssize_t>(
      buffer.copy_in({datagram.payload.data(), datagram.payload.size()}));
}

ssize_t write_pending_recvfrom_result(const PendingDatagram& datagram, const IoView& buffer,
                                      void* address, socklen_t* address_len) noexcept {
  if (!buffer.has_bytes() || buffer.size() == 0) return 0;
  const ssize_t count = write_pending_recv_result(datagram, buffer);
  if (address != nullptr && address_len != nullptr) {
    // With 16 bytes stored and room for 8, 8 are copied and the caller is then told 16, which
    // shows that the address was cut.
    const size_t copied =
        std::min({datagram.address.size(), size_t{datagram.address_len}, size_t{*address_len}});
    // An empty address has a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (copied != 0) std::memcpy(address, datagram.address.data(), copied);
    *address_len = datagram.address_len;
  }
  return count;
}

ssize_t deliver_held(DatagramQueue& queue, const IoView& buffer, HeldDelivery how,
                     void* address, socklen_t* address_len, bool* truncated) noexcept {
  // Cleared before the early return, so a caller does not read a stale value when nothing is
  // delivered.
  if (truncated != nullptr) *truncated = false;
  if (!buffer.has_bytes() || buffer.size() == 0) return 0;
  const PendingDatagram& front = queue.front();
  const ssize_t count = address_len != nullptr
                            ? write_pending_recvfrom_result(front, buffer, address, address_len)
                            : write_pending_recv_result(front, buffer);
  const size_t whole = front.payload.size();
  const size_t rest = whole - static_cast<size_t>(count);
  // Take 100 bytes and a buffer of 60. On a datagram socket 40 are cut, and the answer is 100 with
  // whole_length or 60 without. With keep_rest nothing counts as cut: the answer is 60 and 40
  // bytes stay.
  const bool cut = rest != 0 && !how.keep_rest;
  if (truncated != nullptr) *truncated = cut;
  const ssize_t answer = cut && how.whole_length ? static_cast<ssize_t>(whole) : count;
  // A peek leaves here, with the buffer, address and truncated flag filled in but the queue
  // unchanged.
  if (how.peek) return answer;
  if (rest != 0 && how.keep_rest) {
    // `front` refers to the element being replaced; tail_of finishes the new datagram before the
    // assignment overwrites its source.
    queue.front() = tail_of(front, rest);
  } else {
    queue.pop_front();
  }
  return answer;
}

void hold_rest(DatagramQueue& queue, const uint8_t* rest, size_t size, uint64_t now_ns) noexcept {
  if (size == 0) return;
  // These bytes arrived before whatever a later receive will read, so they go ahead of data
  // already queued. They carry no flags and no source address.
  queue.push_front(PendingDatagram::create(copy_bytes(rest, size), 0, {}, 0, now_ns));
}

}  // namespace quarvelix
