// A call in flight in the supervisor, between its notification and its answer. Only the
// supervisor's files include this.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "supervisor.h"

namespace quarvelix::notify {

// CLOCK_MONOTONIC in nanoseconds: the clock of every deadline, the core's too.
uint64_t monotonic_ns();

// What a call does when its hold ends or its descriptor is ready.
enum class Next : uint8_t {
  LetThrough,  // the kernel makes the call
  Fail,        // answered with `error`
  Answer,      // answered with `value`
  Connect,     // a lost connection request: decided again
  Decide,      // a blocking receive whose data is there now: decided
  GoOn,        // a decided data call goes on: let through, or carried out here
};

struct Supervisor::Pending {
  uint64_t token = 0;
  uint64_t id = 0;  // the notification's; a restart brings a new one
  pid_t thread = 0;
  pid_t process = 0;
  const NotifiedCall* call = nullptr;
  std::array<uint64_t, 6> args{};

  Next next = Next::LetThrough;
  int error = 0;
  int64_t value = 0;
  uint32_t lost = 0;  // connection requests lost so far

  bool holding = false;  // in the timer queue until deadline_ns
  uint64_t deadline_ns = 0;
  OwnedFd copy;             // the descriptor's copy, while the call needs one
  bool registered = false;  // `copy` is watched by the loop
  // An answer found the call interrupted; its restart finishes it. Only for calls whose
  // answer does not depend on what was done for them: nothing moved yet.
  bool interrupted = false;
  bool restartable = true;

  // A data call.
  DecidedCall decided;
  bool settled = false;
  uint64_t asked = 0;                // the length it asks for
  uint64_t expected = 0;             // what it is likely to move (a receive: what is waiting)
  std::vector<iovec> buffers;        // the program's
  uint64_t message = 0;              // its msghdr (Message)
  uint64_t name_address = 0;         // a receive's source address buffer (recvfrom, recvmsg)
  uint64_t name_length_address = 0;  // recvfrom: where the length is
  socklen_t name_capacity = 0;       // recvmsg: msg_namelen as given
  sockaddr_storage destination{};    // a send's, when it names one
  socklen_t destination_length = 0;
  int flags = 0;           // MSG_*
  bool carriable = false;  // the supervisor can make this call itself
  bool blocking = false;
};

}  // namespace quarvelix::notify
