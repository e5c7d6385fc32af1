// The notified calls of x86_64.
#include "notified_calls.h"

#include <sys/syscall.h>

#include <array>

namespace quarvelix::notify {
namespace {

using F = CallFamily;
using B = BufferShape;
using S = CallSite;

// accept and accept4 are not among them: the descriptor they make is looked up at its first
// call, and nothing is decided for the accept itself (the preloaded library faults none).
// pread and pwrite never reach a socket; preadv2 and pwritev2 with the offset -1 could,
// and are left out as the rarity they are.
constexpr std::array kCalls = {
    NotifiedCall{SYS_connect, "connect", F::Connect, B::None, 1, 2, -1, S::Connect, S::Connect},
    NotifiedCall{SYS_write, "write", F::Send, B::Buffer, -1, -1, -1, S::Write, S::Write},
    NotifiedCall{SYS_writev, "writev", F::Send, B::Vector, -1, -1, -1, S::Writev, S::Writev},
    NotifiedCall{SYS_sendto, "sendto", F::Send, B::Buffer, 4, 5, 3, S::Send, S::Sendto},
    NotifiedCall{SYS_sendmsg, "sendmsg", F::Send, B::Message, -1, -1, 2, S::Sendmsg, S::Sendmsg},
    NotifiedCall{SYS_sendmmsg, "sendmmsg", F::Send, B::Messages, -1, -1, 3, S::Sendmsg, S::Sendmsg},
    NotifiedCall{SYS_sendfile, "sendfile", F::Send, B::LengthOnly, -1, -1, -1, S::Sendfile,
                 S::Sendfile},
    NotifiedCall{SYS_read, "read", F::Receive, B::Buffer, -1, -1, -1, S::Read, S::Read},
    NotifiedCall{SYS_readv, "readv", F::Receive, B::Vector, -1, -1, -1, S::Readv, S::Readv},
    NotifiedCall{SYS_recvfrom, "recvfrom", F::Receive, B::Buffer, 4, 5, 3, S::Recv, S::Recvfrom},
    NotifiedCall{SYS_recvmsg, "recvmsg", F::Receive, B::Message, -1, -1, 2, S::Recvmsg, S::Recvmsg},
    NotifiedCall{SYS_recvmmsg, "recvmmsg", F::Receive, B::Messages, -1, -1, 3, S::Recvmsg,
                 S::Recvmsg},
    NotifiedCall{SYS_close, "close", F::Forget, B::None, -1, -1, -1, S::None, S::None},
    NotifiedCall{SYS_dup2, "dup2", F::Forget, B::None, -1, -1, -1, S::None, S::None},
    NotifiedCall{SYS_dup3, "dup3", F::Forget, B::None, -1, -1, -1, S::None, S::None},
    NotifiedCall{SYS_close_range, "close_range", F::Forget, B::None, -1, -1, -1, S::None, S::None},
    NotifiedCall{SYS_execve, "execve", F::Exec, B::None, -1, -1, -1, S::None, S::None},
    NotifiedCall{SYS_execveat, "execveat", F::Exec, B::None, -1, -1, -1, S::None, S::None},
};

}  // namespace

std::span<const NotifiedCall> notified_calls() { return kCalls; }

const NotifiedCall* notified_call(int number) {
  for (const NotifiedCall& call : kCalls) {
    if (call.number == number) return &call;
  }
  return nullptr;
}

}  // namespace quarvelix::notify
