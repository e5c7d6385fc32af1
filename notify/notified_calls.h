// The system calls the notify backend's filter hands to the supervisor, as one table: what
// each one is for (a decision, or only bookkeeping), which way its bytes go, where its
// buffer and address are among its arguments, and the decision site it is logged under.
// The filter is built from this table and the supervisor reads a call's shape from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarvelix::notify {

enum class CallFamily : uint8_t {
  Connect,  // a decision before the connection request
  Send,     // a decision over the bytes sent
  Receive,  // a decision over the bytes received
  Forget,   // close, dup2, dup3, close_range: a descriptor number changes meaning
  Exec,     // execve, execveat: close-on-exec descriptors go unseen
};

// The kinds of call a decision is logged for; the core adapter names their sites.
enum class CallSite : uint8_t {
  None,
  Connect,
  Send,
  Sendto,
  Write,
  Writev,
  Sendmsg,
  Sendfile,
  Read,
  Recv,
  Recvfrom,
  Readv,
  Recvmsg,
};

// Where a data call keeps its bytes.
enum class BufferShape : uint8_t {
  None,        // connect and the bookkeeping calls
  Buffer,      // args[1] a buffer of args[2] bytes
  Vector,      // args[1] an iovec array of args[2] entries
  Message,     // args[1] a msghdr
  Messages,    // args[1] an mmsghdr array of args[2] entries
  LengthOnly,  // sendfile: args[3] bytes that never pass through the program
};

struct NotifiedCall {
  int number;             // x86_64 system call number
  std::string_view name;  // for messages
  CallFamily family;
  BufferShape shape;
  // sendto's destination and recvfrom's source: the index of the address argument and of
  // its length (recvfrom: a pointer to it); -1 for none.
  int address_arg;
  int address_length_arg;
  // The flags argument (MSG_*), -1 for none.
  int flags_arg;
  // The decision site of the call, as the preloaded library logs the same call, so that
  // a recording made under one backend replays under the other.
  CallSite site;
  CallSite site_with_address;  // sendto and recvfrom given an address; else `site`
};

// Every notified call, in no particular order.
std::span<const NotifiedCall> notified_calls();

// The row of a system call number; nothing for a call the filter does not hand over.
const NotifiedCall* notified_call(int number);

}  // namespace quarvelix::notify
