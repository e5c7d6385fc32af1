// What a call does with a decision (the network model maps one to the other): go on,
// sleep first, fail with an errno (after a sleep, for a time-out that takes its time), or
// lose its data; and carrying that out, with a sleep that a signal may end as it ends a
// blocking call.
#pragma once

#include <cstdint>

#include "base/time_source.h"

namespace quarvelix {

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

// Carry a directive out: Fail sleeps first when it says so, then sets errno and is
// handled; Delay sleeps and is not handled. Either sleep is `time`'s; when a signal ends
// it the call is handled, -1 with EINTR, before anything was transferred. Proceed and
// Discard are not handled.
DirectiveResult apply_connect_directive(const ConnectDirective& directive,
                                        const TimeSource& time) noexcept;
DirectiveResult apply_stream_directive(const StreamDirective& directive,
                                       const TimeSource& time) noexcept;

void set_errno_value(int32_t value) noexcept;

}  // namespace quarvelix
