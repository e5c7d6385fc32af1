/* A stand-in for the host's TLS library, for tests: the four functions the library
 * relies on, objects from a fixed pool, and knobs that steer each object's answers. */
#ifndef QUARVELIX_TESTS_FAKE_TLS_H_
#define QUARVELIX_TESTS_FAKE_TLS_H_

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_st;

/* The TLS library's own functions. SSL_set_fd answers 1 unless told to fail;
 * SSL_get_fd answers the descriptor set (-1 before) unless told to hide it; SSL_ctrl
 * answers 1000 + cmd, or 0 for a null object. */
int SSL_set_fd(struct ssl_st* ssl, int fd);
int SSL_get_fd(const struct ssl_st* ssl);
long SSL_ctrl(struct ssl_st* ssl, int cmd, long larg, void* parg);
void SSL_free(struct ssl_st* ssl);

/* A fresh object: the lowest free slot of the pool, so an object freed last comes back
 * at the same address. Null when all 16 are in use. */
struct ssl_st* fake_tls_new(void);
void fake_tls_fail_set_fd(struct ssl_st* ssl, int fail);
void fake_tls_hide_fd(struct ssl_st* ssl, int hide);

/* What reached the library: calls of each function, and the last SSL_ctrl request. */
struct fake_tls_calls {
  int set_fd;
  int ctrl;
  int free;
  const struct ssl_st* last_ssl;
  int last_cmd;
  long last_larg;
  const void* last_parg;
};
struct fake_tls_calls fake_tls_seen(void);

#ifdef __cplusplus
}
#endif

#endif
