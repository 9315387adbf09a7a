/* Preloaded into the program by the safety tests: counts the program's file operations, makes one
 * of them misbehave, and can stop the program at one of them.
 *
 *   QUODCONV_FAULT_LOG=path   each counted operation is appended to `path` as a line with its name;
 *                             an open that makes a file is "create", one of a directory "open
 *                             directory", and an fsync names what it flushes ("fsync file", "fsync
 *                             directory"); the fcntl and ioctl requests that the program makes
 *                             on files are named too ("fcntl lock", "fcntl set lease", "fcntl get
 *                             lease", "ioctl get flags", "ioctl set flags", "ioctl get project",
 *                             "ioctl set project" for the extended flags); the one made to
 *                             misbehave has "fault " in front
 *   QUODCONV_FAULT_AT=N       the Nth counted operation (from 1) misbehaves; 0 or unset: none
 *   QUODCONV_FAULT_AT=N,M     each of several, alike
 *   QUODCONV_FAULT_KIND=fail  it fails with an error number that suits it (the default)
 *   QUODCONV_FAULT_KIND=short a read or write does part of its work and returns the shorter count
 *   QUODCONV_FAULT_KIND=noop  a call that only changes something (fchmod, fchown, fsync,
 *                             fsetxattr, "ioctl set flags") reports success and does nothing, as a
 *                             filesystem that ignores a request does; not for calls that return
 *                             data
 *   QUODCONV_FAULT_ERRNO=NAME a failing operation fails with the error of that name instead
 *                             (ENOLCK): each processor has its own numbers
 *   QUODCONV_STOP_AT=N        the program stops itself (SIGSTOP) at the Nth counted operation, so
 *                             that the test can act while it waits, and goes on at SIGCONT:
 *   QUODCONV_STOP_WHEN=before before the operation (the default),
 *   QUODCONV_STOP_WHEN=after  or once the operation has returned
 *   QUODCONV_STOP_AT=N,Ma,Kb  at each of several operations, an "a" after one stopping once it has
 *                             returned, a "b" before it
 *
 *   QUODCONV_WRITE_SIZES=path each counted write is appended to `path` as a line "OFFSET SIZE":
 *                             where in its file it starts, and how many bytes it asks to write
 *   QUODCONV_CAP_READS=N      every read of a counted handle asks for N bytes at most
 *   QUODCONV_CAP_WRITES=N     every write of a counted handle, and of standard output, asks to
 *                             write N bytes at most, as a pipe or a slow device may take them
 *   QUODCONV_WRITES_TAKE_NOTHING=file|console
 *                             every write of a counted handle (file), or of standard output
 *                             (console), reports success and takes no byte
 *   QUODCONV_STOP_AT_ERROR_WRITE=N
 *                             the program stops itself before its Nth write to standard error
 *                             (from 1; these are counted apart from the operations)
 *
 * Failing allocations are tests/malloc_shim.c's.
 *
 * Counted: operations on a name, those on a handle other than the three standard streams (but the
 * reads of the kernel's files in /proc, whose number changes with the machine's mounts; statx
 * either way, the look at a file's mount), and each readdir ("readdir"), so that a listing can fail
 * part way. renameat2 is logged as "rename". */
#define _GNU_SOURCE
/* The calls this library stands in for are the C library's own names (fstat, lseek, ...), which
 * 64-bit offsets and times would rename to their 64-bit variants. A program built with them, as
 * this one is, calls those variants (lseek64, fstat64; on a 32-bit host __fstat64_time64 and the
 * like), and each is stood in for under its own name below. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

static long operations;
static int log_handle = -1;
static long stop_after; /* the operation in progress that stops once it has returned, or 0 */

static void *Next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* Appends `line` to the file that the setting names, opened on first use as `*handle`; nothing
 * when the setting is not given. */
static void AppendLine(int *handle, const char *setting, const char *line, int length) {
  if (*handle < 0) {
    const char *path = getenv(setting);
    if (path == NULL) return;
    int (*real_open)(const char *, int, ...) = Next("open");
    *handle = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (*handle >= 0 && *handle <= 2) {
      /* A closed standard stream's number is the program's, to hold with /dev/null. */
      int (*real_fcntl)(int, int, ...) = Next("fcntl");
      int (*real_close)(int) = Next("close");
      const int moved = real_fcntl(*handle, F_DUPFD_CLOEXEC, 3);
      real_close(*handle);
      *handle = moved;
    }
    if (*handle < 0) return;
  }
  ssize_t (*real_write)(int, const void *, size_t) = Next("write");
  if (real_write(*handle, line, (size_t)length) < 0) abort();
}

static void Log(const char *prefix, const char *name) {
  char line[64];
  const int length = snprintf(line, sizeof line, "%s%s\n", prefix, name);
  AppendLine(&log_handle, "QUODCONV_FAULT_LOG", line, length);
}

static long Setting(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? atol(value) : 0;
}

enum { kStopBefore = 1, kStopAfter = 2 };

/* How the program is to stop at operation `operation`: kStopBefore, kStopAfter, both or neither. */
static int StopsAt(long operation) {
  const char *list = getenv("QUODCONV_STOP_AT");
  const char *when = getenv("QUODCONV_STOP_WHEN");
  const int otherwise = when != NULL && strcmp(when, "after") == 0 ? kStopAfter : kStopBefore;
  int stops = 0;
  while (list != NULL && *list != '\0') {
    char *end;
    const long position = strtol(list, &end, 10);
    int kind = otherwise;
    if (*end == 'a' || *end == 'b') kind = *end++ == 'a' ? kStopAfter : kStopBefore;
    if (position == operation) stops |= kind;
    list = *end == ',' ? end + 1 : NULL;
  }
  return stops;
}

/* Counts one operation, and stops before it if so asked; true when it is the one to misbehave. */
static int Misbehaves(const char *name) {
  ++operations;
  int chosen = 0;
  for (const char *list = getenv("QUODCONV_FAULT_AT"); list != NULL && *list != '\0';) {
    char *end;
    if (strtol(list, &end, 10) == operations) chosen = 1;
    list = *end == ',' ? end + 1 : NULL;
  }
  Log(chosen ? "fault " : "", name);
  const int stops = StopsAt(operations);
  if (stops & kStopAfter) stop_after = operations;
  if (stops & kStopBefore) raise(SIGSTOP);
  return chosen;
}

/* Ends an operation that Misbehaves counted, with its result: the stop after it, if it is the one.
 */
static long long Done(long long result) {
  if (stop_after != 0 && stop_after == operations) {
    stop_after = 0;
    int saved = errno;
    raise(SIGSTOP);
    errno = saved;
  }
  return result;
}

static int ShortKind(void) {
  const char *kind = getenv("QUODCONV_FAULT_KIND");
  return kind != NULL && strcmp(kind, "short") == 0;
}

static int Counted(int handle) { return handle > 2 && handle != log_handle; }

/* `size`, held to the cap that `setting` gives, if any. */
static size_t Capped(const char *setting, size_t size) {
  const long cap = Setting(setting);
  return cap > 0 && size > (size_t)cap ? (size_t)cap : size;
}

/* Whether every write of this kind of handle takes nothing (QUODCONV_WRITES_TAKE_NOTHING). */
static int TakesNothing(int handle) {
  const char *which = getenv("QUODCONV_WRITES_TAKE_NOTHING");
  if (which == NULL) return 0;
  return handle == STDOUT_FILENO ? strcmp(which, "console") == 0
                                 : Counted(handle) && strcmp(which, "file") == 0;
}

/* The error number of a failing operation: its own, unless the test chose another by its name. A
 * name that is not known here ends the program, so that a test cannot pass with another error. */
static int FaultErrno(int own) {
  static const struct {
    const char *name;
    int number;
  } known[] = {{"EPERM", EPERM},   {"EIO", EIO},       {"ENOMEM", ENOMEM},
               {"EACCES", EACCES}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},
               {"ENOLCK", ENOLCK}, {"EDQUOT", EDQUOT}, {"EOPNOTSUPP", EOPNOTSUPP}};
  const char *chosen = getenv("QUODCONV_FAULT_ERRNO");
  if (chosen == NULL || *chosen == '\0') return own;
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
    if (strcmp(chosen, known[i].name) == 0) return known[i].number;
  }
  static const char unknown[] = "fault library: QUODCONV_FAULT_ERRNO names no error it knows\n";
  ssize_t (*real_write)(int, const void *, size_t) = Next("write");
  real_write(2, unknown, sizeof unknown - 1);
  _exit(125);
}

static int NoEffectKind(void) {
  const char *kind = getenv("QUODCONV_FAULT_KIND");
  return kind != NULL && strcmp(kind, "noop") == 0;
}

#define FAIL_WITH(number)       \
  do {                          \
    errno = FaultErrno(number); \
    return Done(-1);            \
  } while (0)

/* A misbehaving call that succeeds without effect, or fails. */
#define NO_EFFECT_OR_FAIL_WITH(number)  \
  do {                                  \
    if (NoEffectKind()) return Done(0); \
    FAIL_WITH(number);                  \
  } while (0)

/* The handles that the program opened as directories, by number, so that an fsync can be named
 * by what it flushes without a look of the library's own at the handle. */
static unsigned char directory_handles[4096];

static void NoteHandle(int handle, int directory) {
  if (handle >= 0 && handle < (int)sizeof directory_handles) {
    directory_handles[handle] = (unsigned char)directory;
  }
}

static int IsDirectoryHandle(int handle) {
  return handle >= 0 && handle < (int)sizeof directory_handles && directory_handles[handle];
}

static int OpenWith(const char *symbol, const char *path, int flags, va_list rest) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  const char *name = (flags & O_CREAT)       ? "create"
                     : (flags & O_DIRECTORY) ? "open directory"
                                             : "open";
  if (Misbehaves(name) && !ShortKind()) FAIL_WITH((flags & O_CREAT) ? ENOSPC : EACCES);
  int (*real)(const char *, int, ...) = Next(symbol);
  const int handle = real(path, flags, mode);
  NoteHandle(handle, (flags & O_DIRECTORY) != 0);
  return Done(handle);
}

int open(const char *path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int handle = OpenWith("open", path, flags, rest);
  va_end(rest);
  return handle;
}

int open64(const char *path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int handle = OpenWith("open64", path, flags, rest);
  va_end(rest);
  return handle;
}

/* Whether `handle` is open on a file of the kernel's own (/proc/self/mountinfo, say), whose length
 * and so whose number of reads change with what the rest of the machine does: those reads are not
 * counted, so that the positions of a run's operations stay the same from one run to the next. */
static int IsKernelsFile(int handle) {
  char link[64], target[16];
  snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
  const ssize_t length = readlink(link, target, sizeof target);
  return length >= 6 && memcmp(target, "/proc/", 6) == 0;
}

ssize_t read(int handle, void *buffer, size_t size) {
  ssize_t (*real)(int, void *, size_t) = Next("read");
  if (!Counted(handle) || IsKernelsFile(handle)) return real(handle, buffer, size);
  size = Capped("QUODCONV_CAP_READS", size);
  if (Misbehaves("read")) {
    if (!ShortKind()) FAIL_WITH(EIO);
    if (size > 1) size /= 2;
  }
  return Done(real(handle, buffer, size));
}

static ssize_t PreadWith(const char *symbol, int handle, void *buffer, size_t size, off_t offset) {
  ssize_t (*real)(int, void *, size_t, off_t) = Next(symbol);
  if (!Counted(handle)) return real(handle, buffer, size, offset);
  size = Capped("QUODCONV_CAP_READS", size);
  if (Misbehaves("pread")) {
    if (!ShortKind()) FAIL_WITH(EIO);
    if (size > 1) size /= 2;
  }
  return Done(real(handle, buffer, size, offset));
}

ssize_t pread(int handle, void *buffer, size_t size, off_t offset) {
  return PreadWith("pread", handle, buffer, size, offset);
}

ssize_t pread64(int handle, void *buffer, size_t size, off64_t offset) {
  ssize_t (*real)(int, void *, size_t, off64_t) = Next("pread64");
  if (!Counted(handle)) return real(handle, buffer, size, offset);
  size = Capped("QUODCONV_CAP_READS", size);
  if (Misbehaves("pread")) {
    if (!ShortKind()) FAIL_WITH(EIO);
    if (size > 1) size /= 2;
  }
  return Done(real(handle, buffer, size, offset));
}

static void LogWriteSize(int handle, size_t size) {
  static int sizes = -1;
  if (getenv("QUODCONV_WRITE_SIZES") == NULL) return; /* and so no call of its own */
  off64_t (*real_lseek)(int, off64_t, int) = Next("lseek64");
  char line[64];
  const int length =
      snprintf(line, sizeof line, "%lld %zu\n", (long long)real_lseek(handle, 0, SEEK_CUR), size);
  AppendLine(&sizes, "QUODCONV_WRITE_SIZES", line, length);
}

/* The writes to standard error, counted apart from the operations: the Nth stops the program
 * before it is made, where QUODCONV_STOP_AT_ERROR_WRITE=N asks. */
static void CountErrorWrite(void) {
  static long error_writes;
  if (Setting("QUODCONV_STOP_AT_ERROR_WRITE") == ++error_writes) raise(SIGSTOP);
}

ssize_t write(int handle, const void *buffer, size_t size) {
  ssize_t (*real)(int, const void *, size_t) = Next("write");
  if (handle == STDERR_FILENO) CountErrorWrite();
  if (TakesNothing(handle)) {
    if (handle == STDOUT_FILENO) return 0;
    Misbehaves("write"); /* counted all the same */
    return Done(0);
  }
  if (handle == STDOUT_FILENO) return real(handle, buffer, Capped("QUODCONV_CAP_WRITES", size));
  if (!Counted(handle)) return real(handle, buffer, size);
  size = Capped("QUODCONV_CAP_WRITES", size);
  LogWriteSize(handle, size);
  if (Misbehaves("write")) {
    if (!ShortKind()) FAIL_WITH(ENOSPC);
    if (size > 1) size /= 2;
  }
  return Done(real(handle, buffer, size));
}

#define HANDLE_OPERATION(type, name, errno_value, params, args) \
  type name params {                                            \
    type(*real) params = Next(#name);                           \
    if (!Counted(handle)) return real args;                     \
    if (Misbehaves(#name) && !ShortKind()) {                    \
      if (NoEffectKind()) return (type)Done(0);                 \
      FAIL_WITH(errno_value);                                   \
    }                                                           \
    return (type)Done(real args);                               \
  }

HANDLE_OPERATION(off_t, lseek, EIO, (int handle, off_t offset, int whence),
                 (handle, offset, whence))
HANDLE_OPERATION(off64_t, lseek64, EIO, (int handle, off64_t offset, int whence),
                 (handle, offset, whence))
HANDLE_OPERATION(int, fstat, EIO, (int handle, struct stat *status), (handle, status))
HANDLE_OPERATION(int, fchmod, EIO, (int handle, mode_t mode), (handle, mode))
HANDLE_OPERATION(int, fchown, EIO, (int handle, uid_t owner, gid_t group), (handle, owner, group))
HANDLE_OPERATION(int, flock, EIO, (int handle, int operation), (handle, operation))
/* The calls through which the attribute libraries read and write access lists and attributes. */
HANDLE_OPERATION(ssize_t, fgetxattr, EIO, (int handle, const char *name, void *value, size_t size),
                 (handle, name, value, size))
HANDLE_OPERATION(ssize_t, flistxattr, EIO, (int handle, char *list, size_t size),
                 (handle, list, size))
HANDLE_OPERATION(int, fsetxattr, EIO,
                 (int handle, const char *name, const void *value, size_t size, int flags),
                 (handle, name, value, size, flags))
HANDLE_OPERATION(int, fremovexattr, EIO, (int handle, const char *name), (handle, name))
/* The looks at an open file's filesystem, and the reservation of room for a file. */
HANDLE_OPERATION(int, fstatfs, EIO, (int handle, struct statfs *status), (handle, status))
HANDLE_OPERATION(int, fstatvfs, EIO, (int handle, struct statvfs *status), (handle, status))
HANDLE_OPERATION(int, fallocate, ENOSPC, (int handle, int mode, off_t offset, off_t length),
                 (handle, mode, offset, length))

/* Named by what it flushes, so that a test can tell the new file's flush from the directory's. */
int fsync(int handle) {
  int (*real)(int) = Next("fsync");
  if (!Counted(handle)) return real(handle);
  const int directory = IsDirectoryHandle(handle);
  if (Misbehaves(directory ? "fsync directory" : "fsync file") && !ShortKind()) {
    NO_EFFECT_OR_FAIL_WITH(EIO);
  }
  return Done(real(handle));
}

static int FcntlWith(const char *symbol, int handle, int command, void *argument) {
  int (*real)(int, int, ...) = Next(symbol);
  /* The standard streams' checks at the start are not the file operations counted here. */
  if (!Counted(handle)) return real(handle, command, argument);
  const char *name = command == F_OFD_SETLK  ? "fcntl lock"
                     : command == F_SETLEASE ? "fcntl set lease"
                     : command == F_GETLEASE ? "fcntl get lease"
                                             : "fcntl";
  if (Misbehaves(name) && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(handle, command, argument));
}

/* Every fcntl command the program uses takes one argument that fits a pointer, or none. */
int fcntl(int handle, int command, ...) {
  va_list rest;
  va_start(rest, command);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return FcntlWith("fcntl", handle, command, argument);
}

int fcntl64(int handle, int command, ...) {
  va_list rest;
  va_start(rest, command);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return FcntlWith("fcntl64", handle, command, argument);
}

static int IoctlWith(const char *symbol, int handle, unsigned long request, void *argument) {
  int (*real)(int, unsigned long, ...) = Next(symbol);
  if (!Counted(handle)) return real(handle, request, argument);
  const char *name = request == FS_IOC_GETFLAGS     ? "ioctl get flags"
                     : request == FS_IOC_SETFLAGS   ? "ioctl set flags"
                     : request == FS_IOC_FSGETXATTR ? "ioctl get project"
                     : request == FS_IOC_FSSETXATTR ? "ioctl set project"
                                                    : "ioctl";
  if (Misbehaves(name) && !ShortKind()) NO_EFFECT_OR_FAIL_WITH(EIO);
  return Done(real(handle, request, argument));
}

/* Every ioctl request the program makes takes one pointer. */
int ioctl(int handle, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return IoctlWith("ioctl", handle, request, argument);
}

int close(int handle) {
  int (*real)(int) = Next("close");
  NoteHandle(handle, 0);
  if (!Counted(handle)) return real(handle);
  /* Like the host's close, a failing one still releases the handle. */
  if (Misbehaves("close") && !ShortKind()) {
    real(handle);
    FAIL_WITH(EIO);
  }
  return Done(real(handle));
}

#define NAME_OPERATION(name, errno_value, params, args)            \
  int name params {                                                \
    int(*real) params = Next(#name);                               \
    if (Misbehaves(#name) && !ShortKind()) FAIL_WITH(errno_value); \
    return Done(real args);                                        \
  }

NAME_OPERATION(stat, EIO, (const char *path, struct stat *status), (path, status))
NAME_OPERATION(lstat, EIO, (const char *path, struct stat *status), (path, status))
NAME_OPERATION(unlink, EIO, (const char *path), (path))
NAME_OPERATION(faccessat, EIO, (int folder, const char *path, int mode, int flags),
               (folder, path, mode, flags))
NAME_OPERATION(rename, EIO, (const char *from, const char *to), (from, to))
/* The rename that takes flags (an exchange of two names, say) is a rename too, and logged so. */
int renameat2(int from_folder, const char *from, int to_folder, const char *to, unsigned flags) {
  int (*real)(int, const char *, int, const char *, unsigned) = Next("renameat2");
  if (Misbehaves("rename") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(from_folder, from, to_folder, to, flags));
}
NAME_OPERATION(statx, EIO,
               (int folder, const char *path, int flags, unsigned mask, struct statx *status),
               (folder, path, flags, mask, status))

/* A program built with 64-bit offsets and times calls the stat family by these names; they are
 * counted and logged under the plain ones. */
int fstatfs64(int handle, struct statfs64 *status) {
  int (*real)(int, struct statfs64 *) = Next("fstatfs64");
  if (!Counted(handle)) return real(handle, status);
  if (Misbehaves("fstatfs") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(handle, status));
}

int fstatvfs64(int handle, struct statvfs64 *status) {
  int (*real)(int, struct statvfs64 *) = Next("fstatvfs64");
  if (!Counted(handle)) return real(handle, status);
  if (Misbehaves("fstatvfs") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(handle, status));
}

int fallocate64(int handle, int mode, off64_t offset, off64_t length) {
  int (*real)(int, int, off64_t, off64_t) = Next("fallocate64");
  if (!Counted(handle)) return real(handle, mode, offset, length);
  if (Misbehaves("fallocate") && !ShortKind()) {
    if (NoEffectKind()) return Done(0);
    FAIL_WITH(ENOSPC);
  }
  return Done(real(handle, mode, offset, length));
}

int fstat64(int handle, struct stat64 *status) {
  int (*real)(int, struct stat64 *) = Next("fstat64");
  if (!Counted(handle)) return real(handle, status);
  if (Misbehaves("fstat") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(handle, status));
}

int stat64(const char *path, struct stat64 *status) {
  int (*real)(const char *, struct stat64 *) = Next("stat64");
  if (Misbehaves("stat") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(path, status));
}

int lstat64(const char *path, struct stat64 *status) {
  int (*real)(const char *, struct stat64 *) = Next("lstat64");
  if (Misbehaves("lstat") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(path, status));
}

DIR *opendir(const char *path) {
  DIR *(*real)(const char *) = Next("opendir");
  if (Misbehaves("opendir") && !ShortKind()) {
    errno = FaultErrno(EIO);
    Done(-1);
    return NULL;
  }
  DIR *opened = real(path);
  Done(0);
  return opened;
}

/* A listing that fails part way: readdir ends with an error instead of the next entry. */
static struct dirent *ReaddirWith(const char *symbol, DIR *folder) {
  struct dirent *(*real)(DIR *) = Next(symbol);
  if (Misbehaves("readdir") && !ShortKind()) {
    errno = FaultErrno(EIO);
    Done(-1);
    return NULL;
  }
  struct dirent *entry = real(folder);
  const int saved = errno;
  Done(0);
  errno = saved;
  return entry;
}

struct dirent *readdir(DIR *folder) {
  return ReaddirWith("readdir", folder);
}

struct dirent64 *readdir64(DIR *folder) {
  return (struct dirent64 *)ReaddirWith("readdir64", folder);
}

/* A 32-bit program built with 64-bit times calls these in place of fstat64, stat64, lstat64,
 * fcntl64 and ioctl; their structures are the C library's own, and only passed on here. */
#if __WORDSIZE == 32
int __fstat64_time64(int handle, void *status) {
  int (*real)(int, void *) = Next("__fstat64_time64");
  if (!Counted(handle)) return real(handle, status);
  if (Misbehaves("fstat") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(handle, status));
}

int __stat64_time64(const char *path, void *status) {
  int (*real)(const char *, void *) = Next("__stat64_time64");
  if (Misbehaves("stat") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(path, status));
}

int __lstat64_time64(const char *path, void *status) {
  int (*real)(const char *, void *) = Next("__lstat64_time64");
  if (Misbehaves("lstat") && !ShortKind()) FAIL_WITH(EIO);
  return Done(real(path, status));
}

int __fcntl_time64(int handle, int command, ...) {
  va_list rest;
  va_start(rest, command);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return FcntlWith("__fcntl_time64", handle, command, argument);
}

int __ioctl_time64(int handle, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  return IoctlWith("__ioctl_time64", handle, request, argument);
}
#endif
