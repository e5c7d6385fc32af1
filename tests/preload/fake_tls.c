/* The stand-in TLS library: plain data, no locking (the tests call it from one thread). */
#include "fake_tls.h"

#include <stddef.h>
#include <string.h>

/* Hands out TLS objects from a static pool and adds up set, control and free calls in one record
   shared by all objects. Nothing resets that record, so a test must compare snapshots. */
struct ssl_st {
  int in_use;
  int fd;
  int fail_set_fd;
  int hide_fd;
};

enum { kPoolSize = 16 };
static struct ssl_st pool[kPoolSize];
static struct fake_tls_calls calls;

struct ssl_st* fake_tls_new(void) {
  for (size_t i = 0; i < kPoolSize; ++i) {
    if (pool[i].in_use) continue;
    /* Clears the knobs a previous holder of the slot left set. */
    memset(&pool[i], 0, sizeof pool[i]);
    pool[i].in_use = 1;
    /* Zero is a valid descriptor, so "none set" needs -1. */
    pool[i].fd = -1;
    return &pool[i];
  }
  return NULL;
}

void fake_tls_fail_set_fd(struct ssl_st* ssl, int fail) { ssl->fail_set_fd = fail; }
void fake_tls_hide_fd(struct ssl_st* ssl, int hide) { ssl->hide_fd = hide; }
struct fake_tls_calls fake_tls_seen(void) {
  return calls;
}

int SSL_set_fd(struct ssl_st* ssl, int fd) {
  /* Counted before the checks, so refused calls show up too; a refusal keeps the earlier
     descriptor. */
  ++calls.set_fd;
  if (ssl == NULL || ssl->fail_set_fd || fd < 0) return 0;
  ssl->fd = fd;
  return 1;
}

int SSL_get_fd(const struct ssl_st* ssl) { return ssl == NULL || ssl->hide_fd ? -1 : ssl->fd; }

long SSL_ctrl(struct ssl_st* ssl, int cmd, long larg, void* parg) {
  ++calls.ctrl;
  calls.last_ssl = ssl;
  calls.last_cmd = cmd;
  calls.last_larg = larg;
  calls.last_parg = parg;
  return ssl == NULL ? 0 : 1000 + cmd;
}

void SSL_free(struct ssl_st* ssl) {
  ++calls.free;
  /* The other fields stay until the slot is handed out again. */
  if (ssl != NULL) ssl->in_use = 0;
}
