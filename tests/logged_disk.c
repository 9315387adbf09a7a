/* A disk for the crash tests: serves the bytes of an image as the one file "disk" of a FUSE
 * mount, and appends every write that reaches it to a log, in the order they came, before it
 * answers the write. A loop device over that file, or fusefat on it, makes it a disk whose every
 * write is known: the image as the disk held it at any moment is the first image with a prefix of
 * the log's records laid over it. The image is read and written in place, so that a large one
 * that is mostly holes (a filesystem's empty space) stays so, and costs no memory.
 *
 *   logged_disk IMAGE LOG MOUNTPOINT
 *
 * Each record of LOG is the write's offset (8 bytes) and length (4 bytes), in the machine's byte
 * order, followed by the bytes written. The file keeps its size; a write past its end fails. It
 * runs in the foreground until MOUNTPOINT is unmounted; IMAGE then holds the disk's last state. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static const char kDiskPath[] = "/disk";

static int image = -1;
static size_t disk_size;
static int log_file = -1;

static int GetAttributes(const char *path, struct stat *status, struct fuse_file_info *file) {
  (void)file;
  memset(status, 0, sizeof *status);
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kDiskPath) != 0) return -ENOENT;
  status->st_mode = S_IFREG | 0600;
  status->st_nlink = 1;
  status->st_size = (off_t)disk_size;
  return 0;
}

static int ReadFolder(const char *path, void *entries, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(entries, ".", NULL, 0, 0);
  fill(entries, "..", NULL, 0, 0);
  fill(entries, kDiskPath + 1, NULL, 0, 0);
  return 0;
}

static int Open(const char *path, struct fuse_file_info *file) {
  if (strcmp(path, kDiskPath) != 0) return -ENOENT;
  /* No page cache in between: every read and write of the disk's user comes here as it is made. */
  file->direct_io = 1;
  return 0;
}

static int Read(const char *path, char *buffer, size_t size, off_t offset,
                struct fuse_file_info *file) {
  (void)path;
  (void)file;
  if ((size_t)offset >= disk_size) return 0;
  if (size > disk_size - (size_t)offset) size = disk_size - (size_t)offset;
  for (size_t done = 0; done < size;) {
    const ssize_t got = pread(image, buffer + done, size - done, offset + (off_t)done);
    if (got <= 0) return -EIO;
    done += (size_t)got;
  }
  return (int)size;
}

static int Write(const char *path, const char *buffer, size_t size, off_t offset,
                 struct fuse_file_info *file) {
  (void)path;
  (void)file;
  if (offset < 0 || (size_t)offset > disk_size || size > disk_size - (size_t)offset) return -ENOSPC;
  uint64_t at = (uint64_t)offset;
  uint32_t length = (uint32_t)size;
  struct iovec record[] = {{&at, sizeof at}, {&length, sizeof length}, {(void *)buffer, size}};
  const ssize_t whole = (ssize_t)(sizeof at + sizeof length + size);
  if (writev(log_file, record, 3) != whole) return -EIO;
  for (size_t done = 0; done < size;) {
    const ssize_t put = pwrite(image, buffer + done, size - done, offset + (off_t)done);
    if (put <= 0) return -EIO;
    done += (size_t)put;
  }
  return (int)size;
}

/* Every write is on this disk once it has been answered: there is nothing more to flush. */
static int Flush(const char *path, struct fuse_file_info *file) {
  (void)path;
  (void)file;
  return 0;
}

static int Sync(const char *path, int data_only, struct fuse_file_info *file) {
  (void)path;
  (void)data_only;
  (void)file;
  return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttributes,
    .open = Open,
    .read = Read,
    .write = Write,
    .flush = Flush,
    .fsync = Sync,
    .readdir = ReadFolder,
};

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: logged_disk IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  image = open(argv[1], O_RDWR | O_CLOEXEC);
  const off_t size = image >= 0 ? lseek(image, 0, SEEK_END) : -1;
  if (size < 0) {
    perror(argv[1]);
    return 1;
  }
  disk_size = (size_t)size;
  log_file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log_file < 0) {
    perror(argv[2]);
    return 1;
  }
  /* Foreground and single-threaded, so that the log's order is the order the writes came in. */
  char *fuse_argv[] = {argv[0], "-f", "-s", argv[3], NULL};
  return fuse_main(4, fuse_argv, &kOperations, NULL);
}
