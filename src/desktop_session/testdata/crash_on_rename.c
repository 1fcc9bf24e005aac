/* Preloaded into a store writer: kills the process at the moment it would move a temporary
   file over index.v2, as a crash between the write and the rename would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if (strcmp(newpath, "index.v2") == 0) raise(SIGKILL);
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(olddirfd, oldpath, newdirfd, newpath);
}
