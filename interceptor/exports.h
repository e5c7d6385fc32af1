// The C symbols this library exports in place of the C library's and the TLS
// library's functions.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define QX_EXPORT __attribute__((visibility("default")))

struct ssl_st;

extern "C" {
// The TLS library's functions, declared here because its headers are not a build
// dependency.
QX_EXPORT long SSL_ctrl(ssl_st* ssl, int cmd, long larg, void* parg);
QX_EXPORT int SSL_set_fd(ssl_st* ssl, int fd);
QX_EXPORT void SSL_free(ssl_st* ssl);

// The C library's checked variants, which programs built with _FORTIFY_SOURCE call; its
// headers declare them only in fortified builds.
QX_EXPORT ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen);
QX_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags);
QX_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags,
                                 struct sockaddr* src, socklen_t* srclen);
QX_EXPORT int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen);
QX_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                          const sigset_t* sigmask, size_t fdslen);
}
