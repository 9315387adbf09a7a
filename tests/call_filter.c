/* Runs a program under a seccomp filter that answers some system calls with an error, as container
 * runtimes and sandboxes set them (an old one answers statx with EPERM; one may answer the calls
 * it does not know with ENOSYS):
 *
 *   call_filter CALLS=ERROR [CALLS=ERROR...] -- PROGRAM [ARGUMENT...]
 *   call_filter CALLS=ERROR [CALLS=ERROR...] --        whether the filter can be had here
 *
 * CALLS is a system call's name (statx, ioctl, renameat2, fgetxattr, ...), or "xattr" for every
 * call of the extended attributes, several joined by commas; ERROR is the name of an errno value
 * (ENOSYS, EPERM, EACCES), so that the same words mean the same on every processor. Every other
 * call goes through. The filter is set with no new privileges, and then PROGRAM runs, looked for
 * in PATH when it names no folder. Exit status 125 where the filter cannot be had here: this
 * processor's calls are not known here, the kernel refuses it, or the C library's own fstat fails
 * under it; 127 on any other failure. Kept free of the sanitizers,
 * like the fault library. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The architecture that the filter's calls are numbered for: this program's own. */
#if defined(__x86_64__) && !defined(__ILP32__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define FILTER_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define FILTER_ARCH AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FILTER_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define FILTER_ARCH AUDIT_ARCH_S390X
#elif defined(__riscv) && __riscv_xlen == 64
#define FILTER_ARCH AUDIT_ARCH_RISCV64
#endif

/* Where this processor's calls are not known, nothing but the refusal below is built. */
#ifdef FILTER_ARCH
struct Named {
  const char *name;
  long number;
};

#define CALL(name) \
  { #name, __NR_##name }
static const struct Named kCalls[] = {
#ifdef __NR_statx
    CALL(statx),
#endif
#ifdef __NR_renameat2
    CALL(renameat2),
#endif
    CALL(ioctl),       CALL(getxattr),     CALL(lgetxattr),    CALL(fgetxattr), CALL(listxattr),
    CALL(llistxattr),  CALL(flistxattr),   CALL(setxattr),     CALL(lsetxattr), CALL(fsetxattr),
    CALL(removexattr), CALL(lremovexattr), CALL(fremovexattr),
};
static const char *const kExtendedAttributeCalls[] = {
    "getxattr",     "lgetxattr",    "fgetxattr", "listxattr", "llistxattr",
    "flistxattr",   "setxattr",     "lsetxattr", "fsetxattr", "removexattr",
    "lremovexattr", "fremovexattr", NULL};

static const struct Named kErrors[] = {
    {"ENOSYS", ENOSYS},         {"EPERM", EPERM}, {"EACCES", EACCES},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EIO", EIO},     {"EINVAL", EINVAL},
};

#define LENGTH(array) (sizeof(array) / sizeof((array)[0]))
/* Two instructions a refused call, and a few around them: more than any filter here needs. */
enum { kMostInstructions = 256 };

static struct sock_filter program[kMostInstructions];
static unsigned short instructions;

static void Add(struct sock_filter instruction) {
  if (instructions == kMostInstructions) {
    fprintf(stderr, "call_filter: too many calls\n");
    exit(127);
  }
  program[instructions++] = instruction;
}

static long Lookup(const struct Named *table, size_t count, const char *name) {
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(table[i].name, name) == 0) return table[i].number;
  }
  return -1;
}

/* The call `name` answers with `error`. */
static void Refuse(const char *name, long error) {
  const long number = Lookup(kCalls, LENGTH(kCalls), name);
  if (number < 0) {
    fprintf(stderr, "call_filter: no call %s known here\n", name);
    exit(127);
  }
  Add((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)number, 0, 1));
  Add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K,
                                   SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA)));
}
#endif

int main(int argc, char **argv) {
  int first = 1;
  while (first < argc && strcmp(argv[first], "--") != 0) ++first;
  if (first >= argc) {
    fprintf(stderr, "usage: call_filter CALLS=ERROR [CALLS=ERROR...] -- PROGRAM [ARGUMENT...]\n");
    return 127;
  }
#ifndef FILTER_ARCH
  fprintf(stderr, "call_filter: this processor's system calls are not known here\n");
  return 125;
#else
  /* Another architecture's calls, which this one's numbers would not name, are refused whole. */
  Add((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  Add((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0));
  Add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  Add((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  for (int at = 1; at < first; ++at) {
    char *rule = argv[at];
    char *equals = strchr(rule, '=');
    const long error = equals != NULL ? Lookup(kErrors, LENGTH(kErrors), equals + 1) : -1;
    if (error < 0) {
      fprintf(stderr, "call_filter: %s is not CALLS=ERROR with an error known here\n", rule);
      return 127;
    }
    *equals = '\0';
    for (char *name = strtok(rule, ","); name != NULL; name = strtok(NULL, ",")) {
      if (strcmp(name, "xattr") == 0) {
        for (const char *const *call = kExtendedAttributeCalls; *call != NULL; ++call) {
          Refuse(*call, error);
        }
      } else {
        Refuse(name, error);
      }
    }
  }
  Add((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const struct sock_fprog filter = {instructions, program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    perror("call_filter: the kernel refuses the filter");
    return 125;
  }
  /* Where the C library itself looks at a file through a refused call (a 32-bit one with 64-bit
   * times makes fstat of statx), no program of this processor can work under the filter at all. */
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0 && errno != EBADF) {
    perror("call_filter: under this filter, the C library's own fstat fails");
    return 125;
  }
  if (first + 1 == argc) return 0; /* no program: whether the filter can be had here */
  execvp(argv[first + 1], argv + first + 1);
  perror("call_filter: execvp");
  return 127;
#endif
}
