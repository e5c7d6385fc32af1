/* quarvelix-install SOURCE TARGET: the init container's copy step. Copies the command and
 * the library from the image's SOURCE tree into TARGET (a volume the application container
 * mounts), as bin/quarvelix and lib/libquarvelix.so (and lib/libquarvelix-control.so when
 * the image has it), so that quarvelix run there finds the library beside itself. Linked
 * statically: the image holds no C library and no shell. Each file is written under a
 * temporary name and renamed, so a reader never sees half of one. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The command and the library must be there; the control library is copied when it is. */
static const struct {
  const char* path;
  int optional;
} kFiles[] = {{"bin/quarvelix", 0}, {"lib/libquarvelix.so", 0}, {"lib/libquarvelix-control.so", 1}};

static int fail(const char* what, const char* path) {
  fprintf(stderr, "quarvelix-install: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

static int copy(const char* from, const char* to) {
  char temporary[4096];
  if (snprintf(temporary, sizeof temporary, "%s.partial", to) >= (int)sizeof temporary) {
    errno = ENAMETOOLONG;
    return fail("cannot write", to);
  }
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot read", from);
  const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    close(in);
    return fail("cannot write", temporary);
  }
  char buffer[65536];
  ssize_t got;
  int status = 0;
  while ((got = read(in, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      status = fail("cannot read", from);
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, (size_t)(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        status = fail("cannot write", temporary);
        break;
      }
      done += put;
    }
    if (status != 0) break;
  }
  close(in);
  /* The mode asked for at open() is masked by the umask. */
  if (status == 0 && (fchmod(out, 0755) != 0 || fsync(out) != 0)) {
    status = fail("cannot write", temporary);
  }
  if (close(out) != 0 && status == 0) status = fail("cannot write", temporary);
  if (status == 0 && rename(temporary, to) != 0) status = fail("cannot rename", temporary);
  if (status != 0) unlink(temporary);
  return status;
}

static int make_directory(const char* path) {
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
  return fail("cannot make", path);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: quarvelix-install SOURCE TARGET (copies bin/quarvelix and "
                    "lib/libquarvelix.so from SOURCE into TARGET)\n");
    return 2;
  }
  char path[4096], target[4096];
  for (size_t i = 0; i < 2; ++i) {
    snprintf(path, sizeof path, "%s/%s", argv[2], i == 0 ? "bin" : "lib");
    if (make_directory(path) != 0) return 1;
  }
  for (size_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
    if (snprintf(path, sizeof path, "%s/%s", argv[1], kFiles[i].path) >= (int)sizeof path ||
        snprintf(target, sizeof target, "%s/%s", argv[2], kFiles[i].path) >= (int)sizeof target) {
      fprintf(stderr, "quarvelix-install: a path is too long\n");
      return 1;
    }
    if (kFiles[i].optional && access(path, F_OK) != 0) continue;
    if (copy(path, target) != 0) return 1;
    printf("quarvelix-install: %s\n", target);
  }
  return 0;
}
