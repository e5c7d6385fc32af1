// Readiness calls (poll, ppoll, select, pselect, epoll_wait and its kin) under the
// descriptors' waits: a direction that waits is not reported ready before its deadline,
// the caller's timeout is shortened to that deadline (never lengthened), data the library
// holds back is reported readable, and an edge-triggered or one-shot epoll registration
// gets the event it was denied once the wait is over. The hooks adapt their C signatures
// and pass the real call in as a callback.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "descriptor_table.h"
#include "lib.h"
#include "call_runtime.h"

namespace quarvelix {

// A readiness call's timeout in nanoseconds; nothing waits for ever.
using ReadinessTimeout = std::optional<uint64_t>;

// The event bits that belong to one direction (the same values for poll and epoll). A
// waiting receive withholds the end of the stream with the data.
inline constexpr uint32_t kReadEvents = POLLIN | POLLRDNORM | POLLRDHUP;
inline constexpr uint32_t kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND;

// ---- What epoll instances watch --------------------------------------------------------

// One registration of a descriptor in an epoll instance, as the program made it, and
// what the waits have done to it. Direction sets are bit masks by Direction (1 << d).
struct EpollWatch {
  uint32_t events = 0;  // the program's events and flags
  uint64_t data = 0;
  // Level-triggered directions taken out of the kernel's registration while they wait,
  // so that the kernel does not report them again and again.
  uint8_t withdrawn = 0;
  // Edge-triggered or one-shot directions whose event the program was denied: the
  // registration is renewed once the wait is over, and the kernel reports what is ready.
  uint8_t owed = 0;
  uint32_t owed_generation[2] = {};  // the wait each direction's event was owed for
  uint32_t held_generation = 0;      // the held-data wait whose event went out (edge, one-shot)

  bool level() const { return (events & (EPOLLET | EPOLLONESHOT)) == 0; }
};

// An event a readiness call adds to the kernel's answer, or strips from it.
struct EpollFilter {
  uint64_t data = 0;
  int32_t fd = -1;
  uint32_t withheld = 0;  // bits not to report
  bool level = true;
};
struct EpollExtra {
  uint64_t data = 0;
  int32_t fd = -1;
  uint32_t events = 0;
  uint32_t generation = 0;
  bool once = false;  // edge-triggered or one-shot: once per held-data wait
};

// What one pass of an epoll_wait must do on top of the kernel's answer.
struct EpollPlan {
  bool matters = false;  // false: the call may go to the kernel as the program made it
  std::optional<uint64_t> until;  // the earliest deadline of a withheld direction
  std::vector<EpollFilter> filters;
  std::vector<EpollExtra> extras;
};

// The registrations of every epoll instance the program controls through epoll_ctl. A
// number is forgotten when it is closed or replaced, as a watched descriptor and as an
// instance. The process has one (Process::epoll_watches).
class EpollWatches final : public DescriptorState {
 public:
  using Ctl = FunctionRef<int(int epfd, int op, int fd, epoll_event* event)>;

  EpollWatches() = default;
  EpollWatches(const EpollWatches&) = delete;
  EpollWatches& operator=(const EpollWatches&) = delete;

  // The program's epoll_ctl, made with `real` and remembered when it succeeds. The
  // kernel gets the program's own event less the withdrawn directions: those of the
  // watch, and for a level-triggered one those in `waiting` (directions, by bit, that
  // wait now), which are withdrawn at once.
  int control(int epfd, int op, int fd, epoll_event* event, Ctl real,
              uint8_t waiting = 0) noexcept;

  // Renews, withdraws and plans the registrations of epfd for one pass of a wait:
  // level-triggered directions that wait are withdrawn, directions whose wait is over are
  // given back (which makes the kernel report what is ready, owed events included).
  EpollPlan prepare(int epfd, const std::vector<std::pair<int32_t, DescriptorWaits>>& waits,
                    uint64_t now_ns, Ctl ctl) noexcept;
  // The kernel reported a withheld event of an edge-triggered or one-shot watch: it is
  // owed once the wait is over.
  void owe(int epfd, int fd, uint8_t directions) noexcept;
  // An edge-triggered or one-shot watch got its held-data event.
  void held_delivered(int epfd, int fd, uint32_t generation) noexcept;

  // A part of the descriptor table: the number goes as a watched descriptor and as an
  // instance, however its life ended. A clone watches and is watched by nothing.
  void forget(int fd, LifeEnd how) noexcept override;
  // Some watch has a withdrawn or owed direction: epoll calls must look at their instance.
  bool need_attention() const noexcept {
    return attention_.load(std::memory_order_relaxed) != 0;
  }
  std::optional<EpollWatch> watch_of(int epfd, int fd) const noexcept;

 private:
  struct Instance {
    std::unordered_map<int32_t, EpollWatch> watches;
    std::unordered_map<uint64_t, uint32_t> data_uses;  // an event names its watch by data
    std::unordered_set<int32_t> attention;             // watches withdrawn or owed
  };

  void note_attention(Instance& instance, int32_t fd, const EpollWatch& watch);
  void drop_watch(Instance& instance, int32_t fd);

  // Guards instances_; held for one registry change or one prepare, including the
  // epoll_ctl calls they make (never across a wait).
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<int32_t, Instance> instances_;
  // Watches in some instance's attention set.
  std::atomic<uint32_t> attention_{0};
};

// ---- Readiness calls -----------------------------------------------------------------
// Each answers nothing when no descriptor of the call waits: the hook then makes the real
// call with the caller's own arguments, so that results and errno are the kernel's. Else
// it makes the real call itself, as often as the waits need (each time with at most the
// time left), and returns its answer with errno as the real call left it on failure and
// as the caller had it on success. With `sender`, a readiness call is a wait of the
// program: held sends of any descriptor whose time has come go out with it, and it wakes
// no later than the next one's time to send that too.

// True when some descriptor waits or some epoll watch needs a look: only then do the
// readiness hooks do more than pass their call on.
bool readiness_needed(CallRuntime& runtime, const EpollWatches& epolls) noexcept;

using RealPoll = FunctionRef<int(pollfd* fds, nfds_t nfds, ReadinessTimeout timeout)>;
std::optional<int> poll_respecting_waits(CallRuntime& runtime, pollfd* fds, nfds_t nfds,
                                         ReadinessTimeout timeout, RealPoll real,
                                         HeldSender sender = nullptr) noexcept;

// `left` gets the time left of a timeout (Linux's select reports it back).
using RealSelect =
    FunctionRef<int(int nfds, fd_set* read, fd_set* write, fd_set* except, ReadinessTimeout timeout)>;
std::optional<int> select_respecting_waits(CallRuntime& runtime, int nfds, fd_set* read,
                                           fd_set* write, fd_set* except, ReadinessTimeout timeout,
                                           RealSelect real, ReadinessTimeout* left,
                                           HeldSender sender = nullptr) noexcept;

// The program's epoll_ctl: control() told which directions of fd wait now.
int epoll_ctl_respecting_waits(CallRuntime& runtime, EpollWatches& epolls, int epfd, int op,
                               int fd, epoll_event* event, EpollWatches::Ctl real) noexcept;

using RealEpollWait =
    FunctionRef<int(int epfd, epoll_event* events, int maxevents, ReadinessTimeout timeout)>;
std::optional<int> epoll_wait_respecting_waits(CallRuntime& runtime, EpollWatches& epolls,
                                               int epfd, epoll_event* events, int maxevents,
                                               ReadinessTimeout timeout, RealEpollWait real,
                                               EpollWatches::Ctl ctl,
                                               HeldSender sender = nullptr) noexcept;

}  // namespace quarvelix
