// What the kernel answers readiness calls (and the vector and message calls) that name
// no waiting descriptor, or that it refuses outright: with the library preloaded, and
// with waits on other descriptors, every answer and errno must be the same.
#pragma once

#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace quarvelix::testing_support {

inline void expect_kernel_answers() {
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
    std::function<int()> call;
    int result;
    int error;  // 0: errno stays as it was
  };
  const Case cases[] = {
      {"poll, nothing ready",
       [&] {
         pollfd p{pair[0], POLLIN, 0};
         return poll(&p, 1, 0);
       },
       0, 0},
      {"poll, a closed descriptor",
       [&] {
         pollfd p{closed, POLLIN, 0};
         const int n = poll(&p, 1, 0);
         return n == 1 && p.revents == POLLNVAL ? 1 : -2;
       },
       1, 0},
      {"poll, more entries than descriptors",
       [&] {
         pollfd p{pair[0], POLLIN, 0};
         return poll(&p, static_cast<nfds_t>(limit.rlim_cur) + 1, 0);
       },
       -1, EINVAL},
      {"ppoll, a timeout out of range",
       [&] {
         pollfd p{pair[0], POLLIN, 0};
         const timespec bad{0, 2'000'000'000};
         return ppoll(&p, 1, &bad, nullptr);
       },
       -1, EINVAL},
      {"select, a closed descriptor",
       [&] {
         fd_set read;
         FD_ZERO(&read);
         FD_SET(closed, &read);
         timeval none{0, 0};
         return select(closed + 1, &read, nullptr, nullptr, &none);
       },
       -1, EBADF},
      {"select, a negative count",
       [&] { return select(-1, nullptr, nullptr, nullptr, nullptr); }, -1, EINVAL},
      {"pselect, nothing ready",
       [&] {
         fd_set read;
         FD_ZERO(&read);
         FD_SET(pair[0], &read);
         const timespec none{0, 0};
         return pselect(pair[0] + 1, &read, nullptr, nullptr, &none, nullptr);
       },
       0, 0},
      {"epoll_wait, not an instance", [&] { return epoll_wait(pair[0], out, 4, 0); }, -1, EINVAL},
      {"epoll_wait, no room", [&] { return epoll_wait(ep, out, 0, 0); }, -1, EINVAL},
      {"epoll_wait, a closed descriptor", [&] { return epoll_wait(closed, out, 4, 0); }, -1, EBADF},
      {"epoll_pwait, nothing ready", [&] { return epoll_pwait(ep, out, 4, 0, nullptr); }, 0, 0},
      {"epoll_pwait2, nothing ready",
       [&] {
         const timespec none{0, 0};
         return epoll_pwait2(ep, out, 4, &none, nullptr);
       },
       0, 0},
      {"epoll_ctl, added twice", [&] { return epoll_ctl(ep, EPOLL_CTL_ADD, pair[1], &event); }, -1, EEXIST},
      {"epoll_ctl, removing what is not there",
       [&] { return epoll_ctl(ep, EPOLL_CTL_DEL, pair[0], nullptr); }, -1, ENOENT},
      {"epoll_ctl, a closed descriptor", [&] { return epoll_ctl(ep, EPOLL_CTL_ADD, closed, &event); }, -1, EBADF},
      {"epoll_ctl, the instance itself", [&] { return epoll_ctl(ep, EPOLL_CTL_ADD, ep, &event); }, -1, EINVAL},
      {"writev, a negative count", [&] { return static_cast<int>(writev(pair[0], &one, negative)); }, -1, EINVAL},
      {"readv, too many buffers",
       [&] { return static_cast<int>(readv(pair[0], &one, IOV_MAX + 1)); }, -1, EINVAL},
      {"sendmsg, a closed descriptor",
       [&] {
         msghdr m{};
         m.msg_iov = &one;
         m.msg_iovlen = 1;
         return static_cast<int>(sendmsg(closed, &m, 0));
       },
       -1, EBADF},
      {"recvmsg, nothing there",
       [&] {
         msghdr m{};
         m.msg_iov = &one;
         m.msg_iovlen = 1;
         return static_cast<int>(recvmsg(pair[0], &m, 0));
       },
       -1, EAGAIN},
      {"recvmmsg, nothing there",
       [&] {
         mmsghdr m{};
         m.msg_hdr.msg_iov = &one;
         m.msg_hdr.msg_iovlen = 1;
         return recvmmsg(pair[0], &m, 1, 0, nullptr);
       },
       -1, EAGAIN},
      {"sendfile, from a closed descriptor",
       [&] { return static_cast<int>(sendfile(pair[0], closed, nullptr, 1)); }, -1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 4321;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(errno, c.error == 0 ? 4321 : c.error);
  }
  close(ep);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace quarvelix::testing_support
