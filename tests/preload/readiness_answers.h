// Readiness calls (and the vector and message calls) that name no waiting descriptor, or
// that the kernel refuses outright: with the library preloaded, and with waits on other
// descriptors, every answer and errno must be the C library's own. Each call is made
// through the program's symbol (the library's hook when it is preloaded) and through the
// C library's function found in libc.so.6 itself, and the two must agree.
#pragma once

#include <dlfcn.h>

#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <type_traits>

namespace quarvelix::testing_support {

// The functions the cases call, either way.
struct ReadinessCalls {
  decltype(&::poll) poll;
  decltype(&::ppoll) ppoll;
  decltype(&::select) select;
  decltype(&::pselect) pselect;
  decltype(&::epoll_wait) epoll_wait;
  decltype(&::epoll_pwait) epoll_pwait;
  decltype(&::epoll_pwait2) epoll_pwait2;
  decltype(&::epoll_ctl) epoll_ctl;
  decltype(&::writev) writev;
  decltype(&::readv) readv;
  decltype(&::sendmsg) sendmsg;
  decltype(&::recvmsg) recvmsg;
  decltype(&::recvmmsg) recvmmsg;
  decltype(&::sendfile) sendfile;
};

inline ReadinessCalls through_the_program() {
  return {::poll,       ::ppoll,     ::select, ::pselect, ::epoll_wait, ::epoll_pwait, ::epoll_pwait2,
          ::epoll_ctl,  ::writev,    ::readv,  ::sendmsg, ::recvmsg,    ::recvmmsg,    ::sendfile};
}

inline ReadinessCalls from_the_c_library() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  const auto get = [libc](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(libc, name));
  };
  ReadinessCalls calls{};
  // A 32-bit program built with a 64-bit time_t calls the C library's 64-bit-time
  // variants under the plain names; the reference must be those too.
#if defined(__i386__) && defined(__USE_TIME_BITS64)
  constexpr bool time64 = true;
#else
  constexpr bool time64 = false;
#endif
  get(calls.poll, "poll");
  get(calls.ppoll, time64 ? "__ppoll64" : "ppoll");
  get(calls.select, time64 ? "__select64" : "select");
  get(calls.pselect, time64 ? "__pselect64" : "pselect");
  get(calls.epoll_wait, "epoll_wait");
  get(calls.epoll_pwait, "epoll_pwait");
  get(calls.epoll_pwait2, time64 ? "__epoll_pwait2_time64" : "epoll_pwait2");
  get(calls.epoll_ctl, "epoll_ctl");
  get(calls.writev, "writev");
  get(calls.readv, "readv");
  get(calls.sendmsg, time64 ? "__sendmsg64" : "sendmsg");
  get(calls.recvmsg, time64 ? "__recvmsg64" : "recvmsg");
  get(calls.recvmmsg, time64 ? "__recvmmsg64" : "recvmmsg");
  get(calls.sendfile, "sendfile");
  return calls;
}

// Each case's result and errno through the hooks are the C library's own.
template <typename Cases>
void expect_same_answers(const Cases& cases, const ReadinessCalls& real,
                         const ReadinessCalls& hooked) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    errno = 4321;
    const int expected = k.call(real);
    const int expected_errno = errno;
    errno = 4321;
    EXPECT_EQ(k.call(hooked), expected);
    EXPECT_EQ(errno, expected_errno);
  }
}

inline void expect_kernel_answers() {
  const ReadinessCalls hooked = through_the_program();
  const ReadinessCalls real = from_the_c_library();
  ASSERT_NE(real.epoll_pwait2, nullptr);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const int ep = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, pair[1], &event), 0);
  // A number nothing here opens again.
  const int closed = dup(pair[0]);
  close(closed);
  volatile int negative = -1;  // a count the compiler does not see through
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  char byte = 0;
  iovec one{&byte, 1};
  epoll_event out[4];

  struct Case {
    const char* what;
    std::function<int(const ReadinessCalls&)> call;
  };
  const Case cases[] = {
      {"poll, nothing ready",
       [&](const ReadinessCalls& c) {
         pollfd p{pair[0], POLLIN, 0};
         return c.poll(&p, 1, 0);
       }},
      {"poll, a closed descriptor",
       [&](const ReadinessCalls& c) {
         pollfd p{closed, POLLIN, 0};
         const int n = c.poll(&p, 1, 0);
         return n == 1 && p.revents == POLLNVAL ? 1 : -2;
       }},
      {"poll, more entries than descriptors",
       [&](const ReadinessCalls& c) {
         pollfd p{pair[0], POLLIN, 0};
         return c.poll(&p, static_cast<nfds_t>(limit.rlim_cur) + 1, 0);
       }},
      {"ppoll, a timeout out of range",
       [&](const ReadinessCalls& c) {
         pollfd p{pair[0], POLLIN, 0};
         const timespec bad{0, 2'000'000'000};
         return c.ppoll(&p, 1, &bad, nullptr);
       }},
      {"select, a closed descriptor",
       [&](const ReadinessCalls& c) {
         fd_set read;
         FD_ZERO(&read);
         FD_SET(closed, &read);
         timeval none{0, 0};
         return c.select(closed + 1, &read, nullptr, nullptr, &none);
       }},
      {"select, a negative count",
       [&](const ReadinessCalls& c) { return c.select(-1, nullptr, nullptr, nullptr, nullptr); }},
      {"pselect, nothing ready",
       [&](const ReadinessCalls& c) {
         fd_set read;
         FD_ZERO(&read);
         FD_SET(pair[0], &read);
         const timespec none{0, 0};
         return c.pselect(pair[0] + 1, &read, nullptr, nullptr, &none, nullptr);
       }},
      {"epoll_wait, not an instance", [&](const ReadinessCalls& c) { return c.epoll_wait(pair[0], out, 4, 0); }},
      {"epoll_wait, no room", [&](const ReadinessCalls& c) { return c.epoll_wait(ep, out, 0, 0); }},
      {"epoll_wait, a closed descriptor", [&](const ReadinessCalls& c) { return c.epoll_wait(closed, out, 4, 0); }},
      {"epoll_pwait, nothing ready", [&](const ReadinessCalls& c) { return c.epoll_pwait(ep, out, 4, 0, nullptr); }},
      {"epoll_pwait2, nothing ready",
       [&](const ReadinessCalls& c) {
         const timespec none{0, 0};
         return c.epoll_pwait2(ep, out, 4, &none, nullptr);
       }},
      {"epoll_ctl, added twice", [&](const ReadinessCalls& c) { return c.epoll_ctl(ep, EPOLL_CTL_ADD, pair[1], &event); }},
      {"epoll_ctl, removing what is not there",
       [&](const ReadinessCalls& c) { return c.epoll_ctl(ep, EPOLL_CTL_DEL, pair[0], nullptr); }},
      {"epoll_ctl, a closed descriptor", [&](const ReadinessCalls& c) { return c.epoll_ctl(ep, EPOLL_CTL_ADD, closed, &event); }},
      {"epoll_ctl, the instance itself", [&](const ReadinessCalls& c) { return c.epoll_ctl(ep, EPOLL_CTL_ADD, ep, &event); }},
      {"writev, a negative count", [&](const ReadinessCalls& c) { return static_cast<int>(c.writev(pair[0], &one, negative)); }},
      {"readv, too many buffers",
       [&](const ReadinessCalls& c) { return static_cast<int>(c.readv(pair[0], &one, IOV_MAX + 1)); }},
      {"sendmsg, a closed descriptor",
       [&](const ReadinessCalls& c) {
         msghdr m{};
         m.msg_iov = &one;
         m.msg_iovlen = 1;
         return static_cast<int>(c.sendmsg(closed, &m, 0));
       }},
      {"recvmsg, nothing there",
       [&](const ReadinessCalls& c) {
         msghdr m{};
         m.msg_iov = &one;
         m.msg_iovlen = 1;
         return static_cast<int>(c.recvmsg(pair[0], &m, 0));
       }},
      {"recvmmsg, nothing there",
       [&](const ReadinessCalls& c) {
         mmsghdr m{};
         m.msg_hdr.msg_iov = &one;
         m.msg_hdr.msg_iovlen = 1;
         return c.recvmmsg(pair[0], &m, 1, 0, nullptr);
       }},
      {"sendfile, from a closed descriptor",
       [&](const ReadinessCalls& c) { return static_cast<int>(c.sendfile(pair[0], closed, nullptr, 1)); }},
  };
  expect_same_answers(cases, real, hooked);
  close(ep);
  close(pair[0]);
  close(pair[1]);
}

// Memory that ends where a page the program cannot read begins: `end` is the first byte
// of that page, so `end - n` holds n good bytes.
class UnreadablePage {
 public:
  UnreadablePage() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = 2 * page;
    void* two = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<char*>(two);
    end = base_ + page;
    mprotect(end, page, PROT_NONE);
  }
  ~UnreadablePage() { munmap(base_, size_); }
  UnreadablePage(const UnreadablePage&) = delete;
  UnreadablePage& operator=(const UnreadablePage&) = delete;

  template <typename T>
  T* last(size_t count = 1) const {
    return reinterpret_cast<T*>(end - count * sizeof(T));
  }
  template <typename T>
  T* bad() const {
    return reinterpret_cast<T*>(end);
  }
  char* end = nullptr;

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
};

// Pointers the kernel checks, pointing where nothing can be read: every readiness call
// answers as the kernel does (EFAULT, or what it makes of a set it reads only in part),
// never with a fault of the library's. `fd` is a descriptor the program may have made
// wait (its epoll registrations are what the library rewrites). The C library itself
// reads the timeouts of ppoll, select and pselect (and faults on a bad one): only
// epoll_pwait2's goes to the kernel untouched, and only on 64-bit.
inline void expect_kernel_answers_to_bad_pointers(int fd) {
  const ReadinessCalls hooked = through_the_program();
  const ReadinessCalls real = from_the_c_library();
  const UnreadablePage page;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_EQ(write(pair[0], "x", 1), 1);  // pair[1] is readable
  const int ep = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event), 0);  // a registration to modify
  const int ready_ep = epoll_create1(0);
  event.data.fd = pair[1];
  ASSERT_EQ(epoll_ctl(ready_ep, EPOLL_CTL_ADD, pair[1], &event), 0);

  // A good entry just before the unreadable page, for arrays that run onto it.
  *page.last<pollfd>() = pollfd{pair[1], POLLIN, 0};
  auto* set_at_end = page.last<fd_mask>();
  *set_at_end = 0;
  fd_set good_set;
  const auto fill = [&] {
    FD_ZERO(&good_set);
    FD_SET(pair[1], &good_set);
    return &good_set;
  };
  const int nfds = pair[1] + 1;
  const timespec none{0, 0};

  struct Case {
    const char* what;
    std::function<int(const ReadinessCalls&)> call;
  };
  const Case cases[] = {
      {"poll, an unreadable array", [&](const ReadinessCalls& c) { return c.poll(page.bad<pollfd>(), 1, 0); }},
      {"poll, an array that runs onto an unreadable page",
       [&](const ReadinessCalls& c) { return c.poll(page.last<pollfd>(), 2, 0); }},
      {"ppoll, an unreadable array",
       [&](const ReadinessCalls& c) { return c.ppoll(page.bad<pollfd>(), 1, &none, nullptr); }},
      {"select, an unreadable read set",
       [&](const ReadinessCalls& c) {
         timeval zero{0, 0};
         return c.select(nfds, page.bad<fd_set>(), nullptr, nullptr, &zero);
       }},
      {"select, an unreadable write set",
       [&](const ReadinessCalls& c) {
         timeval zero{0, 0};
         return c.select(nfds, fill(), page.bad<fd_set>(), nullptr, &zero);
       }},
      {"select, an unreadable exception set",
       [&](const ReadinessCalls& c) {
         timeval zero{0, 0};
         return c.select(nfds, fill(), nullptr, page.bad<fd_set>(), &zero);
       }},
      // The kernel reads no more bits than its descriptor table has: whether it answers
      // EFAULT depends on that size, and the hooked call must agree either way.
      {"select, a set that ends where the memory does",
       [&](const ReadinessCalls& c) {
         timeval zero{0, 0};
         *set_at_end = 0;
         return c.select(FD_SETSIZE, reinterpret_cast<fd_set*>(set_at_end), nullptr, nullptr, &zero);
       }},
      {"pselect, an unreadable set",
       [&](const ReadinessCalls& c) { return c.pselect(nfds, page.bad<fd_set>(), nullptr, nullptr, &none, nullptr); }},
      {"epoll_ctl, adding with an unreadable event",
       [&](const ReadinessCalls& c) { return c.epoll_ctl(ready_ep, EPOLL_CTL_ADD, fd, page.bad<epoll_event>()); }},
      {"epoll_ctl, modifying with an unreadable event",
       [&](const ReadinessCalls& c) { return c.epoll_ctl(ep, EPOLL_CTL_MOD, fd, page.bad<epoll_event>()); }},
      {"epoll_wait, an unreadable array with an event ready",
       [&](const ReadinessCalls& c) { return c.epoll_wait(ready_ep, page.bad<epoll_event>(), 4, 0); }},
      {"epoll_pwait2, an unreadable timeout",
       [&](const ReadinessCalls& c) {
         // i386's C library converts the timeout to 64-bit time itself.
         if (sizeof(long) == 4) return 0;
         epoll_event out[4];
         return c.epoll_pwait2(ep, out, 4, page.bad<timespec>(), nullptr);
       }},
  };
  expect_same_answers(cases, real, hooked);
  close(ready_ep);
  close(ep);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace quarvelix::testing_support
