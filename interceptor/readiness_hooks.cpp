// Hooks of the readiness calls: poll, ppoll, select, pselect, epoll_wait, epoll_pwait,
// epoll_pwait2 (where the C library has it), the fortified __poll_chk and __ppoll_chk,
// and epoll_ctl, which tells the library what each epoll instance watches; on i386 also
// the C library's 64-bit-time variants (__ppoll64, __select64, __pselect64,
// __epoll_pwait2_time64). While no
// descriptor waits they pass their call straight on after one check.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>

#include <cerrno>
#include <optional>

#include "base/readable_memory.h"
#include "base/saturating.h"
#include "exports.h"
#include "frame.h"
#include "process.h"
#include "readiness.h"
#include "real_functions.h"
#include "call_runtime.h"

namespace quarvelix {
namespace {

// Timeouts are counted in unsigned 64-bit nanoseconds throughout, whatever unit the caller used.
// The longest millisecond timeout, INT_MAX, comes to about 2.1e15 ns, far below the 64-bit limit,
// so from_ms needs no saturating arithmetic.
constexpr uint64_t kNanosPerMilli = 1'000'000;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// A timeout as the core counts it, or nothing for one the kernel would refuse, a bad
// pointer among them (the call then goes to the kernel as it is, which answers EFAULT).
// The hooks read it only once some descriptor waits: a call that passes straight on
// leaves its pointer to the kernel.
using Timeout = std::optional<ReadinessTimeout>;

// Returns the inner type, not Timeout, and this matters: the nullopt for a negative ms means "no
// limit". Converted to Timeout by poll_through or epoll_through, it becomes a present value
// holding an empty one. Were the return type Timeout, the same nullopt would read as "refused" and
// send the call directly to the kernel.
ReadinessTimeout from_ms(int ms) {
  if (ms < 0) return std::nullopt;
  // 250 ms becomes 250,000,000 ns; 0 stays 0, a poll that does not block, and is distinct from no
  // limit.
  return static_cast<uint64_t>(ms) * kNanosPerMilli;
}

// Any timespec layout (the 64-bit-time one of i386 too).
template <typename Timespec>
Timeout from_timespec(const Timespec* ts) {
  // A null pointer is a valid request to wait without limit: present outside, empty inside. The
  // nullopts below are empty outside, which makes the callers use `direct`.
  if (ts == nullptr) return ReadinessTimeout{};
  // Has to come before any field is read: dereferencing a bad pointer here would crash the program
  // inside the library, where the kernel would merely fail the call.
  if (!readable_one(ts)) return std::nullopt;
  // A tv_nsec of 999,999,999 is accepted and 1,000,000,000 is not. The bound is cast to long so
  // that the comparison stays signed; it fits even i386's 32-bit long.
  if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= static_cast<long>(kNanosPerSecond)) {
    return std::nullopt;
  }
  // {2 s, 500,000,000 ns} gives 2,500,000,000. Seconds above roughly 18.4 billion do not fit 64
  // bits once multiplied; plain arithmetic would wrap them round to a possibly very short wait.
  return ReadinessTimeout{saturating_add(saturating_mul(static_cast<uint64_t>(ts->tv_sec), kNanosPerSecond),
                                         static_cast<uint64_t>(ts->tv_nsec))};
}

// The microsecond counterpart of from_timespec, with the same two levels of emptiness. It is a
// template so that select's timeval and i386's Timeval64 share it.
template <typename Timeval>
Timeout from_timeval(const Timeval* tv) {
  if (tv == nullptr) return ReadinessTimeout{};
  if (!readable_one(tv)) return std::nullopt;
  // Anything outside these ranges is not interpreted here: select_through hands the caller's own
  // pointer to the real select, whose answer stands.
  if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1'000'000) return std::nullopt;
  // {1 s, 250,000 us} gives 1,000,000,000 + 250,000,000 = 1,250,000,000 ns.
  return ReadinessTimeout{saturating_add(saturating_mul(static_cast<uint64_t>(tv->tv_sec), kNanosPerSecond),
                                         static_cast<uint64_t>(tv->tv_usec) * 1000)};
}

// Whole milliseconds, rounded up so that a shortened wait never ends before its deadline.
int to_ms(ReadinessTimeout timeout) {
  // Poll and the millisecond epoll calls take a negative timeout as no limit, so this undoes what
  // from_ms did.
  if (!timeout) return -1;
  // 1,500,000 ns gives 1 + 1 = 2 ms, and 1 ns gives 1 ms. Only an exact 0 stays 0; rounding down
  // would turn a last fraction of a millisecond into calls that return at once.
  const uint64_t ms = *timeout / kNanosPerMilli + (*timeout % kNanosPerMilli != 0 ? 1 : 0);
  // Without the cap, a count such as 3,000,000,000 would turn negative in the cast to int, and the
  // kernel would take it as no limit.
  return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// A timespec for the kernel, or null for no timeout; `storage` holds it.
const timespec* to_timespec(ReadinessTimeout timeout, timespec& storage) {
  // Null and a zero timespec are opposites for the kernel: null waits without limit, while a
  // timeout of 0 ns gives {0, 0} and returns at once.
  if (!timeout) return nullptr;
  const uint64_t seconds = *timeout / kNanosPerSecond;
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(INT_MAX);  // time_t is 32-bit on i386
  // 2,500,000,000 ns gives {2, 500,000,000}. Only the seconds are capped; the remainder below is
  // always under one second, so the result stays well formed.
  storage.tv_sec = static_cast<time_t>(seconds > kMaxSeconds ? kMaxSeconds : seconds);
  storage.tv_nsec = static_cast<long>(*timeout % kNanosPerSecond);
  return &storage;
}

// Rounds down to whole microseconds, unlike to_ms: 1,250,000,999 ns gives {1, 250,000}. It serves
// both as the real select's timeout and as the remaining time reported to the caller.
timeval to_timeval(uint64_t ns) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
  tv.tv_usec = static_cast<suseconds_t>(ns % kNanosPerSecond / 1000);
  return tv;
}

// Handed to the core by epoll_ctl_hook and by epoll_through, so that both reach the kernel's
// registrations by the same route, through the real function and not the exported epoll_ctl.
constexpr auto real_epoll_ctl = [](int epfd, int op, int fd, epoll_event* event) {
  return ORIG_EPOLL_CTL()(epfd, op, fd, event);
};

// ---- poll ------------------------------------------------------------------------------

// `read_timeout` gives the call's Timeout, read only when it matters.
template <typename ReadTimeout, typename Real, typename Direct>
int poll_through(pollfd* fds, nfds_t nfds, ReadTimeout read_timeout, Real real, Direct direct) {
  CallRuntime& runtime = process().runtime();
  // The cheap test comes first, so with no waits the vfork question is not even asked. In a vfork
  // child the waits seen here are the parent's, and the call must not act on them.
  if (runtime.waits().empty() || in_vfork_child()) return direct();
  const Timeout timeout = read_timeout();
  // Tests the outer level only. A wait without limit is present here and goes on to the core.
  if (!timeout) return direct();
  // `real` and `direct` differ in whose arguments they use: `real` takes the array and timeout the
  // core chooses for a call, `direct` repeats the caller's own call unchanged.
  const std::optional<int> answer =
      poll_respecting_waits(runtime, fds, nfds, *timeout, real, send_held_datagram);
  // The test is on the optional, not on the int: an answer of 0 (timed out) or -1 (failed) is
  // still an answer and is returned. Only an absent one leads to the plain call.
  return answer ? *answer : direct();
}

// The vfork check is not at the top, as it is in epoll_ctl_hook, but inside poll_through, behind
// the test for waits. The other waiting hooks do the same through their own shared bodies.
int poll_hook(pollfd* fds, nfds_t nfds, int timeout) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_POLL()(fds, nfds, timeout);
  initialize();
  // `direct` passes the caller's milliseconds as they came; only the core's own timeouts go
  // through nanoseconds and back by to_ms.
  return poll_through(
      fds, nfds, [&] { return from_ms(timeout); },
      [](pollfd* f, nfds_t n, ReadinessTimeout t) { return ORIG_POLL()(f, n, to_ms(t)); },
      [&] { return ORIG_POLL()(fds, nfds, timeout); });
}

// ppoll and its fortified variant: the real ppoll with the signal mask, after `direct`
// when nothing waits.
template <typename Direct>
int ppoll_through(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* sigmask,
                  Direct direct) {
  // The caller's signal mask goes with each real ppoll made for the core, so the mask is swapped
  // atomically for each of those waits, as the caller asked for its one call.
  return poll_through(
      fds, nfds, [&] { return from_timespec(timeout); },
      [&](pollfd* f, nfds_t n, ReadinessTimeout t) {
        // Must live until the real call returns, since to_timespec returns its address. The
        // caller's const timeout is left untouched.
        timespec storage{};
        return ORIG_PPOLL()(f, n, to_timespec(t, storage), sigmask);
      },
      direct);
}

// The lambda captures by reference, which holds because ppoll_through calls it before returning
// and never keeps it.
int ppoll_hook(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* sigmask) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_PPOLL()(fds, nfds, timeout, sigmask);
  initialize();
  return ppoll_through(fds, nfds, timeout, sigmask,
                       [&] { return ORIG_PPOLL()(fds, nfds, timeout, sigmask); });
}

// The fortified variants keep their check: an array shorter than nfds entries goes to the
// C library's own, which ends the process.
int poll_chk_hook(pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) noexcept {
  HookScope scope;
  // Divides instead of multiplying nfds by the entry size, a product that a huge nfds could
  // overflow. With 8-byte entries, an fdslen of 24 allows nfds up to 3, and 4 is diverted.
  if (!scope.entered() || fdslen / sizeof(pollfd) < nfds) {
    return ORIG_POLL_CHK()(fds, nfds, timeout, fdslen);
  }
  initialize();
  // `real` is the unchecked poll because fdslen measures the caller's array, not whichever array
  // the core passes. `direct` keeps the checked variant, as there the array is the caller's.
  return poll_through(
      fds, nfds, [&] { return from_ms(timeout); },
      [](pollfd* f, nfds_t n, ReadinessTimeout t) { return ORIG_POLL()(f, n, to_ms(t)); },
      [&] { return ORIG_POLL_CHK()(fds, nfds, timeout, fdslen); });
}

int ppoll_chk_hook(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* sigmask,
                   size_t fdslen) noexcept {
  HookScope scope;
  // Runs before the library looks at the array, so ppoll_through may rely on nfds entries being
  // there. An nfds of 0 passes even with an fdslen of 0.
  if (!scope.entered() || fdslen / sizeof(pollfd) < nfds) {
    return ORIG_PPOLL_CHK()(fds, nfds, timeout, sigmask, fdslen);
  }
  initialize();
  return ppoll_through(fds, nfds, timeout, sigmask,
                       [&] { return ORIG_PPOLL_CHK()(fds, nfds, timeout, sigmask, fdslen); });
}

// ---- select ----------------------------------------------------------------------------

// `report_left(ns)` hands the caller what is left of its timeout: Linux's select tells it.
template <typename ReadTimeout, typename ReportLeft, typename Real, typename Direct>
int select_through(int nfds, fd_set* read, fd_set* write, fd_set* except,
                   ReadTimeout read_timeout, ReportLeft report_left, Real real, Direct direct) {
  CallRuntime& runtime = process().runtime();
  // Same order as in poll_through: no waits, or a vfork child, means the caller's call goes
  // through untouched, and the kernel itself then updates the sets and the timeout.
  if (runtime.waits().empty() || in_vfork_child()) return direct();
  const Timeout timeout = read_timeout();
  if (!timeout) return direct();
  ReadinessTimeout left;
  const std::optional<int> answer =
      select_respecting_waits(runtime, nfds, read, write, except, *timeout, real, &left,
                              send_held_datagram);
  // `direct` uses the caller's sets again, so it depends on their still holding the request when
  // the core gives no answer. `left` is ignored here: the real select reports for itself.
  if (!answer) return direct();
  // Checks for presence, not for a nonzero value: 0 ns left is reported as a zero timeout, while
  // an empty `left` leaves the caller's timeout as it was.
  if (left) report_left(*left);
  return *answer;
}

// For the pselect family, whose timeout is const: the remaining time has nowhere to go.
constexpr auto no_report = [](uint64_t) {};

int select_hook(int nfds, fd_set* read, fd_set* write, fd_set* except, timeval* timeout) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_SELECT()(nfds, read, write, except, timeout);
  initialize();
  const auto report_left = [timeout](uint64_t ns) {
    // A null timeout asked for no limit and offers no place to write the remainder.
    if (timeout != nullptr) *timeout = to_timeval(ns);
  };
  return select_through(
      nfds, read, write, except, [&] { return from_timeval(timeout); }, report_left,
      [](int n, fd_set* r, fd_set* w, fd_set* e, ReadinessTimeout t) {
        // Linux's select overwrites its timeout with the time left, so each real call gets a copy
        // of its own. The caller's timeval changes only through report_left, once, after the core
        // has answered.
        timeval storage = t ? to_timeval(*t) : timeval{};
        return ORIG_SELECT()(n, r, w, e, t ? &storage : nullptr);
      },
      [&] { return ORIG_SELECT()(nfds, read, write, except, timeout); });
}

// Differs from select_hook in two ways: the signal mask accompanies every real call, and the
// remaining time is not reported.
int pselect_hook(int nfds, fd_set* read, fd_set* write, fd_set* except, const timespec* timeout,
                 const sigset_t* sigmask) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_PSELECT()(nfds, read, write, except, timeout, sigmask);
  initialize();
  return select_through(
      nfds, read, write, except, [&] { return from_timespec(timeout); }, no_report,
      [&](int n, fd_set* r, fd_set* w, fd_set* e, ReadinessTimeout t) {
        timespec storage{};
        return ORIG_PSELECT()(n, r, w, e, to_timespec(t, storage), sigmask);
      },
      [&] { return ORIG_PSELECT()(nfds, read, write, except, timeout, sigmask); });
}

// ---- epoll -----------------------------------------------------------------------------

template <typename ReadTimeout, typename Real, typename Direct>
int epoll_through(int epfd, epoll_event* events, int maxevents, ReadTimeout read_timeout,
                  Real real, Direct direct) {
  CallRuntime& runtime = process().runtime();
  EpollWatches& epolls = process().epoll_watches();
  // Consults the epoll watches as well as the runtime, where poll and select look only at the
  // waits. The vfork check again comes second.
  if (!readiness_needed(runtime, epolls) || in_vfork_child()) return direct();
  const Timeout timeout = read_timeout();
  if (!timeout) return direct();
  // Besides the wait itself, the core receives real_epoll_ctl, so it has the means to alter the
  // instance's registrations while it answers.
  const std::optional<int> answer = epoll_wait_respecting_waits(
      runtime, epolls, epfd, events, maxevents, *timeout, real, real_epoll_ctl, send_held_datagram);
  return answer ? *answer : direct();
}

int epoll_wait_hook(int epfd, epoll_event* events, int maxevents, int timeout) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_EPOLL_WAIT()(epfd, events, maxevents, timeout);
  initialize();
  return epoll_through(
      epfd, events, maxevents, [&] { return from_ms(timeout); },
      [](int e, epoll_event* out, int max, ReadinessTimeout t) {
        return ORIG_EPOLL_WAIT()(e, out, max, to_ms(t));
      },
      [&] { return ORIG_EPOLL_WAIT()(epfd, events, maxevents, timeout); });
}

// Kept apart from epoll_wait_hook so that the mask reaches every real call; both share to_ms and
// so its rounding up.
int epoll_pwait_hook(int epfd, epoll_event* events, int maxevents, int timeout,
                     const sigset_t* sigmask) noexcept {
  HookScope scope;
  if (!scope.entered()) return ORIG_EPOLL_PWAIT()(epfd, events, maxevents, timeout, sigmask);
  initialize();
  return epoll_through(
      epfd, events, maxevents, [&] { return from_ms(timeout); },
      [&](int e, epoll_event* out, int max, ReadinessTimeout t) {
        return ORIG_EPOLL_PWAIT()(e, out, max, to_ms(t), sigmask);
      },
      [&] { return ORIG_EPOLL_PWAIT()(epfd, events, maxevents, timeout, sigmask); });
}

int epoll_pwait2_hook(int epfd, epoll_event* events, int maxevents, const timespec* timeout,
                      const sigset_t* sigmask) noexcept {
  const epoll_pwait2_fn real_pwait2 = ORIG_EPOLL_PWAIT2();
  // Tested before the guard and start-up, since without a real function there is nothing to pass
  // the call to, whichever thread state it comes from.
  if (real_pwait2 == nullptr) return answer_missing();
  HookScope scope;
  if (!scope.entered()) return real_pwait2(epfd, events, maxevents, timeout, sigmask);
  initialize();
  return epoll_through(
      epfd, events, maxevents, [&] { return from_timespec(timeout); },
      [&](int e, epoll_event* out, int max, ReadinessTimeout t) {
        // Nanoseconds survive here: 1,500,000 ns reaches the kernel as {0, 1,500,000}, where
        // epoll_wait would wait 2 ms.
        timespec storage{};
        return real_pwait2(e, out, max, to_timespec(t, storage), sigmask);
      },
      [&] { return real_pwait2(epfd, events, maxevents, timeout, sigmask); });
}

// ---- 64-bit time on i386 ------------------------------------------------------------
// The same bodies over the C library's 64-bit-time variants; their real calls go to those
// variants, so that a timeout beyond 2038's range reaches the kernel whole.
#if defined(__i386__)

const Timespec64* to_timespec64(ReadinessTimeout timeout, Timespec64& storage) {
  // No cap on the seconds, in contrast to to_timespec: the largest 64-bit nanosecond count is
  // about 18.4 billion seconds, which the 64-bit field holds. So 4,000,000,000 s comes through
  // whole, though it is beyond a 32-bit time_t.
  if (!timeout) return nullptr;
  storage = Timespec64{.tv_sec = static_cast<int64_t>(*timeout / kNanosPerSecond),
                       .tv_nsec = static_cast<int32_t>(*timeout % kNanosPerSecond),
                       .padding = 0};
  return &storage;
}

// Rounds down to microseconds like to_timeval, but with 64-bit seconds.
Timeval64 to_timeval64(uint64_t ns) {
  return Timeval64{.tv_sec = static_cast<int64_t>(ns / kNanosPerSecond),
                   .tv_usec = static_cast<int64_t>(ns % kNanosPerSecond / 1000)};
}

int ppoll64_hook(pollfd* fds, nfds_t nfds, const Timespec64* timeout,
                 const sigset_t* sigmask) noexcept {
  const __ppoll64_fn real = ORIG_PPOLL64();
  if (real == nullptr) return answer_missing();
  HookScope scope;
  if (!scope.entered()) return real(fds, nfds, timeout, sigmask);
  initialize();
  // Goes to poll_through and not ppoll_through, because the latter's real call is the ppoll with
  // the narrower timespec.
  return poll_through(
      fds, nfds, [&] { return from_timespec(timeout); },
      [&](pollfd* f, nfds_t n, ReadinessTimeout t) {
        Timespec64 storage{};
        return real(f, n, to_timespec64(t, storage), sigmask);
      },
      [&] { return real(fds, nfds, timeout, sigmask); });
}

int select64_hook(int nfds, fd_set* read, fd_set* write, fd_set* except,
                  Timeval64* timeout) noexcept {
  const __select64_fn real = ORIG_SELECT64();
  if (real == nullptr) return answer_missing();
  HookScope scope;
  if (!scope.entered()) return real(nfds, read, write, except, timeout);
  initialize();
  const auto report_left = [timeout](uint64_t ns) {
    if (timeout != nullptr) *timeout = to_timeval64(ns);
  };
  return select_through(
      nfds, read, write, except, [&] { return from_timeval(timeout); }, report_left,
      [&](int n, fd_set* r, fd_set* w, fd_set* e, ReadinessTimeout t) {
        // A separate copy for each real call, for the same reason as in select_hook; null, not a
        // zero value, stands for no limit.
        Timeval64 storage = t ? to_timeval64(*t) : Timeval64{};
        return real(n, r, w, e, t ? &storage : nullptr);
      },
      [&] { return real(nfds, read, write, except, timeout); });
}

int pselect64_hook(int nfds, fd_set* read, fd_set* write, fd_set* except,
                   const Timespec64* timeout, const sigset_t* sigmask) noexcept {
  const __pselect64_fn real = ORIG_PSELECT64();
  if (real == nullptr) return answer_missing();
  HookScope scope;
  if (!scope.entered()) return real(nfds, read, write, except, timeout, sigmask);
  initialize();
  // from_timespec reads the wide layout through its template, so validation is the same as for
  // pselect; only the conversion back for the kernel differs.
  return select_through(
      nfds, read, write, except, [&] { return from_timespec(timeout); }, no_report,
      [&](int n, fd_set* r, fd_set* w, fd_set* e, ReadinessTimeout t) {
        Timespec64 storage{};
        return real(n, r, w, e, to_timespec64(t, storage), sigmask);
      },
      [&] { return real(nfds, read, write, except, timeout, sigmask); });
}

int epoll_pwait2_time64_hook(int epfd, epoll_event* events, int maxevents,
                             const Timespec64* timeout, const sigset_t* sigmask) noexcept {
  const __epoll_pwait2_time64_fn real = ORIG_EPOLL_PWAIT2_TIME64();
  if (real == nullptr) return answer_missing();
  HookScope scope;
  if (!scope.entered()) return real(epfd, events, maxevents, timeout, sigmask);
  initialize();
  // Takes the same path as epoll_pwait2_hook, with the wide timespec in both directions.
  return epoll_through(
      epfd, events, maxevents, [&] { return from_timespec(timeout); },
      [&](int e, epoll_event* out, int max, ReadinessTimeout t) {
        Timespec64 storage{};
        return real(e, out, max, to_timespec64(t, storage), sigmask);
      },
      [&] { return real(epfd, events, maxevents, timeout, sigmask); });
}

#endif  // __i386__

int epoll_ctl_hook(int epfd, int op, int fd, epoll_event* event) noexcept {
  HookScope scope;
  // Here the vfork check comes at once, because what follows may update the record of watches, and
  // in such a child that memory is the parent's.
  if (!scope.entered() || in_vfork_child()) return ORIG_EPOLL_CTL()(epfd, op, fd, event);
  initialize();
  // No shortcut when nothing waits: a descriptor may be added to an instance long before anything
  // waits on it, and a registration skipped here would be unknown to epoll_through later.
  return epoll_ctl_respecting_waits(process().runtime(), process().epoll_watches(), epfd, op, fd,
                                    event, real_epoll_ctl);
}

}  // namespace
}  // namespace quarvelix

extern "C" {

// These definitions carry the C library's own names with C linkage, so a program's calls bind to
// them when the library is preloaded. Each only forwards to its hook.
QX_EXPORT int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  return quarvelix::poll_hook(fds, nfds, timeout);
}
QX_EXPORT int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                    const sigset_t* sigmask) {
  return quarvelix::ppoll_hook(fds, nfds, timeout, sigmask);
}
QX_EXPORT int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  return quarvelix::poll_chk_hook(fds, nfds, timeout, fdslen);
}
QX_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                          const sigset_t* sigmask, size_t fdslen) {
  return quarvelix::ppoll_chk_hook(fds, nfds, timeout, sigmask, fdslen);
}
QX_EXPORT int select(int nfds, fd_set* read, fd_set* write, fd_set* except,
                     struct timeval* timeout) {
  return quarvelix::select_hook(nfds, read, write, except, timeout);
}
QX_EXPORT int pselect(int nfds, fd_set* read, fd_set* write, fd_set* except,
                      const struct timespec* timeout, const sigset_t* sigmask) {
  return quarvelix::pselect_hook(nfds, read, write, except, timeout, sigmask);
}
QX_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  return quarvelix::epoll_wait_hook(epfd, events, maxevents, timeout);
}
QX_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int maxevents, int timeout,
                          const sigset_t* sigmask) {
  return quarvelix::epoll_pwait_hook(epfd, events, maxevents, timeout, sigmask);
}
// Defined even where the C library has no such function: a program that looks the symbol up will
// find it, and the hook then answers through answer_missing().
QX_EXPORT int epoll_pwait2(int epfd, struct epoll_event* events, int maxevents,
                           const struct timespec* timeout, const sigset_t* sigmask) {
  return quarvelix::epoll_pwait2_hook(epfd, events, maxevents, timeout, sigmask);
}
// __THROW repeats the C library's own declaration, which the definition has to agree with. The
// waiting calls above are declared without it, as they are thread cancellation points.
QX_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) __THROW {
  return quarvelix::epoll_ctl_hook(epfd, op, fd, event);
}


#if defined(__i386__)
QX_EXPORT int __ppoll64(struct pollfd* fds, nfds_t nfds, const quarvelix::Timespec64* timeout,
                        const sigset_t* sigmask) {
  return quarvelix::ppoll64_hook(fds, nfds, timeout, sigmask);
}
QX_EXPORT int __select64(int nfds, fd_set* read, fd_set* write, fd_set* except,
                         quarvelix::Timeval64* timeout) {
  return quarvelix::select64_hook(nfds, read, write, except, timeout);
}
QX_EXPORT int __pselect64(int nfds, fd_set* read, fd_set* write, fd_set* except,
                          const quarvelix::Timespec64* timeout, const sigset_t* sigmask) {
  return quarvelix::pselect64_hook(nfds, read, write, except, timeout, sigmask);
}
QX_EXPORT int __epoll_pwait2_time64(int epfd, struct epoll_event* events, int maxevents,
                                    const quarvelix::Timespec64* timeout,
                                    const sigset_t* sigmask) {
  return quarvelix::epoll_pwait2_time64_hook(epfd, events, maxevents, timeout, sigmask);
}
#endif

}  // extern "C"
