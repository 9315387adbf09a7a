/* Preloaded into the program by the memory tests: makes one allocation fail.
 *
 *   QUODCONV_MALLOC_FAIL_AT=N  the Nth call of malloc or realloc (from 1) fails
 *   QUODCONV_MALLOC_COUNT=path at the end, "B T" is written to `path`: B calls of malloc came
 * before the program first listed a directory (its first file operation), T in all
 *
 * Only the calls from the program's main on are counted: those before it are the runtime's own set
 * up (the C++ runtime's reserve for exceptions, which does without when it cannot have it).
 *
 * Not for a program built with the sanitizers, whose own allocator this would pass by. */
#define _GNU_SOURCE
/* The calls this library stands in for are the C library's own names (fstat, lseek, ...), which
 * 64-bit offsets and times would rename to their 64-bit variants. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void *__libc_malloc(size_t size);
void *__libc_realloc(void *old, size_t size);

static long mallocs;
static long mallocs_before_files = -1;
static int in_main;

/* The program's main is reached through the C library's start, which takes it in a way of each
 * processor's own; this one hands it on in place of the program's and then runs it. */
#if defined(__powerpc__)
/* Power: main comes in a structure, and takes the auxiliary vector as a fourth argument. */
typedef int (*Main)(int, char **, char **, void *);
struct StartupInfo {
  void *sda_base;
  Main main;
  Main init;
  void (*fini)(void);
};
static Main program_main;

static int CountedMain(int argc, char **argv, char **environment, void *auxiliary) {
  in_main = 1;
  return program_main(argc, argv, environment, auxiliary);
}

int __libc_start_main(int argc, char **argv, char **environment, void *auxiliary,
                      void (*rtld_fini)(void), struct StartupInfo *startup, char **stack_on_entry) {
  int (*real)(int, char **, char **, void *, void (*)(void), struct StartupInfo *, char **) =
      dlsym(RTLD_NEXT, "__libc_start_main");
  static struct StartupInfo counted;
  counted = *startup;
  program_main = startup->main;
  counted.main = CountedMain;
  return real(argc, argv, environment, auxiliary, rtld_fini, &counted, stack_on_entry);
}
#else
typedef int (*Main)(int, char **, char **);
static Main program_main;

static int CountedMain(int argc, char **argv, char **environment) {
  in_main = 1;
  return program_main(argc, argv, environment);
}

int __libc_start_main(Main main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
  int (*real)(Main, int, char **, void (*)(void), void (*)(void), void (*)(void), void *) =
      dlsym(RTLD_NEXT, "__libc_start_main");
  program_main = main;
  return real(CountedMain, argc, argv, init, fini, rtld_fini, stack_end);
}
#endif

/* Whether this allocation is the one that fails. */
static int Fails(void) {
  static long fail_at = -1;
  if (!in_main) return 0;
  if (fail_at < 0) {
    const char *setting = getenv("QUODCONV_MALLOC_FAIL_AT");
    fail_at = setting != NULL ? atol(setting) : 0;
  }
  if (++mallocs != fail_at) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t size) { return Fails() ? NULL : __libc_malloc(size); }

/* A failed realloc leaves the old block as it was. */
void *realloc(void *old, size_t size) { return Fails() ? NULL : __libc_realloc(old, size); }

DIR *opendir(const char *path) {
  if (mallocs_before_files < 0) mallocs_before_files = mallocs;
  DIR *(*real)(const char *) = dlsym(RTLD_NEXT, "opendir");
  return real(path);
}

__attribute__((destructor)) static void WriteCount(void) {
  const char *path = getenv("QUODCONV_MALLOC_COUNT");
  if (path == NULL) return;
  const long counted = mallocs; /* before fopen's own */
  FILE *file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%ld %ld\n", mallocs_before_files, counted);
  fclose(file);
}
