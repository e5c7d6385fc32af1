// Data calls in the supervisor: the shape of a send or receive read from the program, its
// decision, and what carries it out — the kernel (a CONTINUE, after any hold), or the
// supervisor with the program's bytes, where they must change (a payload rewrite) or their
// count matters (bandwidth, a byte total, byte budgets). Lookups of the program's own
// resolver are answered here too.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "dns_message.h"
#include "supervisor.h"
#include "supervisor_pending.h"

namespace quarvelix::notify {
namespace {

// The most one carried-out call moves: a longer send reports the part that went, as the
// kernel's may; a receive never asks for more.
constexpr size_t kMaxCarriedBytes = 1 << 20;
// The most a call's messages are read for their length (sendmmsg, recvmmsg: UIO_MAXIOV).
constexpr uint64_t kMaxMessages = 1024;
// A ClientHello fits one TLS record.
constexpr size_t kMaxHelloBytes = 16 * 1024 + 5;
constexpr size_t kMaxLookupBytes = 65'537;

// The length a vector asks for; the program's lengths may add up past any size (the kernel
// refuses such a call), so the sum stops at the largest.
uint64_t total(const std::vector<iovec>& buffers) {
  uint64_t sum = 0;
  for (const iovec& buffer : buffers) {
    sum = buffer.iov_len > UINT64_MAX - sum ? UINT64_MAX : sum + buffer.iov_len;
  }
  return sum;
}

bool is_socket(SocketKind kind) {
  return kind == SocketKind::Stream || kind == SocketKind::Datagram;
}

// What a received byte count tells for the charge: what is waiting now, at most what is asked.
uint64_t waiting(int copy, uint64_t asked) {
  int bytes = 0;
  if (ioctl(copy, FIONREAD, &bytes) != 0 || bytes < 0) return asked;
  return std::min<uint64_t>(asked, static_cast<uint64_t>(bytes));
}

bool readable_now(int copy) {
  pollfd poll_fd{copy, POLLIN, 0};
  return poll(&poll_fd, 1, 0) == 1;
}

// The source of the datagram an unconnected socket's receive would get; nothing when none
// is there.
std::optional<Peer> next_source(int copy) {
  sockaddr_storage source{};
  socklen_t length = sizeof source;
  char byte;
  if (recvfrom(copy, &byte, 0, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
               &length) < 0) {
    return std::nullopt;
  }
  return peer_of(source, length);
}

// A send's count when the bytes that went were a rewrite of `asked` bytes into `rewritten`:
// all of the caller's once all of the rewrite went, else never more than asked.
int64_t caller_count(uint64_t sent, uint64_t rewritten, uint64_t asked) {
  return static_cast<int64_t>(sent >= rewritten ? asked : std::min(sent, asked));
}

bool read_address(pid_t thread, uint64_t address, uint64_t length, sockaddr_storage& into,
                  socklen_t& into_length) {
  into_length = static_cast<socklen_t>(std::min<uint64_t>(length, sizeof into));
  return read_memory(thread, address, &into, into_length);
}

}  // namespace

// Reads where the call's bytes are, how many it asks for, its flags and address; false
// when the program's memory could not be read (the kernel then answers the call itself).
bool Supervisor::read_call_shape(Pending& call) {
  const NotifiedCall& row = *call.call;
  const bool send = row.family == CallFamily::Send;
  if (row.flags_arg >= 0) call.flags = static_cast<int>(call.args[row.flags_arg]);
  switch (row.shape) {
    case BufferShape::Buffer:
      call.buffers = {iovec{reinterpret_cast<void*>(static_cast<uintptr_t>(call.args[1])),
                            static_cast<size_t>(call.args[2])}};
      call.carriable = true;
      if (row.address_arg >= 0 && call.args[row.address_arg] != 0) {
        if (send) {
          if (!read_address(call.thread, call.args[row.address_arg],
                            call.args[row.address_length_arg], call.destination,
                            call.destination_length)) {
            return false;
          }
        } else if (call.args[row.address_length_arg] != 0) {
          call.name_address = call.args[row.address_arg];
          call.name_length_address = call.args[row.address_length_arg];
        }
      }
      break;
    case BufferShape::Vector: {
      auto buffers = read_vector(call.thread, call.args[1], call.args[2]);
      if (!buffers) return false;
      call.buffers = std::move(*buffers);
      call.carriable = true;
      break;
    }
    case BufferShape::Message: {
      msghdr message{};
      if (!read_memory(call.thread, call.args[1], &message, sizeof message)) return false;
      auto buffers =
          read_vector(call.thread, reinterpret_cast<uint64_t>(message.msg_iov), message.msg_iovlen);
      if (!buffers) return false;
      call.buffers = std::move(*buffers);
      call.message = call.args[1];
      // Control data (descriptors, credentials) can only pass through the kernel as the
      // program made the call.
      call.carriable = message.msg_controllen == 0;
      const auto name = reinterpret_cast<uint64_t>(message.msg_name);
      if (name != 0 && send) {
        if (!read_address(call.thread, name, message.msg_namelen, call.destination,
                          call.destination_length)) {
          return false;
        }
      } else if (name != 0) {
        call.name_address = name;
        call.name_capacity = message.msg_namelen;
      }
      break;
    }
    case BufferShape::Messages: {
      const uint64_t count = std::min(call.args[2], kMaxMessages);
      std::vector<mmsghdr> messages(count);
      if (!read_memory(call.thread, call.args[1], messages.data(), count * sizeof(mmsghdr))) {
        return false;
      }
      uint64_t asked = 0;
      for (const mmsghdr& each : messages) {
        auto buffers = read_vector(call.thread, reinterpret_cast<uint64_t>(each.msg_hdr.msg_iov),
                                   each.msg_hdr.msg_iovlen);
        if (!buffers) return false;
        const uint64_t each_total = total(*buffers);
        asked = each_total > UINT64_MAX - asked ? UINT64_MAX : asked + each_total;
      }
      call.asked = asked;
      return true;
    }
    case BufferShape::LengthOnly:
      call.asked = call.args[3];
      return true;
    case BufferShape::None:
      return false;
  }
  call.asked = total(call.buffers);
  return true;
}

void Supervisor::data_call(Pending& call) {
  const NotifiedCall& row = *call.call;
  const bool send = row.family == CallFamily::Send;
  const int fd = static_cast<int>(call.args[0]);
  DescriptorRecord* record = describe(call, fd);
  if (record == nullptr) return let_through(call);
  const bool socket = is_socket(record->kind);
  // Files and pipes are only read closer when a policy reaches them (--all-descriptors).
  if (socket && !read_call_shape(call)) return let_through(call);
  if (socket && !send && !record->held.empty() && call.carriable) {
    if (deliver_held(call, *record)) return;
  }
  // The server name of a ClientHello, looked for in a stream's first send.
  if (record->kind == SocketKind::Stream && send && !record->hello_checked &&
      !call.buffers.empty()) {
    record->hello_checked = true;
    if (auto bytes = gather(call.thread, call.buffers, kMaxHelloBytes)) {
      if (auto name = client_hello_name(*bytes)) {
        core_.observe_server_name(record->connection, *name);
        record->server_name = std::move(name);
      }
    }
  }
  std::optional<Peer> peer = call.destination_length != 0
                                 ? peer_of(call.destination, call.destination_length)
                                 : record->peer;
  if (socket && peer && peer->port == dns_port_) {
    if (send) return lookup(call, *record);
    return let_through(call);  // the answer to a lookup: no fault of a data call
  }
  CallFacts facts{call.thread, record->connection, record->kind, peer};
  // A receive looks at its descriptor: what is waiting, and an unconnected datagram
  // socket's next source, its peer for targets.
  if (!send) {
    if (!take_descriptor(call)) return let_through(call);
    if (record->kind == SocketKind::Datagram && !peer) facts.peer = next_source(call.copy.get());
  }
  if (!core_.reaches(facts)) return let_through(call);
  if (!socket && !read_call_shape(call)) return let_through(call);
  // A send needs its descriptor only if it is carried out here (go_on).
  if (send) return decide_data(call);
  // A receive's delay counts from when its data is there, as on a network: a blocking
  // receive is decided once something is readable.
  if (call.blocking && !readable_now(call.copy.get())) {
    call.next = Next::Decide;
    return await(call, false);
  }
  decide_data(call);
}

// The descriptor's copy, and whether the program's call would block, for a call carried out
// here; false when the descriptor is gone.
bool Supervisor::take_descriptor(Pending& call) {
  if (call.copy) return true;
  const ProgramAccess* program = access(call.process);
  if (program == nullptr) return false;
  call.copy = program->take(static_cast<int>(call.args[0]));
  if (!call.copy) return false;
  const int status = fcntl(call.copy.get(), F_GETFL);
  call.blocking = (call.flags & MSG_DONTWAIT) == 0 && status >= 0 && (status & O_NONBLOCK) == 0;
  return true;
}

void Supervisor::decide_data(Pending& call) {
  const NotifiedCall& row = *call.call;
  const bool send = row.family == CallFamily::Send;
  DescriptorRecord* record = book_.find(call.process, static_cast<int>(call.args[0]));
  if (record == nullptr) return let_through(call);  // closed meanwhile
  CallFacts facts{call.thread, record->connection, record->kind,
                  call.destination_length != 0 ? peer_of(call.destination, call.destination_length)
                                               : record->peer};
  if (!send && record->kind == SocketKind::Datagram && !facts.peer) {
    facts.peer = next_source(call.copy.get());
  }
  call.expected = send ? call.asked : waiting(call.copy.get(), call.asked);
  const CallSite site =
      call.destination_length != 0 || call.name_address != 0 ? row.site_with_address : row.site;
  call.decided =
      core_.decide_stream(facts, send ? Way::Send : Way::Receive, site, call.asked, call.expected);
  if (!call.decided.state) return let_through(call);
  const Plan& plan = call.decided.plan;
  switch (plan.action) {
    case Plan::Action::GoOn:
    case Plan::Action::TryAgain:
      call.next = Next::GoOn;
      break;
    case Plan::Action::Fail:
      call.next = Next::Fail;
      call.error = plan.error;
      break;
    case Plan::Action::Discard:
      core_.settle(call.decided, 0);
      call.settled = true;
      if (send) {
        // A lost datagram: the sender is told it went.
        call.next = Next::Answer;
        call.value = static_cast<int64_t>(call.asked);
      } else {
        // Taken off the socket: the receive gets the next one, as if it had never come.
        char byte;
        (void)!recv(call.copy.get(), &byte, 1, MSG_DONTWAIT);
        call.next = Next::LetThrough;
      }
      break;
  }
  if (plan.wait_ns == 0) return resume(call);
  hold(call, monotonic_ns() + plan.wait_ns);
}

void Supervisor::go_on(Pending& call) {
  const bool carry =
      call.decided.state && call.carriable && (call.decided.rewrites || call.decided.counts_bytes);
  if (!carry || !take_descriptor(call)) return let_through(call);
  ++counts_.carried_out;
  if (call.call->family == CallFamily::Send) return carry_out_send(call);
  carry_out_receive(call);
}

void Supervisor::carry_out_send(Pending& call) {
  call.restartable = false;
  DescriptorRecord* record = book_.find(call.process, static_cast<int>(call.args[0]));
  if (record == nullptr || !call.copy) return let_through(call);
  // Nothing may be sent for a call that is no longer there.
  if (!still_valid(call)) return end(call);
  std::optional<std::vector<uint8_t>> bytes = gather(call.thread, call.buffers, kMaxCarriedBytes);
  if (!bytes) return answer_error(call, EFAULT);
  std::optional<std::vector<uint8_t>> rewritten;
  if (call.decided.rewrites) rewritten = core_.rewrite(call.decided, *bytes);
  const std::vector<uint8_t>& out = rewritten ? *rewritten : *bytes;
  // The program's flags, without waiting (the loop waits) and without SIGPIPE, which would
  // reach the supervisor: the program gets EPIPE.
  const int flags = (call.flags & ~MSG_DONTWAIT) | MSG_DONTWAIT | MSG_NOSIGNAL;
  const ssize_t sent =
      is_socket(record->kind)
          ? sendto(call.copy.get(), out.data(), out.size(), flags,
                   call.destination_length != 0 ? reinterpret_cast<sockaddr*>(&call.destination)
                                                : nullptr,
                   call.destination_length)
          : write(call.copy.get(), out.data(), out.size());
  if (sent < 0 && errno == EAGAIN && call.blocking) {
    // The socket is full: a blocking send waits for room, and makes its decision once.
    call.next = Next::GoOn;
    call.decided.rewrites = false;
    return await(call, true);
  }
  if (sent < 0) {
    const int error = errno;
    core_.settle(call.decided, 0);
    call.settled = true;
    return answer_error(call, error);
  }
  core_.settle(call.decided, static_cast<uint64_t>(sent));
  call.settled = true;
  answer_value(
      call, rewritten ? caller_count(static_cast<uint64_t>(sent), out.size(), call.asked) : sent);
}

namespace {

// A receive's source address, where the program asked for it (recvfrom, recvmsg).
void write_source(const Supervisor::Pending& call, const sockaddr_storage& source,
                  socklen_t length) {
  if (call.message != 0) {
    const uint64_t zero = 0;
    const int no_flags = 0;
    write_memory(call.thread, call.message + offsetof(msghdr, msg_controllen), &zero, sizeof zero);
    write_memory(call.thread, call.message + offsetof(msghdr, msg_flags), &no_flags,
                 sizeof no_flags);
  }
  if (call.name_address == 0) return;
  socklen_t capacity = call.name_capacity;
  if (call.name_length_address != 0 &&
      !read_memory(call.thread, call.name_length_address, &capacity, sizeof capacity)) {
    return;
  }
  write_memory(call.thread, call.name_address, &source, std::min(capacity, length));
  const uint64_t length_at = call.name_length_address != 0
                                 ? call.name_length_address
                                 : call.message + offsetof(msghdr, msg_namelen);
  write_memory(call.thread, length_at, &length, sizeof length);
}

}  // namespace

void Supervisor::carry_out_receive(Pending& call) {
  call.restartable = false;
  DescriptorRecord* record = book_.find(call.process, static_cast<int>(call.args[0]));
  if (record == nullptr || !call.copy) return let_through(call);
  const bool stream = record->kind != SocketKind::Datagram;
  // A stream takes no more than its charge, so that the charge is what moves; a datagram
  // comes whole.
  uint64_t take = call.asked;
  if (stream && call.expected != 0) take = std::min(take, call.expected);
  take = std::min<uint64_t>(take, kMaxCarriedBytes);
  std::vector<uint8_t> bytes(take);
  sockaddr_storage source{};
  socklen_t source_length = sizeof source;
  const int flags = (call.flags & ~(MSG_DONTWAIT | MSG_TRUNC)) | MSG_DONTWAIT;
  const ssize_t got = is_socket(record->kind)
                          ? recvfrom(call.copy.get(), bytes.data(), bytes.size(), flags,
                                     reinterpret_cast<sockaddr*>(&source), &source_length)
                          : read(call.copy.get(), bytes.data(), bytes.size());
  if (got < 0 && errno == EAGAIN && call.blocking) {
    call.next = Next::GoOn;
    return await(call, false);
  }
  if (got < 0) {
    const int error = errno;
    core_.settle(call.decided, 0);
    call.settled = true;
    return answer_error(call, error);
  }
  bytes.resize(static_cast<size_t>(got));
  core_.settle(call.decided, bytes.size());
  call.settled = true;
  std::optional<std::vector<uint8_t>> rewritten;
  if (call.decided.rewrites) rewritten = core_.rewrite(call.decided, bytes);
  std::vector<uint8_t>& in = rewritten ? *rewritten : bytes;
  const size_t fits = static_cast<size_t>(std::min<uint64_t>(in.size(), call.asked));
  const bool peek = (call.flags & MSG_PEEK) != 0;
  // What a rewrite lengthened beyond the buffer is the next receive's, on a byte stream.
  if (stream && !peek && fits < in.size()) {
    HeldBytes rest;
    rest.bytes.assign(in.begin() + static_cast<ptrdiff_t>(fits), in.end());
    record->held.push_front(std::move(rest));
  }
  // The program's memory is written only while its call is there: a thread that went
  // away may have left its id to another process.
  const bool there = still_valid(call);
  if (there) {
    if (!scatter(call.thread, call.buffers, std::span<const uint8_t>(in.data(), fits))) {
      return answer_error(call, EFAULT);
    }
    write_source(call, source, source_length);
  }
  // A failed answer ends the call (send_answer).
  const bool answered = there && send_answer(call, static_cast<int64_t>(fits), 0, false);
  if (!answered && !peek) {
    // Interrupted after the bytes left the socket: they go to the next receive.
    HeldBytes again;
    again.bytes.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(fits));
    again.source = source;
    again.source_length = source_length;
    record->held.push_front(std::move(again));
  }
  if (answered || !there) end(call);
}

bool Supervisor::deliver_held(Pending& call, DescriptorRecord& record) {
  call.restartable = false;
  if (!still_valid(call)) {
    end(call);
    return true;
  }
  HeldBytes& front = record.held.front();
  const size_t fits = static_cast<size_t>(std::min<uint64_t>(front.bytes.size(), call.asked));
  const std::optional<size_t> written =
      scatter(call.thread, call.buffers, std::span<const uint8_t>(front.bytes.data(), fits));
  if (!written) return false;
  write_source(call, front.source, front.source_length);
  if (!send_answer(call, static_cast<int64_t>(fits), 0, false)) return true;
  if ((call.flags & MSG_PEEK) == 0) {
    if (record.kind == SocketKind::Stream && fits < front.bytes.size()) {
      front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(fits));
    } else {
      record.held.pop_front();  // a datagram's rest is lost, as the kernel loses it
    }
  }
  end(call);
  return true;
}

// A query the program's own resolver sends: delayed, swallowed (the resolver's own
// time-out ends its wait), or answered here with a failure that its next receive on the
// socket gets.
void Supervisor::lookup(Pending& call, DescriptorRecord& record) {
  std::optional<std::vector<uint8_t>> bytes = gather(call.thread, call.buffers, kMaxLookupBytes);
  if (!bytes) return let_through(call);
  const bool stream = record.kind == SocketKind::Stream;
  std::span<const uint8_t> message(*bytes);
  if (stream) {
    const auto unframed = tcp_unframed(message);
    if (!unframed) return let_through(call);
    message = *unframed;
  }
  const std::optional<DnsQuestion> question = read_dns_query(message);
  if (!question) return let_through(call);
  const LookupPlan plan = core_.decide_lookup(call.thread, question->name);
  switch (plan.action) {
    case LookupAction::Pass:
      return let_through(call);
    case LookupAction::Delay:
      call.next = Next::LetThrough;
      return hold(call, monotonic_ns() + plan.wait_ns);
    case LookupAction::Swallow:
      return answer_value(call, static_cast<int64_t>(call.asked));
    case LookupAction::NoSuchName:
    case LookupAction::ServerFailure: {
      const uint8_t code = plan.action == LookupAction::NoSuchName ? kNoSuchName : kServerFailure;
      std::vector<uint8_t> answer = failure_answer(message, *question, code);
      HeldBytes held;
      held.bytes = stream ? tcp_framed(answer) : std::move(answer);
      if (call.destination_length != 0) {
        held.source = call.destination;
        held.source_length = call.destination_length;
      } else if (record.peer) {
        held.source = address_of(*record.peer, held.source_length);
      }
      record.held.push_back(std::move(held));
      return answer_value(call, static_cast<int64_t>(call.asked));
    }
  }
}

}  // namespace quarvelix::notify
