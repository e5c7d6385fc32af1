// The call runtime: decision-to-directive mapping, delays, and held-back datagrams.
#include "runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <variant>

#include "base/descriptor_slots.h"
#include "base/errno_keeper.h"
#include "base/locks.h"
#include "base/saturating.h"
#include "socket_runtime.h"

namespace quarvelix {
namespace {

// The kernel refuses longer socket addresses without reading them, so no more than this
// is ever copied from a caller's address buffer.
constexpr size_t kMaxAddressBytes = sizeof(sockaddr_storage);

// Joins several lambdas into one visitor for std::visit. The using declaration puts their call
// operators in one overload set, so a generic lambda takes just the alternatives that no other
// lambda names.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;  // older compilers deduce no aggregate arguments

// A clock reading earlier than the start counts as no time passed; the unsigned difference would
// otherwise wrap to an enormous age.
uint64_t elapsed_ns(uint64_t since, uint64_t now) { return now >= since ? now - since : 0; }

// A kind outside the three named ones still fails the call, with EIO.
int32_t connection_error_errno(uint64_t kind) {
  switch (kind) {
    case QUARVELIX_CONN_ERROR_RESET:
      return ECONNRESET;
    case QUARVELIX_CONN_ERROR_REFUSED:
      return ECONNREFUSED;
    case QUARVELIX_CONN_ERROR_UNREACHABLE:
      return ENETUNREACH;
    default:
      return EIO;
  }
}

// Proceed, Discard and a completed delay all give the default result, so a caller that has to
// treat a lost datagram differently must look at the directive's kind itself.
template <typename D>
DirectiveResult carry_out(const D& directive, const TimeSource& time) {
  switch (directive.kind) {
    case D::Kind::Proceed:
    case D::Kind::Discard:
      break;
    case D::Kind::Delay:
      // A signal that ends the sleep fails the call with EINTR, as it would a blocking system
      // call.
      if (!time.sleep(directive.delay_ns)) {
        set_errno_value(EINTR);
        return {true, -1};
      }
      break;
    case D::Kind::Fail:
      // An immediate failure skips the sleep, so it cannot turn into EINTR.
      if (directive.delay_ns != 0 && !time.sleep(directive.delay_ns)) {
        set_errno_value(EINTR);
        return {true, -1};
      }
      // Set after the sleep, so that nothing the sleep does to errno replaces the fault's error.
      set_errno_value(directive.error);
      return {true, directive.value};
  }
  return {};
}

std::vector<uint8_t> copy_bytes(const void* from, size_t size) {
  const auto* begin = static_cast<const uint8_t*>(from);
  return std::vector<uint8_t>(begin, begin + size);
}

// The first `count` bytes of a view, copied.
std::vector<uint8_t> copy_bytes(const IoView& view, size_t count) {
  std::vector<uint8_t> scratch;
  const std::span<const uint8_t> bytes = view.contiguous(scratch, count);
  // The pointers agree when an iovec was gathered into scratch, which can then be returned without
  // a second copy. A single buffer comes back as a view of the caller's memory and has to be
  // copied.
  if (bytes.data() == scratch.data()) return scratch;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Queues a copy of the payload and returns its full length, as a successful send would report. For
// a null or empty payload it returns nothing and leaves the queue as it was.
std::optional<size_t> stage(InterceptorRuntime& runtime, DatagramQueue& queue, const void* buffer,
                            size_t length, int32_t flags, std::vector<uint8_t> address,
                            socklen_t address_len, bool release_with_write = false) {
  if (buffer == nullptr || length == 0) return std::nullopt;
  PendingDatagram held = PendingDatagram::create(copy_bytes(buffer, length), flags,
                                                 std::move(address), address_len, runtime.now_ns());
  held.release_with_write = release_with_write;
  queue.push_back(std::move(held));
  return length;
}

// The same datagram with only its last `rest` bytes.
PendingDatagram tail_of(const PendingDatagram& datagram, size_t rest) {
  PendingDatagram tail = datagram;
  // Queue time, flags and address are kept from the original; only the payload is replaced. With
  // 10 bytes and a rest of 4, bytes 6 to 9 are copied. The rest must not exceed the payload.
  tail.payload = SharedBytes(copy_bytes(datagram.payload.data() + datagram.payload.size() - rest, rest));
  return tail;
}

}  // namespace

// ---- The bytes of a call -------------------------------------------------------------

[[gnu::hot]]
IoView IoView::buffer(const void* data, size_t size) {
  IoView view;
  // An iovec has no pointer to constant data, so const is dropped here. A view made over constant
  // data must not be given to copy_in, which writes through the same pointer.
  view.single_ = iovec{const_cast<void*>(data), size};
  view.count_ = 1;
  view.size_ = size;
  // A null buffer keeps its size but counts as having no bytes, so contiguous and copy_in do not
  // touch it.
  view.bytes_ = data != nullptr;
  return view;
}

// Nothing is returned for a count or total the kernel would refuse; a null array is accepted only
// with a count of 0. The entries are not copied, so the caller's array must outlive the view.
std::optional<IoView> IoView::vector(const iovec* iov, int count) {
  if (count < 0 || count > IOV_MAX || (iov == nullptr && count > 0)) return std::nullopt;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    // Comparing with the room left, rather than adding first, keeps the test itself from
    // overflowing.
    if (iov[i].iov_len > static_cast<size_t>(SSIZE_MAX) - total) return std::nullopt;
    total += iov[i].iov_len;
  }
  IoView view;
  view.vector_ = iov;
  view.count_ = count;
  view.size_ = total;
  view.bytes_ = true;
  return view;
}

// Tells how much a call moves without giving access to the data: contiguous answers with an empty
// span and copy_in copies nothing.
IoView IoView::length_only(size_t size) {
  IoView view;
  view.size_ = size;
  return view;
}

// A single buffer is returned in place. An iovec is gathered into scratch, which must then outlive
// the span and stay unchanged. Entries of 3, 5 and 4 bytes with a limit of 6 give 3 + 3 bytes.
std::span<const uint8_t> IoView::contiguous(std::vector<uint8_t>& scratch, size_t limit) const {
  if (!bytes_) return {};
  const size_t wanted = std::min(limit, size_);
  if (vector_ == nullptr) return {static_cast<const uint8_t*>(single_.iov_base), wanted};
  scratch.clear();
  scratch.reserve(wanted);
  for (int i = 0; i < count_ && scratch.size() < wanted; ++i) {
    const auto* base = static_cast<const uint8_t*>(vector_[i].iov_base);
    const size_t take = std::min(vector_[i].iov_len, wanted - scratch.size());
    scratch.insert(scratch.end(), base, base + take);
  }
  return {scratch.data(), scratch.size()};
}

// Fills the entries in order until either side runs out and returns the number of bytes copied.
// Ten bytes into entries of 4 and 3 copy 7; what becomes of the other 3 is for the caller to
// decide.
size_t IoView::copy_in(std::span<const uint8_t> bytes) const {
  if (!bytes_) return 0;
  size_t copied = 0;
  const iovec* entries = iov();
  for (int i = 0; i < count_ && copied < bytes.size(); ++i) {
    const size_t take = std::min(entries[i].iov_len, bytes.size() - copied);
    // An entry of length zero may have a null base, which memcpy must not be given even for no
    // bytes.
    if (take != 0) std::memcpy(entries[i].iov_base, bytes.data() + copied, take);
    copied += take;
  }
  return copied;
}

// The caller's iovec array is never altered: a shortened list is built in storage, which must live
// as long as the returned view and not be reused meanwhile. Entries of 4, 4 and 4 with n = 6
// become 4 and 2.
IoView IoView::prefix(size_t n, std::vector<iovec>& storage) const {
  if (n >= size_) return *this;
  IoView shorter = *this;
  shorter.size_ = n;
  if (vector_ == nullptr) {
    shorter.single_.iov_len = n;
    return shorter;
  }
  storage.clear();
  for (int i = 0; i < count_ && n != 0; ++i) {
    const size_t take = std::min(vector_[i].iov_len, n);
    storage.push_back(iovec{vector_[i].iov_base, take});
    n -= take;
  }
  // The pointer is taken only after the last push_back, since a growing vector moves its entries.
  shorter.vector_ = storage.data();
  shorter.count_ = static_cast<int>(storage.size());
  return shorter;
}

// ---- Waits -------------------------------------------------------------------------

namespace {

size_t index_of(Direction direction) { return direction == Direction::Uplink ? 0 : 1; }

Wait wait_until(uint64_t deadline_ns, WaitReason reason) {
  Wait wait;
  wait.deadline_ns = deadline_ns;
  wait.reason = reason;
  return wait;
}

// A wait's charge joins the charge of the call that ends it.
void add_charge(FlowCharge* into, const FlowCharge& wait_charge) {
  if (into == nullptr || wait_charge.charged_bits == 0) return;
  into->charged_bits = saturating_add(into->charged_bits, wait_charge.charged_bits);
  // Bits add up but rates do not: the call's own rate stands, and the wait's is taken only when
  // the call has none.
  if (into->rate == 0) {
    into->rate = wait_charge.rate;
    into->burst_ns = wait_charge.burst_ns;
  }
}

}  // namespace

// put, put_at, erase and erase_at take no lock themselves; the methods that call them already hold
// lock_.
bool WaitTable::put(int32_t fd, Direction direction, Wait wait) noexcept {
  return put_at(fd, index_of(direction), wait);
}

bool WaitTable::put_at(int32_t fd, size_t index, Wait wait) noexcept {
  try {
    const auto [it, inserted] = waits_.try_emplace(fd);
    // count_ is an atomic copy of the map's size, readable without the lock. It counts
    // descriptors, not waits, so a second wait on the same descriptor leaves it alone.
    if (inserted) count_.store(static_cast<uint32_t>(waits_.size()), std::memory_order_relaxed);
    // Every stored wait gets a new number, so a wait that replaced another can be told from it
    // even when reason and deadline are equal.
    wait.generation = ++next_generation_;
    it->second[index] = wait;
    return true;
  } catch (...) {
    // The method is noexcept, so a failed allocation must end here; the caller learns of it from
    // the result.
    return false;
  }
}

void WaitTable::erase(int32_t fd, Direction direction) noexcept {
  erase_at(fd, index_of(direction));
}

void WaitTable::erase_at(int32_t fd, size_t index) noexcept {
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return;
  it->second[index].reset();
  // The descriptor's entry stays while one of its waits is left. Once the last is gone the entry
  // goes too, and count_ can fall back to zero.
  for (const std::optional<Wait>& wait : it->second) {
    if (wait) return;
  }
  waits_.erase(it);
  count_.store(static_cast<uint32_t>(waits_.size()), std::memory_order_relaxed);
}

// True means the call is still withheld. The first call starts the delay, and the first one at or
// after the deadline ends it, whatever delay that call brings. A delay of 50 begun at 1000
// withholds a call at 1020 and lets one at 1050 go on. A zero delay leaves a pending wait in
// place, for went_on to clear.
bool WaitTable::delay_pending(int32_t fd, Direction direction, uint64_t delay_ns,
                              uint64_t now_ns, FlowCharge* charge) noexcept {
  if (delay_ns == 0) return false;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  const std::optional<Wait>* wait = it == waits_.end() ? nullptr : &it->second[index_of(direction)];
  // A wait with another reason does not count as this delay and is replaced by it.
  if (wait == nullptr || !*wait || (*wait)->reason != WaitReason::Delay) {
    Wait started = wait_until(saturating_add(now_ns, delay_ns), WaitReason::Delay);
    if (charge != nullptr) {
      started.charge.charged_bits = charge->charged_bits;
      started.charge.rate = charge->rate;
    }
    // Without memory for the wait the call is not failed: it goes on undelayed.
    if (!put(fd, direction, started)) return false;
    // The charge now lies with the wait. It is taken from the call only after the wait is stored,
    // because a failed put lets the call go on and it must then keep its own charge.
    if (charge != nullptr) charge->charged_bits = 0;
    return true;
  }
  if (now_ns < (*wait)->deadline_ns) return true;
  // The charge has to be read before erase, which destroys the wait this pointer leads to.
  add_charge(charge, (*wait)->charge);
  erase(fd, direction);
  return false;
}

// Clears a finished delay when a call goes on without delay_pending having ended it, and collects
// the charge left with it. A delay still running, or a wait with another reason, is untouched.
void WaitTable::went_on(int32_t fd, Direction direction, uint64_t now_ns,
                        FlowCharge* charge) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return;
  const std::optional<Wait>& wait = it->second[index_of(direction)];
  if (wait && wait->reason == WaitReason::Delay && now_ns >= wait->deadline_ns) {
    add_charge(charge, wait->charge);
    erase(fd, direction);
  }
}

// Replaces whatever wait the direction had. A failure to store it is not reported: the next call
// then finds nothing to resume and is treated as a new one.
void WaitTable::start(int32_t fd, Direction direction, WaitReason reason,
                      uint64_t deadline_ns) noexcept {
  MutexGuard hold(lock_);
  put(fd, direction, wait_until(deadline_ns, reason));
}

// Answers for stalls and time-outs only; delays and held data have their own methods. The first
// call at or after the deadline removes the wait, so GoOn or TimedOut is given once and the call
// after it starts afresh.
Resumption WaitTable::resume(int32_t fd, Direction direction, uint64_t now_ns) noexcept {
  if (empty()) return Resumption::None;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return Resumption::None;
  const std::optional<Wait>& wait = it->second[index_of(direction)];
  if (!wait || (wait->reason != WaitReason::Stall && wait->reason != WaitReason::Timeout)) {
    return Resumption::None;
  }
  if (now_ns < wait->deadline_ns) return Resumption::Waiting;
  // Read before erase, which destroys the wait behind the reference.
  const bool timed_out = wait->reason == WaitReason::Timeout;
  erase(fd, direction);
  return timed_out ? Resumption::TimedOut : Resumption::GoOn;
}

// Marks the receiving direction while data is held for it. Marking twice keeps the first mark, and
// unmarking removes a Held wait only, so a delay or stall in the same place survives. The deadline
// is the present moment, so the mark itself makes nobody wait.
void WaitTable::set_held(int32_t fd, bool held, uint64_t now_ns) noexcept {
  if (!held && empty()) return;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  const std::optional<Wait>* wait =
      it == waits_.end() ? nullptr : &it->second[index_of(Direction::Downlink)];
  const bool holding = wait != nullptr && *wait && (*wait)->reason == WaitReason::Held;
  if (held && !holding) put(fd, Direction::Downlink, wait_until(now_ns, WaitReason::Held));
  if (!held && holding) erase(fd, Direction::Downlink);
}

// The time at which the oldest held send falls due, or nothing to clear it. It has an index of its
// own, so it can stand beside a stall or delay of the same descriptor.
void WaitTable::set_held_sends(int32_t fd, std::optional<uint64_t> release_at) noexcept {
  if (!release_at && empty()) return;
  MutexGuard hold(lock_);
  if (!release_at) {
    erase_at(fd, kHeldSendsWait);
    return;
  }
  const auto it = waits_.find(fd);
  if (it != waits_.end()) {
    const std::optional<Wait>& now = it->second[kHeldSendsWait];
    if (now && now->deadline_ns == *release_at) return;  // most calls change nothing
  }
  put_at(fd, kHeldSendsWait, wait_until(*release_at, WaitReason::HeldSends));
}

std::optional<uint64_t> WaitTable::held_sends_release(int32_t fd) const noexcept {
  if (empty()) return std::nullopt;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end() || !it->second[kHeldSendsWait]) return std::nullopt;
  return it->second[kHeldSendsWait]->deadline_ns;
}

// The earliest release still to come on any descriptor. Those already due are passed over: at time
// 100, releases at 90, 120 and 150 give 120.
std::optional<uint64_t> WaitTable::next_held_sends_release(uint64_t now_ns) const noexcept {
  if (empty()) return std::nullopt;
  MutexGuard hold(lock_);
  std::optional<uint64_t> next;
  for (const auto& [fd, waits] : waits_) {
    const std::optional<Wait>& held = waits[kHeldSendsWait];
    if (!held || held->deadline_ns <= now_ns) continue;
    if (!next || held->deadline_ns < *next) next = held->deadline_ns;
  }
  return next;
}

// Removes the wait whatever its reason, and any charge stored in it is dropped as well.
void WaitTable::end(int32_t fd, Direction direction) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  erase(fd, direction);
}

// Brings the deadline forward instead of erasing the wait, so that the next call still gets its
// proper outcome: a stall goes on, and a time-out fails.
void WaitTable::cut_short(int32_t fd, uint64_t now_ns) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return;
  for (std::optional<Wait>& wait : it->second) {
    if (wait && wait->withholds(now_ns)) wait->deadline_ns = now_ns;
  }
}

void WaitTable::forget(int32_t fd) noexcept {
  if (empty()) return;
  MutexGuard hold(lock_);
  if (waits_.erase(fd) != 0) {
    count_.store(static_cast<uint32_t>(waits_.size()), std::memory_order_relaxed);
  }
}

std::optional<Wait> WaitTable::wait_of(int32_t fd, Direction direction) const noexcept {
  if (empty()) return std::nullopt;
  MutexGuard hold(lock_);
  const auto it = waits_.find(fd);
  if (it == waits_.end()) return std::nullopt;
  return it->second[index_of(direction)];
}

std::optional<uint64_t> WaitTable::next_deadline(int32_t fd, Direction direction,
                                                 uint64_t now_ns) const noexcept {
  const std::optional<Wait> wait = wait_of(fd, direction);
  if (!wait || !wait->withholds(now_ns)) return std::nullopt;
  return wait->deadline_ns;
}

// Callers get a copy, so they can walk it while calling methods that lock or change the table.
// Without memory the list is empty, never partly filled.
std::vector<std::pair<int32_t, DescriptorWaits>> WaitTable::snapshot() const noexcept {
  std::vector<std::pair<int32_t, DescriptorWaits>> all;
  if (empty()) return all;
  MutexGuard hold(lock_);
  try {
    all.assign(waits_.begin(), waits_.end());
  } catch (...) {
    all.clear();
  }
  return all;
}

// ---- Held datagrams ----------------------------------------------------------------

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  // Empty bytes allocate nothing and leave the pointer null. Since the stored bytes are constant,
  // copies of a datagram can share one block without changing each other's data.
  if (!bytes.empty()) bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

PendingDatagram PendingDatagram::create(std::vector<uint8_t> payload, int32_t flags,
                                        std::vector<uint8_t> address, uint32_t address_len,
                                        uint64_t queued_at) {
  // The fields are filled by position, so this list must follow their order in PendingDatagram.
  return PendingDatagram{queued_at, SharedBytes(std::move(payload)),
                         SharedBytes(std::move(address)), flags, address_len};
}

// Descriptors below the table's capacity use it directly; all others, negative ones included, go
// to a map under its own lock. Map slots are allocated singly and remove drops only their queue,
// so the returned pointer stays good after the lock is released and the map grows.
HeldQueueTable::Slot* HeldQueueTable::slot(int32_t fd, bool create) noexcept {
  if (fd >= 0 && static_cast<uint32_t>(fd) < DescriptorSlots<Slot>::kCapacity) {
    return slots_.find(fd, create);
  }
  MutexGuard hold(large_lock_);
  const auto it = large_.find(fd);
  if (it != large_.end()) return it->second.get();
  if (!create) return nullptr;
  try {
    return large_.emplace(fd, std::make_unique<Slot>()).first->second.get();
  } catch (...) {
    return nullptr;
  }
}

// Makes the queue on first use, under the slot's lock so that two threads cannot each make one.
// The returned reference keeps the queue alive even if remove drops it from the slot meanwhile.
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

// A session still using the queue keeps it alive until it ends, while a later acquire on the same
// number makes a new one.
void HeldQueueTable::remove(int32_t fd) noexcept {
  Slot* s = slot(fd, false);
  if (s == nullptr) return;
  std::shared_ptr<HeldQueue> dropped;  // held data is freed after the slot lock is released
  MutexGuard hold(s->lock);
  dropped = std::move(s->queue);
  set_holding(*s, 0);
}

void HeldQueueTable::set_holding(Slot& s, size_t count) noexcept {
  // Clamped rather than cut to 32 bits, so a large count cannot turn into zero.
  const uint32_t now = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
  // Most calls leave the count as it was; they need no read-modify-write.
  if (s.holding.load(std::memory_order_relaxed) == now) return;
  // The exchange gives each thread the exact value it replaced, so only a real change to or from
  // zero moves holding_slots_. Going from 0 to 3 adds one, 3 to 5 changes nothing and 5 to 0 takes
  // one away.
  const uint32_t was = s.holding.exchange(now, std::memory_order_relaxed);
  if (was == 0 && now != 0) holding_slots_.fetch_add(1, std::memory_order_relaxed);
  if (was != 0 && now == 0) holding_slots_.fetch_sub(1, std::memory_order_relaxed);
}

// Reads counters without taking the queue's lock, so the answer is a hint that may be out of date
// when it is used. With nothing held on any descriptor, a single load decides.
[[gnu::hot]]
bool HeldQueueTable::maybe_holding(int32_t fd) noexcept {
  if (holding_slots_.load(std::memory_order_relaxed) == 0) return false;
  Slot* s = slot(fd, false);
  return s != nullptr && s->holding.load(std::memory_order_relaxed) != 0;
}

// The slot's own reference is included: 0 means there is no queue, 1 that no session is using it.
long HeldQueueTable::references(int32_t fd) noexcept {
  Slot* s = slot(fd, false);
  if (s == nullptr) return 0;
  MutexGuard hold(s->lock);
  return s->queue.use_count();
}

bool HeldQueueTable::contains(int32_t fd) noexcept { return references(fd) != 0; }

// Holds the queue's lock for the life of the session. acquire has released the slot's lock by the
// time the queue's is taken, so waiting for a busy queue does not block others at the slot.
// Without memory nothing is locked, which callers find out through locked().
QueueSession::QueueSession(HeldQueueTable& table, int32_t fd) noexcept
    : table_(table), slot_(table.slot(fd, true)) {
  if (slot_ != nullptr) queue_ = table.acquire(*slot_);
  if (queue_) pthread_mutex_lock(&queue_->lock);
}

// Creates neither slot nor queue and does not wait for a busy queue. A missing queue and one in
// use both leave the session unlocked.
QueueSession::QueueSession(HeldQueueTable& table, int32_t fd, std::try_to_lock_t) noexcept
    : table_(table), slot_(table.slot(fd, false)) {
  if (slot_ == nullptr) return;
  {
    MutexGuard hold(slot_->lock);
    queue_ = slot_->queue;
  }
  // Letting go of the queue after a failed try keeps the destructor from unlocking a mutex that
  // this session does not own.
  if (queue_ && pthread_mutex_trylock(&queue_->lock) != 0) queue_.reset();
}

QueueSession::~QueueSession() {
  if (!queue_) return;
  // The count is published while the queue is still locked; done after the unlock, it could
  // overwrite the newer count of the next session.
  table_.set_holding(*slot_, queue_->items.size());
  pthread_mutex_unlock(&queue_->lock);
}

// ---- The runtime -------------------------------------------------------------------

InterceptorRuntime::InterceptorRuntime(const TimeSource& time) : time_(time) {}

// The kernel hands descriptor numbers out again, so whatever is left here would fall on the next
// file with this number. Held datagrams are dropped, not sent, and every kind of end is treated
// alike.
void InterceptorRuntime::forget(int fd, LifeEnd) noexcept {
  waits_.forget(fd);
  losses_.passed(fd);
  uplink_.remove(fd);
  downlink_.remove(fd);
}

// ---- Decision to directive ---------------------------------------------------------

namespace {

// 250 ms become 250,000,000 ns. Saturating keeps a huge setting a very long wait, where a wrapped
// product could be a short one.
uint64_t ms_to_ns(uint64_t ms) { return saturating_mul(ms, 1'000'000); }

// A time-out: at once, or after its time.
template <typename D>
D timed_out(const TimeoutMs& timeout, const CallModel& model) {
  if (!model.timeout_waits) return D::fail(ETIMEDOUT);
  return D::fail_after(ms_to_ns(timeout.ms), ETIMEDOUT);
}

// A stall (the call then goes on) or a time-out (it then fails) of `ns`: a sleep on a
// blocking descriptor, a wait the readiness calls respect on a non-blocking one.
StreamDirective wait_then(InterceptorRuntime& runtime, int32_t fd, Direction direction,
                          uint64_t ns, WaitReason reason, bool nonblocking) {
  const bool stall = reason == WaitReason::Stall;
  // A blocking call gets the whole wait as a directive, slept out when it is applied.
  if (!nonblocking) return stall ? StreamDirective::delay(ns) : StreamDirective::fail_after(ns, ETIMEDOUT);
  // With no time to wait the outcome is given at once, which spares the caller a pointless EAGAIN.
  if (ns == 0) return stall ? StreamDirective::proceed() : StreamDirective::fail(ETIMEDOUT);
  // Only the wait is recorded here. The caller sees EAGAIN, and its retry after the deadline
  // learns from WaitTable::resume whether to go on or to fail.
  runtime.waits().start(fd, direction, reason, saturating_add(runtime.now_ns(), ns));
  return StreamDirective::fail(EAGAIN);
}

// A lost call under the network model: a datagram vanishes; anything else stalls for its
// retransmission and goes on, or gives up as the kernel would.
StreamDirective lost_on_the_network(InterceptorRuntime& runtime, int32_t fd, Direction direction,
                                    bool nonblocking, const CallModel& model) {
  if (model.datagram) return StreamDirective::discard();
  const uint32_t nth = runtime.losses().lost(fd);
  const uint64_t stall = retransmission_stall_ns(model.first_stall_ns, nth);
  // Both branches wait for the stall that belongs to this loss and differ in how it ends. With
  // give_up at 3, loss 2 stalls and goes on, while loss 3 stalls and then fails with ETIMEDOUT.
  if (nth < model.give_up) {
    return wait_then(runtime, fd, direction, stall, WaitReason::Stall, nonblocking);
  }
  runtime.losses().passed(fd);  // the call that gives up ends the run
  return wait_then(runtime, fd, direction, stall, WaitReason::Timeout, nonblocking);
}

}  // namespace

// Only chooses what should happen; a delay is slept, and errno set, in apply_connect_directive.
ConnectDirective map_connect_decision(LayerDecision decision, const CallModel& model) noexcept {
  return std::visit(
      Overloaded{
          [](const Continue&) { return ConnectDirective::proceed(); },
          [](const DelayNs& d) { return ConnectDirective::delay(d.ns); },
          [&](const Drop&) {
            // Connecting a datagram socket sends nothing on the network, so there is no packet to
            // lose.
            if (model.network_loss && model.datagram) return ConnectDirective::proceed();
            return ConnectDirective::fail(ECONNREFUSED);
          },
          [&](const TimeoutMs& t) { return timed_out<ConnectDirective>(t, model); },
          [](const ConnectionErrorKind& e) {
            return ConnectDirective::fail(connection_error_errno(e.kind));
          },
          // Error, and decisions that mean nothing for a connection.
          [](const auto&) { return ConnectDirective::fail(EIO); },
      },
      decision);
}

// Besides choosing a directive this may store a wait or move the descriptor's run of losses, so it
// must be called once for each attempt of a call, not repeated to look at the answer.
StreamDirective map_stream_decision(InterceptorRuntime& runtime, int32_t fd, Direction direction,
                                    LayerDecision decision, bool nonblocking, FlowCharge* charge,
                                    const CallModel& model) noexcept {
  // A call that is not lost ends the run, so the next loss is counted from the start again and not
  // as one more in a row.
  if (model.network_loss && !std::holds_alternative<Drop>(decision)) runtime.losses().passed(fd);
  return std::visit(
      Overloaded{
          [](const Continue&) { return StreamDirective::proceed(); },
          [&](const DelayNs& d) {
            // A blocking call sleeps when the directive is applied and needs no entry in the wait
            // table.
            if (!nonblocking) return StreamDirective::delay(d.ns);
            // The time the caller spent getting EAGAIN was the delay: once it is over the
            // call goes on at once.
            if (runtime.waits().delay_pending(fd, direction, d.ns, runtime.now_ns(), charge)) {
              return StreamDirective::fail(EAGAIN);
            }
            return StreamDirective::proceed();
          },
          [&](const Drop&) {
            // Without the network model a drop is a plain I/O error, for datagrams as well.
            if (!model.network_loss) return StreamDirective::fail(EIO);
            return lost_on_the_network(runtime, fd, direction, nonblocking, model);
          },
          [&](const TimeoutMs& t) {
            if (!model.timeout_waits) return StreamDirective::fail(ETIMEDOUT);
            return wait_then(runtime, fd, direction, ms_to_ns(t.ms), WaitReason::Timeout, nonblocking);
          },
          [](const ConnectionErrorKind& e) {
            return StreamDirective::fail(connection_error_errno(e.kind));
          },
          // Bytes kept in order: the reordered data waits out the hold and goes on.
          [&](const StageReorder&) {
            if (!model.in_order) return StreamDirective::proceed();  // the hook stages it
            return wait_then(runtime, fd, direction, model.reorder_hold_ns, WaitReason::Stall,
                             nonblocking);
          },
          // The hook duplicates, or has already rewritten the payload.
          [](const Duplicate&) { return StreamDirective::proceed(); },
          [](const Mutate&) { return StreamDirective::proceed(); },
          // Error, Nxdomain.
          [](const auto&) { return StreamDirective::fail(EIO); },
      },
      decision);
}

DirectiveResult apply_connect_directive(const ConnectDirective& directive,
                                        const TimeSource& time) noexcept {
  return carry_out(directive, time);
}

DirectiveResult apply_stream_directive(const StreamDirective& directive,
                                       const TimeSource& time) noexcept {
  return carry_out(directive, time);
}

void set_errno_value(int32_t value) noexcept { errno = value; }

bool is_nonblocking_fd(int fd) noexcept {
  // A failing fcntl sets errno, which must not show in the intercepted call.
  ErrnoKeeper keep_errno;
  const int flags = fcntl(fd, F_GETFL, 0);
  // A descriptor whose flags cannot be read counts as blocking.
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// ---- Uplink operations -------------------------------------------------------------

std::vector<PendingDatagram> flush_expired_reorder(InterceptorRuntime& runtime,
                                                   DatagramQueue& queue,
                                                   uint64_t max_delay_ns) noexcept {
  std::vector<PendingDatagram> due;
  // A maximum delay of zero turns release by age off; it does not make everything due.
  if (max_delay_ns == 0 || queue.empty()) return due;
  const uint64_t now = runtime.now_ns();
  // The queue runs from oldest to newest, so the first datagram still young enough ends the
  // search. At time 150 with a limit of 100, those queued at 10 and 50 have ages 140 and 100 and
  // leave; one queued at 120 stays.
  while (!queue.empty() && elapsed_ns(queue.front().queued_at, now) >= max_delay_ns) {
    due.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return due;
}

std::optional<size_t> stage_reorder_send(InterceptorRuntime& runtime, DatagramQueue& queue,
                                         const void* buffer, size_t length,
                                         int32_t flags) noexcept {
  return stage(runtime, queue, buffer, length, flags, {}, 0);
}

// Marked for release with write, which takes no flags; a flags value of 0 alone would not tell it
// from a held send.
std::optional<size_t> stage_reorder_write(InterceptorRuntime& runtime, DatagramQueue& queue,
                                          const void* buffer, size_t length) noexcept {
  return stage(runtime, queue, buffer, length, 0, {}, 0, true);
}

std::optional<size_t> stage_reorder_sendto(InterceptorRuntime& runtime, DatagramQueue& queue,
                                           const void* buffer, size_t length, int32_t flags,
                                           const void* address, socklen_t address_len) noexcept {
  // stage makes the same test, but making it here first avoids copying an address for a payload
  // that will be refused.
  if (buffer == nullptr || length == 0) return std::nullopt;
  // The stored length stays the caller's, so a release with an oversized one fails in
  // the kernel as the original call would have, without reading past what was copied.
  std::vector<uint8_t> destination;
  // Without a destination the stored address stays empty.
  if (address != nullptr && address_len != 0) {
    destination = copy_bytes(address, std::min<size_t>(address_len, kMaxAddressBytes));
  }
  return stage(runtime, queue, buffer, length, flags, std::move(destination), address_len);
}

std::vector<PendingDatagram> enforce_reorder_window(DatagramQueue& queue,
                                                    uint64_t window) noexcept {
  // Only the lower 32 bits of the window count, and at least one datagram may always stay; a
  // window of 0 would otherwise release each datagram as soon as it was staged.
  const size_t keep = std::max<size_t>(1, static_cast<uint32_t>(window));
  std::vector<PendingDatagram> released;
  // The oldest leave first: with a window of 2 and five datagrams queued, the first three are
  // released in their order.
  while (queue.size() > keep) {
    released.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return released;
}

std::optional<PendingDatagram> pop_reorder_after_success(DatagramQueue& queue,
                                                         bool staged) noexcept {
  // A call that has just staged its own datagram releases nothing, or the datagram could go
  // straight out again. After a call that really sent, the oldest held one follows it, and that is
  // how the two change places.
  if (staged || queue.empty()) return std::nullopt;
  PendingDatagram front = std::move(queue.front());
  queue.pop_front();
  return front;
}

void return_unsent(DatagramQueue& queue, std::vector<PendingDatagram> datagrams,
                   size_t unsent_of_first) noexcept {
  if (datagrams.empty()) return;
  // Only the first datagram can have been sent in part. When all of it is unsent, it goes back
  // without a new copy of its payload.
  if (unsent_of_first < datagrams.front().payload.size()) {
    datagrams.front() = tail_of(datagrams.front(), unsent_of_first);
  }
  // Pushing from last to first keeps the order: A and B returned to a queue holding C give A, B,
  // C.
  for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
    queue.push_front(std::move(*it));
  }
}

// Sends in order until the descriptor takes no more. A lasting error loses that datagram and the
// loop goes on, while a passing refusal or a short write puts the remainder back for a later
// attempt. The queue's lock must be held by the caller, as the queue may be changed.
void send_held(HeldSender send, int fd, DatagramQueue& queue,
               std::vector<PendingDatagram> datagrams) noexcept {
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const size_t size = datagrams[i].payload.size();
    const ssize_t sent = send(fd, datagrams[i]);
    // These errors pass with time, so the datagram is kept whole. errno has to be read before
    // anything else can change it.
    const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                                   errno == ENOBUFS);
    if (!full && (sent < 0 || static_cast<size_t>(sent) >= size)) continue;
    // If 6 of 10 bytes were accepted, the last 4 remain; after a refusal all 10 do.
    const size_t unsent = full ? size : size - static_cast<size_t>(sent);
    // Everything from this datagram on goes back together, so that no later one overtakes it.
    std::vector<PendingDatagram> rest(
        std::make_move_iterator(datagrams.begin() + static_cast<ptrdiff_t>(i)),
        std::make_move_iterator(datagrams.end()));
    return_unsent(queue, std::move(rest), unsent);
    return;
  }
}

// Stops at the first datagram not yet due, even if one behind it is, so held sends keep their
// order. With releases at 100, 300 and 200, time 250 yields only the first.
std::vector<PendingDatagram> take_due_sends(DatagramQueue& queue, uint64_t now_ns) noexcept {
  std::vector<PendingDatagram> due;
  while (!queue.empty() && queue.front().release_at <= now_ns) {
    due.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return due;
}

// Keeps the recorded release equal to that of the queue's front. It has to follow a change to the
// front, as release_due_sends reads the record before it looks at the queue.
void note_held_sends(InterceptorRuntime& runtime, int32_t fd, const DatagramQueue& queue) noexcept {
  runtime.waits().set_held_sends(
      fd, queue.empty() ? std::nullopt : std::optional<uint64_t>(queue.front().release_at));
}

void release_due_sends(InterceptorRuntime& runtime, int32_t fd, HeldSender send) noexcept {
  const std::optional<uint64_t> release = runtime.waits().held_sends_release(fd);
  // The recorded time settles most calls without touching the queue.
  if (!release || *release > runtime.now_ns()) return;
  // Waiting could hold up this call behind another thread's work on the queue. If it is busy the
  // record stays, and a later call finds it still due.
  QueueSession session(runtime.uplink(), fd, std::try_to_lock);
  if (!session.locked()) return;
  // The sends below may set errno, and the call that happened to trigger them must not see that.
  ErrnoKeeper keep_errno;
  DatagramQueue& queue = session.items();
  send_held(send, fd, queue, take_due_sends(queue, runtime.now_ns()));
  // Whatever was put back or is not yet due now sets the next release; an empty queue clears it.
  note_held_sends(runtime, fd, queue);
}

void release_every_due_send(InterceptorRuntime& runtime, HeldSender send) noexcept {
  if (send == nullptr || runtime.waits().empty()) return;
  const uint64_t now = runtime.now_ns();
  // Walks a copy because release_due_sends locks and changes the table. An entry gone stale
  // meanwhile does no harm, since the release time is looked up again there.
  for (const auto& [fd, waits] : runtime.waits().snapshot()) {
    const std::optional<Wait>& held = waits[kHeldSendsWait];
    if (held && held->deadline_ns <= now) release_due_sends(runtime, fd, send);
  }
}

// ---- Downlink operations -----------------------------------------------------------

std::optional<PendingDatagram> snapshot_recv_datagram(InterceptorRuntime& runtime,
                                                      const IoView& buffer, ssize_t count,
                                                      int32_t flags) noexcept {
  return snapshot_recvfrom_datagram(runtime, buffer, count, flags, nullptr, nullptr, 0);
}

std::optional<PendingDatagram> snapshot_recvfrom_datagram(InterceptorRuntime& runtime,
                                                          const IoView& buffer, ssize_t count,
                                                          int32_t flags, const void* address,
                                                          const socklen_t* address_len,
                                                          socklen_t address_capacity) noexcept {
  if (!buffer.has_bytes() || count <= 0) return std::nullopt;
  // With MSG_TRUNC a receive can report the datagram's full length, more than the buffer holds. A
  // count of 1500 over a 512-byte buffer copies 512.
  const size_t held = std::min(static_cast<size_t>(count), buffer.size());
  if (held == 0) return std::nullopt;  // nothing of it lies in the caller's buffer
  std::vector<uint8_t> source;
  socklen_t source_len = 0;
  if (address != nullptr && address_len != nullptr && *address_len != 0) {
    source_len = *address_len;
    // The kernel reports the full address length even when it had to cut the address, so only as
    // many bytes as the caller's buffer had room for are read. The reported length is stored
    // unchanged.
    source = copy_bytes(address, std::min(source_len, address_capacity));
  }
  return PendingDatagram::create(copy_bytes(buffer, held), flags, std::move(source), source_len,
                                 runtime.now_ns());
}

// Returns the bytes actually copied, fewer than the payload when the buffer is short. The datagram
// itself is not altered, so it can be delivered again.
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
    // The least of the bytes stored, the address's length and the caller's room. With 16 stored
    // and room for 8, 8 are copied and the length still reports 16, as recvfrom does for an
    // address it had to cut.
    const size_t copied =
        std::min({datagram.address.size(), size_t{datagram.address_len}, size_t{*address_len}});
    if (copied != 0) std::memcpy(address, datagram.address.data(), copied);
    *address_len = datagram.address_len;
  }
  return count;
}

ssize_t deliver_held(DatagramQueue& queue, const IoView& buffer, HeldDelivery how,
                     void* address, socklen_t* address_len) noexcept {
  // A buffer that can take nothing gets 0 and uses up no datagram. Past this point the queue must
  // not be empty, as its front is read without a test.
  if (!buffer.has_bytes() || buffer.size() == 0) return 0;
  const PendingDatagram& front = queue.front();
  const ssize_t count = address_len != nullptr
                            ? write_pending_recvfrom_result(front, buffer, address, address_len)
                            : write_pending_recv_result(front, buffer);
  // A peek leaves the datagram whole, so the next receive gets the same bytes again.
  if (how.peek) return count;
  const size_t rest = front.payload.size() - static_cast<size_t>(count);
  // Where the rest is kept, as on a byte stream, reading 4 of 10 bytes leaves 6 at the front for
  // the next receive. Otherwise the rest is lost with its datagram, as on a datagram socket.
  if (rest != 0 && how.keep_rest) {
    queue.front() = tail_of(front, rest);
  } else {
    queue.pop_front();
  }
  return count;
}

void hold_rest(InterceptorRuntime& runtime, DatagramQueue& queue, const uint8_t* rest,
               size_t size) noexcept {
  if (size == 0) return;
  // Placed at the front so that the next receive reads these bytes before anything already queued.
  // They carry no source address.
  queue.push_front(PendingDatagram::create(copy_bytes(rest, size), 0, {}, 0, runtime.now_ns()));
}

}  // namespace quarvelix
