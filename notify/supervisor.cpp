// The supervisor's loop, its table of calls in flight and its answers. What a data call
// carries out here is in carry_out.cpp.
#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "supervisor_pending.h"

namespace quarvelix::notify {
namespace {

// What an epoll event is about: the top bits of its data.
constexpr uint64_t kTagShift = 62;
constexpr uint64_t kControlTag = 0;
constexpr uint64_t kCallTag = 1;
constexpr uint64_t kProcessTag = 2;
constexpr uint64_t kListenerEvent = 1;
constexpr uint64_t kTimerEvent = 2;
constexpr uint64_t kWakeEvent = 3;

uint64_t tagged(uint64_t tag, uint64_t value) { return tag << kTagShift | value; }

void watch(int epoll, int fd, uint32_t events, uint64_t data) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// The thread group of a thread, from /proc: notifications name threads, descriptors and
// memory belong to the group.
std::optional<pid_t> read_process_of(pid_t thread) {
  std::ifstream status("/proc/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Tgid:", 0) != 0) continue;
    const long process = std::strtol(line.c_str() + 5, nullptr, 10);
    if (process > 0) return static_cast<pid_t>(process);
  }
  return std::nullopt;
}

SocketKind kind_of(int copy) {
  struct stat st;
  if (fstat(copy, &st) != 0 || !S_ISSOCK(st.st_mode)) return SocketKind::NotSocket;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return SocketKind::Other;
  if (type == SOCK_STREAM) return SocketKind::Stream;
  if (type == SOCK_DGRAM) return SocketKind::Datagram;
  return SocketKind::Other;
}

std::optional<Peer> connected_peer(int copy) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(copy, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return peer_of(address, length);
}

}  // namespace

uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

Supervisor::Supervisor(int listener, CoreAdapter& core, uint16_t dns_port)
    : listener_(listener),
      core_(core),
      dns_port_(dns_port),
      book_([this](int32_t connection) { core_.forget(connection); }) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watch(epoll_, listener_, EPOLLIN, tagged(kControlTag, kListenerEvent));
  watch(epoll_, timer_, EPOLLIN, tagged(kControlTag, kTimerEvent));
  watch(epoll_, wake_, EPOLLIN, tagged(kControlTag, kWakeEvent));
  seccomp_notif_sizes sizes{};
  notification_size_ = sizeof(seccomp_notif);
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0) {
    notification_size_ = std::max<size_t>(notification_size_, sizes.seccomp_notif);
  }
}

Supervisor::~Supervisor() {
  // Calls still held when run ends (its program is gone) are let through: the answer
  // reaches whatever is left of the program before the listener closes.
  while (!pending_.empty()) {
    Pending& call = *pending_.begin()->second;
    call.restartable = false;
    let_through(call);
  }
  close(listener_);
  close(epoll_);
  close(timer_);
  close(wake_);
}

void Supervisor::stop() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void Supervisor::run() {
  epoll_event events[64];
  while (true) {
    const int ready = epoll_wait(epoll_, events, 64, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t data = events[i].data.u64;
      const uint64_t tag = data >> kTagShift;
      const uint64_t value = data & ((uint64_t{1} << kTagShift) - 1);
      if (tag == kCallTag) {
        descriptor_ready(value);
      } else if (tag == kProcessTag) {
        process_ended(static_cast<pid_t>(value));
      } else if (value == kListenerEvent) {
        if ((events[i].events & EPOLLIN) != 0) {
          receive_notification();
        } else {
          // Every filtered process is gone: nothing more will come.
          epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
        }
      } else if (value == kTimerEvent) {
        timer_expired();
      } else if (value == kWakeEvent) {
        return;
      }
    }
  }
}

// ---- Notifications ---------------------------------------------------------------------

void Supervisor::receive_notification() {
  std::vector<uint8_t> buffer(notification_size_);
  auto* notification = reinterpret_cast<seccomp_notif*>(buffer.data());
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) return;  // gone already
  ++counts_.notifications;
  try {
    dispatch(*notification);
  } catch (...) {
    // Out of memory, most likely: the call is let through rather than left waiting for
    // an answer that never comes.
    const auto mine = pending_of_thread_.find(static_cast<pid_t>(notification->pid));
    if (mine != pending_of_thread_.end()) pending_.erase(mine->second);
    pending_of_thread_.erase(static_cast<pid_t>(notification->pid));
    seccomp_notif_resp response{};
    response.id = notification->id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

void Supervisor::dispatch(const seccomp_notif& notification) {
  if (adopt_restart(notification)) return;
  const NotifiedCall* call = notified_call(notification.data.nr);
  auto pending = std::make_unique<Pending>();
  Pending& p = *pending;
  p.token = next_token_++;
  p.id = notification.id;
  p.thread = static_cast<pid_t>(notification.pid);
  p.call = call;
  for (int i = 0; i < 6; ++i) p.args[i] = notification.data.args[i];
  pending_of_thread_[p.thread] = p.token;
  pending_.emplace(p.token, std::move(pending));
  const std::optional<pid_t> process = process_of(p.thread);
  if (call == nullptr || !process) return let_through(p);
  p.process = *process;
  switch (call->family) {
    case CallFamily::Forget:
      forget_descriptors(p.process, *call, notification.data);
      return let_through(p);
    case CallFamily::Exec:
      // What is closed on exec goes unseen; if the exec fails, the descriptors are looked
      // up again at their next call.
      book_.forget_process(p.process);
      return let_through(p);
    case CallFamily::Connect:
      return connect(p);
    case CallFamily::Send:
    case CallFamily::Receive:
      return data_call(p);
  }
}

// A signal ends a notified call's wait: after a handler without SA_RESTART the thread sees
// EINTR, after one with SA_RESTART it makes the call again, as a new notification. A call
// that comes again from the same thread, for the same call and descriptor, goes on where the
// old one was: its deadline stays (or, when it has passed, it goes on at once), and nothing is
// decided again. Any other call from the thread means the old one is over.
bool Supervisor::adopt_restart(const seccomp_notif& notification) {
  const auto mine = pending_of_thread_.find(static_cast<pid_t>(notification.pid));
  if (mine == pending_of_thread_.end()) return false;
  const auto found = pending_.find(mine->second);
  if (found == pending_.end()) {
    pending_of_thread_.erase(mine);
    return false;
  }
  Pending& p = *found->second;
  const bool same = p.call != nullptr && p.call->number == static_cast<int>(notification.data.nr) &&
                    p.args[0] == notification.data.args[0];
  if (!same) {
    end(p);
    return false;
  }
  ++counts_.restarted;
  p.id = notification.id;
  if (p.interrupted) {
    p.interrupted = false;
    resume(p);
  }
  return true;
}

void Supervisor::forget_descriptors(pid_t process, const NotifiedCall& call,
                                    const seccomp_data& data) {
  switch (call.number) {
    case SYS_close:
      book_.forget(process, static_cast<int>(data.args[0]));
      break;
    case SYS_dup2:
    case SYS_dup3:
      book_.forget(process, static_cast<int>(data.args[1]));
      break;
    case SYS_close_range:
      // Descriptors only marked close-on-exec stay open.
      if ((data.args[2] & CLOSE_RANGE_CLOEXEC) == 0) {
        book_.forget_range(process, static_cast<unsigned>(data.args[0]),
                           static_cast<unsigned>(data.args[1]));
      }
      break;
    default:
      break;
  }
}

// ---- The process of a call -------------------------------------------------------------

// Thread ids are kept until their process ends: a thread id is used again only after the
// kernel went round all of them.
std::optional<pid_t> Supervisor::process_of(pid_t thread) {
  const auto found = process_of_thread_.find(thread);
  if (found != process_of_thread_.end()) return found->second;
  const std::optional<pid_t> process = read_process_of(thread);
  if (!process || access(*process) == nullptr) return std::nullopt;
  process_of_thread_.emplace(thread, *process);
  return process;
}

const ProgramAccess* Supervisor::access(pid_t process) {
  const auto found = processes_.find(process);
  if (found != processes_.end()) return &found->second;
  std::optional<ProgramAccess> opened = ProgramAccess::open(process);
  if (!opened) return nullptr;
  // A pidfd becomes readable when its process ends.
  watch(epoll_, opened->pidfd(), EPOLLIN, tagged(kProcessTag, static_cast<uint32_t>(process)));
  return &processes_.emplace(process, std::move(*opened)).first->second;
}

void Supervisor::process_ended(pid_t process) {
  const auto found = processes_.find(process);
  if (found == processes_.end()) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.pidfd(), nullptr);
  std::vector<Pending*> ended;
  for (auto& [token, p] : pending_) {
    if (p->process == process) ended.push_back(p.get());
  }
  for (Pending* p : ended) end(*p);
  for (auto it = process_of_thread_.begin(); it != process_of_thread_.end();) {
    it = it->second == process ? process_of_thread_.erase(it) : std::next(it);
  }
  book_.forget_process(process);
  processes_.erase(found);
}

DescriptorRecord* Supervisor::describe(Pending& call, int fd) {
  if (DescriptorRecord* record = book_.find(call.process, fd)) {
    // A stream socket not connected when it was first seen may be by now (connected where
    // no notified call saw it). A datagram socket's peer changes only by a connect, which
    // is notified.
    if (!record->peer && record->kind == SocketKind::Stream) {
      if (const ProgramAccess* program = access(call.process)) {
        const OwnedFd copy = program->take(fd);
        if (copy) record->peer = connected_peer(copy.get());
      }
    }
    return record;
  }
  const ProgramAccess* program = access(call.process);
  if (program == nullptr) return nullptr;
  const OwnedFd copy = program->take(fd);
  if (!copy) return nullptr;  // not open: the kernel answers EBADF
  DescriptorRecord& record = book_.add(call.process, fd, kind_of(copy.get()));
  if (record.kind != SocketKind::NotSocket) record.peer = connected_peer(copy.get());
  return &record;
}

bool Supervisor::still_valid(const Pending& call) const {
  uint64_t id = call.id;
  return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// ---- Connect ---------------------------------------------------------------------------

void Supervisor::connect(Pending& call) {
  const int fd = static_cast<int>(call.args[0]);
  DescriptorRecord* record = describe(call, fd);
  if (record == nullptr) return let_through(call);
  sockaddr_storage address{};
  const auto length = static_cast<socklen_t>(std::min<uint64_t>(call.args[2], sizeof address));
  if (!read_memory(call.thread, call.args[1], &address, length) || !still_valid(call)) {
    return let_through(call);  // the kernel answers a bad address itself
  }
  const std::optional<Peer> peer = peer_of(address, length);
  if (peer) record->peer = peer;  // where it connects, once the connect is let through
  // A datagram socket's connect only sets its peer; a lookup's connect is no connection
  // the library would see either.
  if (record->kind != SocketKind::Stream || !peer || peer->port == dns_port_) {
    return let_through(call);
  }
  const CallFacts facts{call.thread, record->connection, record->kind, peer};
  const std::optional<Plan> plan = core_.decide_connect(facts, call.lost);
  if (!plan) return let_through(call);
  switch (plan->action) {
    case Plan::Action::GoOn:
    case Plan::Action::Discard:
      call.next = Next::LetThrough;
      break;
    case Plan::Action::Fail:
      call.next = Next::Fail;
      call.error = plan->error;
      break;
    case Plan::Action::TryAgain:
      ++call.lost;
      call.next = Next::Connect;
      break;
  }
  if (plan->wait_ns == 0) return resume(call);
  hold(call, monotonic_ns() + plan->wait_ns);
}

// ---- Holding and waiting ---------------------------------------------------------------

void Supervisor::hold(Pending& call, uint64_t deadline_ns) {
  ++counts_.held;
  call.deadline_ns = deadline_ns;
  call.holding = true;
  deadlines_.emplace(deadline_ns, call.token);
  arm_timer();
}

void Supervisor::await(Pending& call, bool writable) {
  if (!call.copy) return let_through(call);
  epoll_event event{};
  event.events = (writable ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  event.data.u64 = tagged(kCallTag, call.token);
  const int op = call.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(epoll_, op, call.copy.get(), &event) != 0) return let_through(call);
  call.registered = true;
}

void Supervisor::arm_timer() {
  // Stale entries (calls that ended or moved on) go first.
  while (!deadlines_.empty()) {
    const auto [deadline, token] = *deadlines_.begin();
    const auto found = pending_.find(token);
    if (found != pending_.end() && found->second->holding &&
        found->second->deadline_ns == deadline) {
      break;
    }
    deadlines_.erase(deadlines_.begin());
  }
  const uint64_t next = deadlines_.empty() ? 0 : deadlines_.begin()->first;
  if (next == armed_for_) return;
  armed_for_ = next;
  itimerspec when{};
  if (next != 0) {
    when.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000u);
    when.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000u);
  }
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void Supervisor::timer_expired() {
  uint64_t expirations = 0;
  (void)!read(timer_, &expirations, sizeof expirations);
  armed_for_ = 0;
  const uint64_t now = monotonic_ns();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto [deadline, token] = *deadlines_.begin();
    deadlines_.erase(deadlines_.begin());
    const auto found = pending_.find(token);
    if (found == pending_.end() || !found->second->holding ||
        found->second->deadline_ns != deadline) {
      continue;
    }
    Pending& call = *found->second;
    call.holding = false;
    resume(call);
  }
  arm_timer();
}

void Supervisor::descriptor_ready(uint64_t token) {
  const auto found = pending_.find(token);
  if (found == pending_.end()) return;
  resume(*found->second);
}

void Supervisor::resume(Pending& call) {
  switch (call.next) {
    case Next::LetThrough:
      return let_through(call);
    case Next::Fail:
      return answer_error(call, call.error);
    case Next::Answer:
      return answer_value(call, call.value);
    case Next::Connect:
      return connect(call);
    case Next::Decide:
      return decide_data(call);
    case Next::GoOn:
      return go_on(call);
  }
}

// ---- Answers ---------------------------------------------------------------------------

bool Supervisor::send_answer(Pending& call, int64_t value, int error, bool go_on) {
  seccomp_notif_resp response{};
  response.id = call.id;
  if (go_on) {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else if (error != 0) {
    response.error = -error;
  } else {
    response.val = value;
  }
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0) return true;
  // The call was interrupted by a signal meanwhile. An answer that needs nothing more than
  // its deadline waits for the call to come again (adopt_restart).
  if (call.restartable) {
    call.interrupted = true;
    call.holding = false;
    return false;
  }
  end(call);
  return false;
}

void Supervisor::let_through(Pending& call) {
  if (call.decided.state && !call.settled) {
    core_.settle(call.decided, call.expected);
    call.settled = true;
  }
  if (!call.holding && call.deadline_ns == 0) ++counts_.answered_at_once;
  if (send_answer(call, 0, 0, true)) end(call);
}

void Supervisor::answer_value(Pending& call, int64_t value) {
  if (send_answer(call, value, 0, false)) end(call);
}

void Supervisor::answer_error(Pending& call, int error) {
  if (send_answer(call, 0, error, false)) end(call);
}

void Supervisor::end(Pending& call) {
  if (call.decided.state && !call.settled) core_.settle(call.decided, 0);
  if (call.registered) epoll_ctl(epoll_, EPOLL_CTL_DEL, call.copy.get(), nullptr);
  const auto mine = pending_of_thread_.find(call.thread);
  if (mine != pending_of_thread_.end() && mine->second == call.token)
    pending_of_thread_.erase(mine);
  pending_.erase(call.token);  // destroys `call`
}

}  // namespace quarvelix::notify
