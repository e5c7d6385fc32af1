/* The program run in a directory tree that holds only the C library, its loader and this:
 * it listens on a loopback port of its own, connects to it and prints "connected" or
 * "refused" (or the error), so a refusal the preloaded library injects shows. C, so that
 * it needs the C library alone. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  struct sockaddr_in addr;
  socklen_t length = sizeof addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&addr, &length) != 0) {
    printf("listener: %s\n", strerror(errno));
    return 1;
  }
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, (struct sockaddr*)&addr, sizeof addr) == 0) {
    printf("connected\n");
  } else if (errno == ECONNREFUSED) {
    printf("refused\n");
  } else {
    printf("connect: %s\n", strerror(errno));
  }
  close(client);
  close(listener);
  return 0;
}
