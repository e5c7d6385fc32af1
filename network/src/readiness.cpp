// Readiness calls under the descriptors' waits, and the registrations of epoll instances.
#include "readiness.h"

#include <errno.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/errno_keeper.h"
#include "base/locks.h"
#include "base/readable_memory.h"
#include "base/saturating.h"

namespace quarvelix {
namespace {

constexpr std::array<Direction, 2> kDirections = {Direction::Uplink, Direction::Downlink};

size_t index_of(Direction direction) { return direction == Direction::Uplink ? 0 : 1; }
uint8_t bit_of(Direction direction) { return static_cast<uint8_t>(1u << index_of(direction)); }
uint32_t events_of(Direction direction) {
  return direction == Direction::Uplink ? kWriteEvents : kReadEvents;
}

// The events a direction is reported ready with when the library says it is (held data,
// a time-out that is due), whatever the kernel says.
uint32_t ready_events_of(Direction direction) {
  return direction == Direction::Uplink ? (POLLOUT | POLLWRNORM) : (POLLIN | POLLRDNORM);
}

// The event bits of a set of directions.
uint32_t events_of(uint8_t directions) {
  uint32_t events = 0;
  for (const Direction d : kDirections) {
    if ((directions & bit_of(d)) != 0) events |= events_of(d);
  }
  return events;
}

// The directions an event's bits belong to.
uint8_t directions_of(uint32_t events) {
  uint8_t directions = 0;
  for (const Direction d : kDirections) {
    if ((events & events_of(d)) != 0) directions |= bit_of(d);
  }
  return directions;
}

std::optional<uint64_t> earliest(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The waits of one pass of a readiness call, by descriptor.
class WaitIndex {
 public:
  explicit WaitIndex(std::vector<std::pair<int32_t, DescriptorWaits>> waits)
      : waits_(std::move(waits)) {
    std::sort(waits_.begin(), waits_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const DescriptorWaits* find(int fd) const {
    const auto it = std::lower_bound(waits_.begin(), waits_.end(), fd,
                                     [](const auto& entry, int key) { return entry.first < key; });
    return it != waits_.end() && it->first == fd ? &it->second : nullptr;
  }
  bool empty() const { return waits_.empty(); }

 private:
  std::vector<std::pair<int32_t, DescriptorWaits>> waits_;
};

// What the waits of one descriptor make of a call that asks for `asked` events.
struct Withholding {
  uint32_t withheld = 0;  // not to be reported ready yet
  uint32_t extra = 0;     // ready whatever the kernel says (held data)
  std::optional<uint64_t> until;
};

Withholding withholding(const DescriptorWaits& waits, uint32_t asked, uint64_t now_ns) {
  Withholding result;
  for (const Direction d : kDirections) {
    const std::optional<Wait>& wait = waits[index_of(d)];
    if (!wait || (asked & events_of(d)) == 0) continue;
    if (wait->withholds(now_ns)) {
      result.withheld |= events_of(d);
      result.until = earliest(result.until, wait->deadline_ns);
    } else if (wait->forces_ready(now_ns)) {
      result.extra |= asked & ready_events_of(d);
    }
  }
  return result;
}

// One pass of a readiness call as a wait of the program: the held sends whose time has
// come go out, and the time the next one's comes, when the call must wake to send it.
std::optional<uint64_t> send_due_held_data(CallRuntime& runtime, HeldSender sender,
                                           uint64_t now_ns) {
  if (sender == nullptr) return std::nullopt;
  release_every_due_send(runtime, sender);
  return runtime.waits().next_held_sends_release(now_ns);
}

// The end of a call's own timeout, and what is left of it.
class CallTime {
 public:
  CallTime(CallRuntime& runtime, ReadinessTimeout timeout) : runtime_(runtime) {
    if (timeout) ends_ = saturating_add(runtime.now_ns(), *timeout);
  }
  ReadinessTimeout left(uint64_t now_ns) const {
    if (!ends_) return std::nullopt;
    return *ends_ > now_ns ? *ends_ - now_ns : 0;
  }
  // The time the next real call may take: what is left, shortened to `until`; nothing
  // at all when something is ready already.
  ReadinessTimeout pass(uint64_t now_ns, std::optional<uint64_t> until, bool ready_now) const {
    if (ready_now) return 0;
    ReadinessTimeout allowed = left(now_ns);
    if (until) allowed = earliest(allowed, *until > now_ns ? *until - now_ns : 0);
    return allowed;
  }
  bool over() const { return ends_ && runtime_.now_ns() >= *ends_; }

 private:
  CallRuntime& runtime_;
  std::optional<uint64_t> ends_;
};

// ---- select's descriptor sets --------------------------------------------------------
// fd_set is an array of fd_mask words; a program may pass more than FD_SETSIZE bits, so
// the sets are handled as nfds bits of words, never through FD_SET and its checks.

using Words = std::vector<fd_mask>;

// The most descriptors a call can name: the kernel refuses a longer poll array, and reads
// no more of select's sets.
uint64_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur;
}

size_t words_for(int nfds) { return (static_cast<size_t>(nfds) + NFDBITS - 1) / NFDBITS; }

Words copy_set(const fd_set* set, size_t words) {
  if (set == nullptr) return {};
  const auto* from = reinterpret_cast<const fd_mask*>(set);
  return Words(from, from + words);
}

bool has(const Words& set, int fd) {
  const size_t word = static_cast<size_t>(fd) / NFDBITS;
  return word < set.size() &&
         (static_cast<unsigned long>(set[word]) >> (static_cast<size_t>(fd) % NFDBITS) & 1u) != 0;
}

fd_mask mask_of(int fd) {
  return static_cast<fd_mask>(1ul << (static_cast<size_t>(fd) % NFDBITS));
}

int count_bits(const Words& set) {
  int count = 0;
  for (const fd_mask word : set) count += __builtin_popcountl(static_cast<unsigned long>(word));
  return count;
}

}  // namespace

// ---- What epoll instances watch --------------------------------------------------------

void EpollWatches::note_attention(Instance& instance, int32_t fd, const EpollWatch& watch) {
  if ((watch.withdrawn | watch.owed) != 0) {
    if (instance.attention.insert(fd).second) attention_.fetch_add(1, std::memory_order_relaxed);
  } else if (instance.attention.erase(fd) != 0) {
    attention_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void EpollWatches::drop_watch(Instance& instance, int32_t fd) {
  const auto it = instance.watches.find(fd);
  if (it == instance.watches.end()) return;
  const auto uses = instance.data_uses.find(it->second.data);
  if (uses != instance.data_uses.end() && --uses->second == 0) instance.data_uses.erase(uses);
  if (instance.attention.erase(fd) != 0) attention_.fetch_sub(1, std::memory_order_relaxed);
  instance.watches.erase(it);
}

int EpollWatches::control(int epfd, int op, int fd, epoll_event* event, Ctl real,
                          uint8_t waiting) noexcept {
  MutexGuard hold(lock_);
  epoll_event adjusted{};
  epoll_event* given = event;
  const auto instance = instances_.find(epfd);
  EpollWatch* watch = nullptr;
  if (instance != instances_.end()) {
    const auto found = instance->second.watches.find(fd);
    if (found != instance->second.watches.end()) watch = &found->second;
  }
  // Directions that wait stay out of the kernel's registration.
  uint8_t withdrawn = op == EPOLL_CTL_MOD && watch != nullptr ? watch->withdrawn : 0;
  const bool has_event = op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD;
  // The library reads the event only to change it: a bad pointer goes to the kernel as it
  // is, which answers EFAULT.
  if (has_event && (waiting | withdrawn) != 0 && !readable_one(event)) {
    return real(epfd, op, fd, event);
  }
  if (has_event && waiting != 0) {
    const uint32_t events = event->events;
    if ((events & (EPOLLET | EPOLLONESHOT | EPOLLEXCLUSIVE)) == 0) {
      withdrawn |= waiting & directions_of(events);
    }
  }
  if (withdrawn != 0 && event != nullptr) {
    adjusted = *event;
    adjusted.events &= ~events_of(withdrawn);
    given = &adjusted;
  }
  const int result = real(epfd, op, fd, given);
  if (result != 0) return result;
  ErrnoKeeper keep_errno;
  try {
    if (op == EPOLL_CTL_DEL) {
      if (instance != instances_.end()) drop_watch(instance->second, fd);
      return result;
    }
    if (event == nullptr || (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD)) return result;
    Instance& target = instances_[epfd];
    EpollWatch updated;
    const auto old = target.watches.find(fd);
    if (op == EPOLL_CTL_MOD && old != target.watches.end()) updated = old->second;
    drop_watch(target, fd);
    updated.events = event->events;
    updated.data = event->data.u64;
    updated.withdrawn = withdrawn;
    target.watches[fd] = updated;
    ++target.data_uses[updated.data];
    note_attention(target, fd, updated);
  } catch (...) {
    // Out of memory: the instance is forgotten rather than half known.
    if (const auto it = instances_.find(epfd); it != instances_.end()) {
      attention_.fetch_sub(static_cast<uint32_t>(it->second.attention.size()),
                           std::memory_order_relaxed);
      instances_.erase(it);
    }
  }
  return result;
}

EpollPlan EpollWatches::prepare(int epfd,
                                const std::vector<std::pair<int32_t, DescriptorWaits>>& waits,
                                uint64_t now_ns, Ctl ctl) noexcept {
  EpollPlan plan;
  if (waits.empty() && !need_attention()) return plan;
  ErrnoKeeper keep_errno;
  MutexGuard hold(lock_);
  const auto found = instances_.find(epfd);
  if (found == instances_.end()) return plan;
  Instance& instance = found->second;
  // The kernel's registration: the program's, less what is withdrawn. A registration
  // that is gone (closed behind the library's back) is forgotten.
  const auto renew = [&](int32_t fd, EpollWatch& watch) {
    epoll_event event{};
    event.events = watch.events & ~events_of(watch.withdrawn);
    event.data.u64 = watch.data;
    if (ctl(epfd, EPOLL_CTL_MOD, fd, &event) == 0) return true;
    drop_watch(instance, fd);
    return false;
  };
  try {
    for (const auto& [fd, fd_waits] : waits) {
      const auto it = instance.watches.find(fd);
      // An exclusive registration cannot be modified: the kernel keeps it as it is.
      if (it == instance.watches.end() || (it->second.events & EPOLLEXCLUSIVE) != 0) continue;
      EpollWatch& watch = it->second;
      const bool named_by_data = instance.data_uses[watch.data] == 1;
      bool dropped = false;
      for (const Direction d : kDirections) {
        const std::optional<Wait>& wait = fd_waits[index_of(d)];
        if (!wait || (watch.events & events_of(d)) == 0) continue;
        if (wait->forces_ready(now_ns)) {
          const uint32_t ready = watch.events & ready_events_of(d);
          if (ready == 0) continue;
          if (!watch.level() && watch.held_generation == wait->generation) continue;
          plan.extras.push_back({watch.data, fd, ready, wait->generation, !watch.level()});
          plan.matters = true;
          continue;
        }
        if (wait->reason == WaitReason::Held) continue;
        // The call that got EAGAIN was denied the edge it had been given.
        const size_t i = index_of(d);
        if ((watch.events & (EPOLLET | EPOLLONESHOT)) == EPOLLET &&
            watch.owed_generation[i] != wait->generation) {
          watch.owed |= bit_of(d);
          watch.owed_generation[i] = wait->generation;
        }
        if (!wait->withholds(now_ns)) continue;
        plan.matters = true;
        plan.until = earliest(plan.until, wait->deadline_ns);
        if (watch.level() && (watch.withdrawn & bit_of(d)) == 0) {
          watch.withdrawn |= bit_of(d);
          if (!renew(fd, watch)) {
            dropped = true;
            break;
          }
        }
        if (named_by_data) plan.filters.push_back({watch.data, fd, events_of(d), watch.level()});
      }
      if (!dropped) note_attention(instance, fd, watch);
    }
    // Directions whose wait is over go back to the kernel, which then reports what is
    // ready: the level of a withdrawn direction, or the event owed to an edge.
    const WaitIndex index(waits);
    const std::vector<int32_t> looked_at(instance.attention.begin(), instance.attention.end());
    for (const int32_t fd : looked_at) {
      EpollWatch& watch = instance.watches.at(fd);
      const DescriptorWaits* fd_waits = index.find(fd);
      uint8_t back = 0;
      for (const Direction d : kDirections) {
        if (((watch.withdrawn | watch.owed) & bit_of(d)) == 0) continue;
        const std::optional<Wait>* wait = fd_waits != nullptr ? &(*fd_waits)[index_of(d)] : nullptr;
        if (wait == nullptr || !*wait || !(*wait)->withholds(now_ns)) back |= bit_of(d);
      }
      if (back == 0) continue;
      watch.withdrawn &= static_cast<uint8_t>(~back);
      watch.owed &= static_cast<uint8_t>(~back);
      if (renew(fd, watch)) note_attention(instance, fd, watch);
    }
  } catch (...) {
    // Out of memory: this pass withholds nothing; the next one tries again.
    return EpollPlan{};
  }
  return plan;
}

void EpollWatches::owe(int epfd, int fd, uint8_t directions) noexcept {
  MutexGuard hold(lock_);
  const auto instance = instances_.find(epfd);
  if (instance == instances_.end()) return;
  const auto watch = instance->second.watches.find(fd);
  if (watch == instance->second.watches.end()) return;
  watch->second.owed |= directions;
  try {
    note_attention(instance->second, fd, watch->second);
  } catch (...) {
    watch->second.owed = 0;  // not remembered: the kernel's next edge will do
  }
}

void EpollWatches::held_delivered(int epfd, int fd, uint32_t generation) noexcept {
  MutexGuard hold(lock_);
  const auto instance = instances_.find(epfd);
  if (instance == instances_.end()) return;
  const auto watch = instance->second.watches.find(fd);
  if (watch != instance->second.watches.end()) watch->second.held_generation = generation;
}

void EpollWatches::forget(int fd, LifeEnd) noexcept {
  if (fd < 0) return;
  MutexGuard hold(lock_);
  if (instances_.empty()) return;
  const auto own = instances_.find(fd);
  if (own != instances_.end()) {
    attention_.fetch_sub(static_cast<uint32_t>(own->second.attention.size()),
                         std::memory_order_relaxed);
    instances_.erase(own);
  }
  for (auto& [epfd, instance] : instances_) drop_watch(instance, fd);
}

std::optional<EpollWatch> EpollWatches::watch_of(int epfd, int fd) const noexcept {
  MutexGuard hold(lock_);
  const auto instance = instances_.find(epfd);
  if (instance == instances_.end()) return std::nullopt;
  const auto watch = instance->second.watches.find(fd);
  if (watch == instance->second.watches.end()) return std::nullopt;
  return watch->second;
}

// ---- Readiness calls -----------------------------------------------------------------

bool readiness_needed(CallRuntime& runtime, const EpollWatches& epolls) noexcept {
  return !runtime.waits().empty() || epolls.need_attention();
}

std::optional<int> poll_respecting_waits(CallRuntime& runtime, pollfd* fds, nfds_t nfds,
                                         ReadinessTimeout timeout, RealPoll real,
                                         HeldSender sender) noexcept {
  if (runtime.waits().empty() || fds == nullptr || nfds == 0) return std::nullopt;
  const int caller_errno = errno;
  // Refused by the kernel without reading the array; or an array the kernel cannot read
  // either: the kernel gives its answer (EINVAL, EFAULT).
  if (nfds > descriptor_limit() || nfds > SIZE_MAX / sizeof(pollfd) ||
      !readable(fds, nfds * sizeof(pollfd))) {
    errno = caller_errno;
    return std::nullopt;
  }
  const CallTime time(runtime, timeout);
  std::vector<Withholding> plan;
  try {
    plan.resize(nfds);
  } catch (...) {
    return std::nullopt;
  }
  for (bool first = true;; first = false) {
    const uint64_t now = runtime.now_ns();
    std::optional<uint64_t> until = send_due_held_data(runtime, sender, now);
    const WaitIndex index(runtime.waits().snapshot());
    bool matters = until.has_value();
    bool ready_now = false;
    for (nfds_t i = 0; i < nfds; ++i) {
      plan[i] = {};
      const DescriptorWaits* waits = fds[i].fd >= 0 ? index.find(fds[i].fd) : nullptr;
      if (waits == nullptr) continue;
      plan[i] = withholding(*waits, static_cast<uint16_t>(fds[i].events), now);
      matters |= plan[i].withheld != 0 || plan[i].extra != 0;
      ready_now |= plan[i].extra != 0;
      until = earliest(until, plan[i].until);
    }
    if (!matters) {
      if (first) return std::nullopt;
      // Nothing waits any more: the rest of the time is the kernel's.
      const int n = real(fds, nfds, time.left(now));
      if (n >= 0) errno = caller_errno;
      return n;
    }
    // The kernel is not asked about what is withheld, so it does not wake for it.
    std::vector<short> asked(nfds);
    for (nfds_t i = 0; i < nfds; ++i) {
      asked[i] = fds[i].events;
      fds[i].events = static_cast<short>(static_cast<uint16_t>(fds[i].events) & ~plan[i].withheld);
    }
    const int n = real(fds, nfds, time.pass(now, until, ready_now));
    const int real_errno = errno;
    for (nfds_t i = 0; i < nfds; ++i) fds[i].events = asked[i];
    if (n < 0) {
      errno = real_errno;
      return n;
    }
    int count = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
      if (fds[i].fd < 0) continue;
      uint32_t revents = static_cast<uint16_t>(fds[i].revents);
      if (plan[i].withheld != 0) {
        // An error or hang-up ends the wait: the call that follows meets it at once.
        if ((revents & (POLLERR | POLLHUP)) != 0) {
          runtime.waits().cut_short(fds[i].fd, runtime.now_ns());
        } else {
          revents &= ~plan[i].withheld;
        }
      }
      revents |= plan[i].extra;
      fds[i].revents = static_cast<short>(revents);
      if (revents != 0) ++count;
    }
    if (count > 0 || time.over()) {
      errno = caller_errno;
      return count;
    }
  }
}

std::optional<int> select_respecting_waits(CallRuntime& runtime, int nfds, fd_set* read,
                                           fd_set* write, fd_set* except, ReadinessTimeout timeout,
                                           RealSelect real, ReadinessTimeout* left,
                                           HeldSender sender) noexcept {
  if (runtime.waits().empty() || nfds <= 0 || (read == nullptr && write == nullptr)) {
    return std::nullopt;
  }
  const int caller_errno = errno;
  nfds = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(nfds), descriptor_limit()));
  errno = caller_errno;
  const size_t words = words_for(nfds);
  // Sets the kernel cannot read go to it as they are: it answers EFAULT. It reads no more
  // than its descriptor table's size, so a set may end before nfds bits do; the kernel
  // then answers too.
  for (const fd_set* set : {read, write, except}) {
    if (set != nullptr && !readable(set, words * sizeof(fd_mask))) {
      errno = caller_errno;
      return std::nullopt;
    }
  }
  const CallTime time(runtime, timeout);
  try {
    const Words asked_read = copy_set(read, words);
    const Words asked_write = copy_set(write, words);
    const Words asked_except = copy_set(except, words);
    for (bool first = true;; first = false) {
      const uint64_t now = runtime.now_ns();
      Words call_read = asked_read, call_write = asked_write, call_except = asked_except;
      std::vector<int> ready_read;
      std::vector<int> ready_write;
      std::optional<uint64_t> until = send_due_held_data(runtime, sender, now);
      bool matters = until.has_value();
      for (const auto& [fd, waits] : runtime.waits().snapshot()) {
        if (fd < 0 || fd >= nfds) continue;
        const uint32_t asked = (has(asked_read, fd) ? POLLIN : 0u) | (has(asked_write, fd) ? POLLOUT : 0u);
        const Withholding w = withholding(waits, asked, now);
        const size_t word = static_cast<size_t>(fd) / NFDBITS;
        if ((w.withheld & POLLIN) != 0) call_read[word] &= ~mask_of(fd);
        if ((w.withheld & POLLOUT) != 0) call_write[word] &= ~mask_of(fd);
        if ((w.extra & POLLIN) != 0) ready_read.push_back(fd);
        if ((w.extra & POLLOUT) != 0) ready_write.push_back(fd);
        matters |= w.withheld != 0 || w.extra != 0;
        until = earliest(until, w.until);
      }
      if (!matters && first) return std::nullopt;
      const auto set_of = [](const fd_set* caller, Words& copy) {
        return caller == nullptr ? nullptr : reinterpret_cast<fd_set*>(copy.data());
      };
      const ReadinessTimeout allowed =
          matters ? time.pass(now, until, !ready_read.empty() || !ready_write.empty())
                  : time.left(now);
      const int n = real(nfds, set_of(read, call_read), set_of(write, call_write),
                         set_of(except, call_except), allowed);
      if (n < 0) {
        if (left != nullptr) *left = time.left(runtime.now_ns());
        return n;
      }
      for (const int fd : ready_read) call_read[static_cast<size_t>(fd) / NFDBITS] |= mask_of(fd);
      for (const int fd : ready_write) call_write[static_cast<size_t>(fd) / NFDBITS] |= mask_of(fd);
      const int count = count_bits(call_read) + count_bits(call_write) + count_bits(call_except);
      if (count > 0 || time.over() || !matters) {
        const auto give_back = [words](fd_set* caller, const Words& result) {
          if (caller != nullptr) std::memcpy(caller, result.data(), words * sizeof(fd_mask));
        };
        give_back(read, call_read);
        give_back(write, call_write);
        give_back(except, call_except);
        if (left != nullptr) *left = time.left(runtime.now_ns());
        errno = caller_errno;
        return count;
      }
    }
  } catch (...) {
    // Out of memory before anything was asked of the kernel: the call goes on as it is.
    errno = caller_errno;
    return std::nullopt;
  }
}

namespace {

// Applies a plan to the kernel's answer: withheld bits go (an error or hang-up ends the
// wait instead), events left empty go, and held-data events join. The new count.
int settle_epoll(CallRuntime& runtime, EpollWatches& epolls, int epfd, epoll_event* events,
                 int n, int maxevents, const EpollPlan& plan) {
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    epoll_event event = events[i];
    const uint64_t data = event.data.u64;
    const auto filter = std::find_if(plan.filters.begin(), plan.filters.end(),
                                     [data](const EpollFilter& f) { return f.data == data; });
    if (filter != plan.filters.end()) {
      if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) {
        runtime.waits().cut_short(filter->fd, runtime.now_ns());
      } else {
        uint32_t withheld = 0;
        for (const EpollFilter& f : plan.filters) {
          if (f.data == data) withheld |= f.withheld;
        }
        const uint32_t stripped = event.events & withheld;
        event.events &= ~withheld;
        if (stripped != 0 && !filter->level) epolls.owe(epfd, filter->fd, directions_of(stripped));
      }
    }
    if (event.events != 0) events[kept++] = event;
  }
  for (const EpollExtra& extra : plan.extras) {
    bool delivered = false;
    for (int i = 0; i < kept && !delivered; ++i) {
      if (events[i].data.u64 != extra.data) continue;
      events[i].events |= extra.events;
      delivered = true;
    }
    if (!delivered && kept < maxevents) {
      epoll_event added{};
      added.events = extra.events;
      added.data.u64 = extra.data;
      events[kept++] = added;
      delivered = true;
    }
    if (delivered && extra.once) epolls.held_delivered(epfd, extra.fd, extra.generation);
  }
  return kept;
}

}  // namespace

int epoll_ctl_respecting_waits(CallRuntime& runtime, EpollWatches& epolls, int epfd, int op,
                               int fd, epoll_event* event, EpollWatches::Ctl real) noexcept {
  uint8_t waiting = 0;
  if (!runtime.waits().empty() && (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD)) {
    const uint64_t now = runtime.now_ns();
    for (const Direction d : kDirections) {
      if (runtime.waits().next_deadline(fd, d, now)) waiting |= bit_of(d);
    }
  }
  return epolls.control(epfd, op, fd, event, real, waiting);
}

std::optional<int> epoll_wait_respecting_waits(CallRuntime& runtime, EpollWatches& epolls,
                                               int epfd, epoll_event* events, int maxevents,
                                               ReadinessTimeout timeout, RealEpollWait real,
                                               EpollWatches::Ctl ctl,
                                               HeldSender sender) noexcept {
  if (!readiness_needed(runtime, epolls) || events == nullptr || maxevents <= 0) {
    return std::nullopt;
  }
  const int caller_errno = errno;
  // The library may write events of its own: into an array the kernel could write too.
  if (static_cast<size_t>(maxevents) > SIZE_MAX / sizeof(epoll_event) ||
      !readable(events, static_cast<size_t>(maxevents) * sizeof(epoll_event))) {
    errno = caller_errno;
    return std::nullopt;
  }
  const CallTime time(runtime, timeout);
  for (bool first = true;; first = false) {
    const uint64_t now = runtime.now_ns();
    const std::optional<uint64_t> held_sends = send_due_held_data(runtime, sender, now);
    const EpollPlan plan = epolls.prepare(epfd, runtime.waits().snapshot(), now, ctl);
    if (!plan.matters && !held_sends) {
      if (first) return std::nullopt;
      const int n = real(epfd, events, maxevents, time.left(now));
      if (n >= 0) errno = caller_errno;
      return n;
    }
    const int n = real(epfd, events, maxevents,
                       time.pass(now, earliest(plan.until, held_sends), !plan.extras.empty()));
    if (n < 0) return n;
    const int count = settle_epoll(runtime, epolls, epfd, events, n, maxevents, plan);
    if (count > 0 || time.over()) {
      errno = caller_errno;
      return count;
    }
  }
}

}  // namespace quarvelix
