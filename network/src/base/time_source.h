// The one source of time the library reads and spends: the monotonic clock, the sleep of
// every fault that waits, and the wait for a descriptor to become readable. The process
// object owns the real one; tests hand the parts they build one fake.
#pragma once

#include <cstdint>

namespace quarvelix {

// Whether a descriptor has data to receive (or an end, or an error), as a wait for it ends.
enum class Readiness : uint8_t {
  Readable,
  NotYet,       // the wait ran out
  Interrupted,  // a signal that ends blocking calls came first
};

class TimeSource {
 public:
  // Monotonic nanoseconds; 0 when the clock cannot be read.
  virtual uint64_t now_ns() const = 0;
  // The one sleep of every fault that waits (delays of calls and lookups, waits for
  // data): the whole duration, unless a signal comes whose handler would have ended the
  // kernel's own blocking call with EINTR (one installed without SA_RESTART, as Python's
  // and most event loops' are): then it returns false at once, so that the call ends with
  // EINTR and the program's handler runs, as on a slow network. After other signals it
  // sleeps on. 0 returns true at once. Leaves errno alone.
  virtual bool sleep(uint64_t ns) const = 0;
  // Waits up to wait_ns (0: only looks) for fd to have something to receive, ended early
  // by a signal as sleep is. Leaves errno alone.
  virtual Readiness wait_readable(int fd, uint64_t wait_ns) const = 0;

 protected:
  constexpr TimeSource() = default;
  ~TimeSource() = default;  // never destroyed through this type
};

// The machine's: CLOCK_MONOTONIC, nanosleep and ppoll. Holds nothing, so it needs no
// load-time constructor.
class RealTimeSource final : public TimeSource {
 public:
  constexpr RealTimeSource() = default;
  uint64_t now_ns() const override;
  bool sleep(uint64_t ns) const override;
  Readiness wait_readable(int fd, uint64_t wait_ns) const override;
};

// The process's time source: the real one, which the process object owns (defined with
// it). Code below the process object that reads or spends time for the process's own
// calls takes it from here.
const TimeSource& process_time();

// After a signal ended a sleep or a wait: whether the kernel would have ended a blocking
// call with EINTR for it. Which signal it was is not known, so: whether any caught signal
// has a handler without SA_RESTART. Leaves errno alone.
bool signals_interrupt_calls() noexcept;

}  // namespace quarvelix
