/* A small C host program for the demo: a loopback echo over TCP and a name lookup,
 * reporting whether the library is loaded. With an empty policy every call behaves
 * exactly as without the library. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Resolved only when the library is preloaded. */
extern bool quarvelix_interceptor_is_active(void) __attribute__((weak));

int main(void) {
  bool loaded = quarvelix_interceptor_is_active != NULL && quarvelix_interceptor_is_active();
  printf("quarvelix loaded: %s\n", loaded ? "yes" : "no");

  int server = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  if (bind(server, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(server, 1) != 0 ||
      getsockname(server, (struct sockaddr*)&addr, &len) != 0) {
    perror("listen");
    return 1;
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  double start = now_ms();
  if (connect(client, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  printf("connect to 127.0.0.1:%d took %.1f ms\n", ntohs(addr.sin_port), now_ms() - start);
  int peer = accept(server, NULL, NULL);
  char buf[32] = {0};
  send(client, "hello", 5, 0);
  ssize_t got = recv(peer, buf, sizeof buf - 1, 0);
  printf("echo: sent \"hello\", received %zd bytes \"%s\"\n", got, buf);

  struct addrinfo hints = {.ai_socktype = SOCK_STREAM};
  struct addrinfo* res = NULL;
  start = now_ms();
  int rc = getaddrinfo("localhost", "80", &hints, &res);
  printf("getaddrinfo(\"localhost\") = %d (%s) in %.1f ms\n", rc, rc == 0 ? "ok" : gai_strerror(rc),
         now_ms() - start);
  if (res != NULL) freeaddrinfo(res);
  close(peer);
  close(client);
  close(server);
  return 0;
}
