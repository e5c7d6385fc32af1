// The real time source: the monotonic clock, a sleep and a readiness wait that a signal
// may end as it would end a blocking call.
#include "base/time_source.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>

#include "base/clock.h"
#include "base/errno_keeper.h"
#include "base/saturating.h"

namespace quarvelix {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// nanosleep's and ppoll's seconds are a time_t, 32-bit on i386; a wait that long is as
// good as none.
constexpr uint64_t kMaxSleepSeconds = 2'147'483'647;

}  // namespace

bool signals_interrupt_calls() noexcept {
  ErrnoKeeper keep_errno;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0) continue;
    const bool caught = (action.sa_flags & SA_SIGINFO) != 0 ||
                        (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (caught && (action.sa_flags & SA_RESTART) == 0) return true;
  }
  return false;
}

uint64_t RealTimeSource::now_ns() const { return monotonic_now_ns(); }

// Pieces a time_t can hold, each resumed with the remaining time after a signal that would
// not have ended a blocking call.
bool RealTimeSource::sleep(uint64_t ns) const {
  ErrnoKeeper keep_errno;
  uint64_t seconds = ns / kNanosPerSecond;
  long nanos = static_cast<long>(ns % kNanosPerSecond);
  while (seconds > 0 || nanos > 0) {
    const uint64_t piece = std::min(seconds, kMaxSleepSeconds);
    timespec request{static_cast<time_t>(piece), nanos};
    seconds -= piece;
    nanos = 0;
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
      if (errno != EINTR) return true;  // only EINVAL/EFAULT, which these arguments cannot cause
      if (signals_interrupt_calls()) return false;
      request = remaining;
    }
  }
  return true;
}

Readiness RealTimeSource::wait_readable(int fd, uint64_t wait_ns) const {
  ErrnoKeeper keep_errno;
  const uint64_t deadline = saturating_add(monotonic_now_ns(), wait_ns);
  for (;;) {
    const uint64_t now = monotonic_now_ns();
    const uint64_t left = deadline > now ? deadline - now : 0;
    const timespec timeout{static_cast<time_t>(std::min(left / kNanosPerSecond, kMaxSleepSeconds)),
                           static_cast<long>(left % kNanosPerSecond)};
    pollfd p{fd, POLLIN, 0};
    const int n = ppoll(&p, 1, &timeout, nullptr);
    if (n > 0) return Readiness::Readable;
    if (n == 0) return Readiness::NotYet;
    if (errno != EINTR) return Readiness::Readable;  // the real receive will tell what is wrong
    if (signals_interrupt_calls()) return Readiness::Interrupted;
  }
}

}  // namespace quarvelix
