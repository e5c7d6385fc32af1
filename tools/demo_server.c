/* A tiny HTTP server for `make demo`: listens on 127.0.0.1 on a port of the kernel's
 * choice, prints the port, answers every request with a short page, and stops by itself
 * after the number of seconds given (default 20), so it never outlives the demo. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 20;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof addr;
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &length) != 0) {
    perror("demo_server");
    return 1;
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  const char page[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: "
      "close\r\n\r\n"
      "hello\n";
  const time_t until = time(NULL) + seconds;
  while (time(NULL) < until) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) continue;
    char request[2048];
    size_t got = 0;
    /* Read up to the end of the request's head, then answer. */
    while (got < sizeof request - 1) {
      const ssize_t n = recv(client, request + got, sizeof request - 1 - got, 0);
      if (n <= 0) break;
      got += (size_t)n;
      request[got] = '\0';
      if (strstr(request, "\r\n\r\n") != NULL) break;
    }
    if (send(client, page, sizeof page - 1, MSG_NOSIGNAL) < 0) perror("demo_server");
    close(client);
  }
  return 0;
}
