/* A statically linked client for the notify backend's tests: it reaches the kernel without
 * any C library the preload could stand in front of. Each mode prints what it saw, one
 * "key value" line at a time, times in milliseconds. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* A failure as the Go program prints it: the errno it carries. */
static void failure(const char *what, double since) {
  printf("%s errno=%d ms=%.1f\n", what, errno, now_ms() - since);
}

static int connected(int port, double *took) {
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  double start = now_ms();
  int rc = connect(fd, (struct sockaddr *)&address, sizeof address);
  *took = now_ms() - start;
  if (rc != 0) {
    failure("connect", start);
    exit(1);
  }
  return fd;
}

/* exchange PORT COUNT: COUNT request-answer rounds of 64 bytes with an echo server. */
static int exchange(int port, int count) {
  double took;
  int fd = connected(port, &took);
  printf("connect ms=%.1f\n", took);
  char out[64], in[64];
  memset(out, 'x', sizeof out);
  for (int i = 0; i < count; ++i) {
    double start = now_ms();
    if (send(fd, out, sizeof out, 0) != (ssize_t)sizeof out) {
      failure("send", start);
      return 1;
    }
    size_t got = 0;
    while (got < sizeof in) {
      ssize_t n = recv(fd, in + got, sizeof in - got, 0);
      if (n <= 0) {
        if (n == 0) printf("recv end of stream\n");
        if (n < 0) failure("recv", start);
        return 1;
      }
      got += (size_t)n;
    }
    printf("exchange ms=%.1f\n", now_ms() - start);
  }
  printf("answer %.64s\n", in);
  close(fd);
  return 0;
}

/* download PORT: reads until the end of the stream. */
static int download(int port) {
  double took;
  int fd = connected(port, &took);
  static char buffer[65536];
  long total = 0;
  double start = now_ms();
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      printf("bytes %ld\n", total);
      failure("read", start);
      return 1;
    }
    if (n == 0) break;
    total += n;
  }
  printf("bytes %ld\nms=%.1f\n", total, now_ms() - start);
  return 0;
}

/* upload PORT BYTES: writes BYTES in 16 KiB writes. */
static int upload(int port, long bytes) {
  double took;
  int fd = connected(port, &took);
  static char buffer[16384];
  memset(buffer, 'u', sizeof buffer);
  long sent = 0;
  double start = now_ms();
  while (sent < bytes) {
    size_t want = (size_t)(bytes - sent < (long)sizeof buffer ? bytes - sent : (long)sizeof buffer);
    ssize_t n = write(fd, buffer, want);
    if (n < 0) {
      printf("bytes %ld\n", sent);
      failure("write", start);
      return 1;
    }
    sent += n;
  }
  printf("bytes %ld\nms=%.1f\n", sent, now_ms() - start);
  return 0;
}

static void on_alarm(int signal) { (void)signal; }

/* interrupted PORT RESTART: a connect during which SIGALRM comes every 20 ms, from a
 * handler installed with or without SA_RESTART. */
static int interrupted(int port, int restart) {
  struct sigaction action = {0};
  action.sa_handler = on_alarm;
  action.sa_flags = restart ? SA_RESTART : 0;
  sigaction(SIGALRM, &action, NULL);
  struct itimerval every = {{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &every, NULL);
  double took;
  int fd = connected(port, &took);
  printf("connect ms=%.1f\n", took);
  return fd < 0;
}

/* file PATH: writes and reads back a file of 64 KiB in 4 KiB calls. */
static int file(const char *path) {
  FILE *f = fopen(path, "w+");
  if (f == NULL) return 1;
  int fd = fileno(f);
  char block[4096];
  memset(block, 'f', sizeof block);
  double start = now_ms();
  for (int i = 0; i < 16; ++i) {
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block) return 1;
  }
  lseek(fd, 0, SEEK_SET);
  long total = 0;
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) total += n;
  printf("file bytes=%ld ms=%.1f\n", total, now_ms() - start);
  fclose(f);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "exchange") == 0) return exchange(atoi(argv[2]), atoi(argv[3]));
  if (argc == 3 && strcmp(argv[1], "download") == 0) return download(atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "upload") == 0) return upload(atoi(argv[2]), atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "interrupted") == 0) return interrupted(atoi(argv[2]), atoi(argv[3]));
  if (argc == 3 && strcmp(argv[1], "file") == 0) return file(argv[2]);
  fprintf(stderr, "usage: static_client exchange|download|upload|interrupted PORT ... | file PATH\n");
  return 2;
}
