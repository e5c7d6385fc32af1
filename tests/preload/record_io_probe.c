/* Stands in for open, read, write and close in the record/replay test program, which
 * exports them: the library's own file I/O for its log lands here before it reaches the
 * library's hooks or the C library. While armed, each call first makes an intercepted
 * lookup of its own. The log is written and read inside a decision, with the decision
 * lock held: unless the re-entrancy guard sends the nested lookup straight to the real
 * resolver, it waits for that lock for ever (and the run's alarm ends it) or, under a
 * configuration that fails half the lookups it decides on, fails. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include "record_io_probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define QX_PROBE_EXPORT __attribute__((visibility("default")))

int qx_probe_armed = 0;
int qx_probe_calls[QX_PROBE_KINDS];
int qx_probe_failures = 0;

static __thread int in_probe = 0;

static void probe(int kind) {
  if (!__atomic_load_n(&qx_probe_armed, __ATOMIC_ACQUIRE) || in_probe) return;
  in_probe = 1;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET;
  struct addrinfo* res = NULL;
  if (getaddrinfo("127.0.0.1", NULL, &hints, &res) == 0) {
    freeaddrinfo(res);
  } else {
    __atomic_add_fetch(&qx_probe_failures, 1, __ATOMIC_RELAXED);
  }
  __atomic_add_fetch(&qx_probe_calls[kind], 1, __ATOMIC_RELAXED);
  in_probe = 0;
}

/* The next definition after this program (the library's hook where it has one), copied
 * into the function pointer `fn`: ISO C has no cast from an object pointer to a function
 * pointer. */
static void next_symbol(const char* name, void* fn, size_t size) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL || size != sizeof found) abort();
  memcpy(fn, &found, size);
}

static int open_next(const char* name, const char* path, int flags, va_list args) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, int);
  probe(QX_PROBE_OPEN);
  int (*next)(const char*, int, ...);
  next_symbol(name, &next, sizeof next);
  return next(path, flags, mode);
}

QX_PROBE_EXPORT int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_next("open", path, flags, args);
  va_end(args);
  return fd;
}

QX_PROBE_EXPORT int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_next("open64", path, flags, args);
  va_end(args);
  return fd;
}

QX_PROBE_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  probe(QX_PROBE_READ);
  ssize_t (*next)(int, void*, size_t);
  next_symbol("read", &next, sizeof next);
  return next(fd, buf, count);
}

QX_PROBE_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  probe(QX_PROBE_WRITE);
  ssize_t (*next)(int, const void*, size_t);
  next_symbol("write", &next, sizeof next);
  return next(fd, buf, count);
}

QX_PROBE_EXPORT int close(int fd) {
  probe(QX_PROBE_CLOSE);
  int (*next)(int);
  next_symbol("close", &next, sizeof next);
  return next(fd);
}
