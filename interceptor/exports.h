// The C symbols this library exports in place of the C library's and the TLS
// library's functions.
#pragma once

#include <netdb.h>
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
}
