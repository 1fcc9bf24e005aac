/* Preloaded into a store writer: with QX_FSYNC_LOG set, appends the path of everything
   flushed with fsync to that file; with QX_FAIL_FCHMOD set, every fchmod fails as on a file
   system that keeps its own modes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
  const char* log = getenv("QX_FSYNC_LOG");
  if (log) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    FILE* out = fopen(log, "a");
    if (out && n > 0) fprintf(out, "%.*s\n", (int)n, path);
    if (out) fclose(out);
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fchmod(int fd, mode_t mode) {
  if (getenv("QX_FAIL_FCHMOD")) {
    errno = EPERM;
    return -1;
  }
  int (*real)(int, mode_t) = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
  return real(fd, mode);
}
