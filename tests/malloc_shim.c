/* Preloaded into the program by the memory tests: makes one allocation fail.
 *
 *   QUODCONV_MALLOC_FAIL_AT=N  the Nth call of malloc (from 1) fails
 *   QUODCONV_MALLOC_COUNT=path at the end, "B T" is written to `path`: B calls of malloc came
 * before the program first listed a directory (its first file operation), T in all
 *
 * Not for a program built with the sanitizers, whose own allocator this would pass by. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void *__libc_malloc(size_t size);

static long mallocs;
static long mallocs_before_files = -1;

void *malloc(size_t size) {
  static long fail_at = -1;
  if (fail_at < 0) {
    const char *setting = getenv("QUODCONV_MALLOC_FAIL_AT");
    fail_at = setting != NULL ? atol(setting) : 0;
  }
  if (++mallocs == fail_at) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

DIR *opendir(const char *path) {
  if (mallocs_before_files < 0) mallocs_before_files = mallocs;
  DIR *(*real)(const char *) = dlsym(RTLD_NEXT, "opendir");
  return real(path);
}

__attribute__((destructor)) static void WriteCount(void) {
  const char *path = getenv("QUODCONV_MALLOC_COUNT");
  if (path == NULL) return;
  FILE *file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%ld %ld\n", mallocs_before_files, mallocs);
  fclose(file);
}
