/* A stand-in for the C library's resolver, loaded ahead of it into the resolver hook's
 * test so that the hook's "real" lookup is answered from memory, never from the network;
 * only "localhost" goes on to the C library (which answers it from /etc/hosts). It
 * remembers how it was called. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#define QX_FAKE_EXPORT __attribute__((visibility("default")))

QX_FAKE_EXPORT int qx_fake_resolver_calls = 0;
QX_FAKE_EXPORT char qx_fake_resolver_last_node[64];

/* One allocation per entry, address included, as the C library makes them, so that the
 * C library's freeaddrinfo releases the list. */
struct fake_entry {
  struct addrinfo ai;
  struct sockaddr_storage addr;
};

static struct addrinfo* add(struct addrinfo* next, const char* text, int with_address,
                            int with_length) {
  struct fake_entry* e = calloc(1, sizeof *e);
  if (e == NULL) abort();
  e->ai.ai_socktype = SOCK_STREAM;
  e->ai.ai_next = next;
  if (strchr(text, ':') != NULL) {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)&e->addr;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(443);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    e->ai.ai_family = AF_INET6;
    e->ai.ai_addrlen = with_length ? sizeof *in6 : 0;
  } else {
    struct sockaddr_in* in = (struct sockaddr_in*)&e->addr;
    in->sin_family = AF_INET;
    in->sin_port = htons(443);
    inet_pton(AF_INET, text, &in->sin_addr);
    e->ai.ai_family = AF_INET;
    e->ai.ai_addrlen = with_length ? sizeof *in : 0;
  }
  e->ai.ai_addr = with_address ? (struct sockaddr*)&e->addr : NULL;
  return &e->ai;
}

static int c_library_getaddrinfo(const char* node, const char* service,
                                  const struct addrinfo* hints, struct addrinfo** res) {
  int (*next)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  void* found = dlsym(RTLD_NEXT, "getaddrinfo");
  if (found == NULL) abort();
  memcpy(&next, &found, sizeof next); /* ISO C has no object-to-function pointer cast */
  return next(node, service, hints, res);
}

/* "missing.test" does not exist, "system.test" fails with EMFILE; every other name,
 * and a lookup without one, resolves to 127.0.0.7, an entry without an address, 127.0.0.11
 * with an address length of 0, and ::1, in that order. */
QX_FAKE_EXPORT int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                               struct addrinfo** res) {
  (void)service;
  (void)hints;
  ++qx_fake_resolver_calls;
  strncpy(qx_fake_resolver_last_node, node != NULL ? node : "(null)",
          sizeof qx_fake_resolver_last_node - 1);
  if (node != NULL && strcmp(node, "localhost") == 0) {
    return c_library_getaddrinfo(node, service, hints, res);
  }
  if (node != NULL && strcmp(node, "missing.test") == 0) return EAI_NONAME;
  if (node != NULL && strcmp(node, "system.test") == 0) {
    errno = EMFILE;
    return EAI_SYSTEM;
  }
  struct addrinfo* list = add(NULL, "::1", 1, 1);
  list = add(list, "127.0.0.11", 1, 0);
  list = add(list, "127.0.0.12", 0, 1);
  *res = add(list, "127.0.0.7", 1, 1);
  return 0;
}
