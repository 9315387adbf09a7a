#include "platform/data_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/data_file_host.h"
#include "platform/linux/identity.h"
#include "platform/linux/linux_error.h"

namespace platform {
namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

using linux_host::Error;
using linux_host::IdentityOf;
using linux_host::LastError;

FileState StateFromStatus(const struct stat& status) {
  return {IdentityOf(status),
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::int64_t>(status.st_ctim.tv_sec),
          static_cast<std::int64_t>(status.st_mtim.tv_nsec),
          static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

// A file mounted over the data file's name (a bind mount of a single file) is on another mount
// than its directory, and no rename can replace it (EBUSY): refused before the copy. A kernel that
// gives no mount ID leaves that to the rename.
Status AcceptNotMountedOver(const FileHandle& file) {
  struct statx held {
  }, directory{};
  if (::statx(file.native(), "", AT_EMPTY_PATH, STATX_MNT_ID, &held) != 0 ||
      ::statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &directory) != 0) {
    return LastError();
  }
  if (!(held.stx_mask & STATX_MNT_ID) || !(directory.stx_mask & STATX_MNT_ID)) return {};
  if (held.stx_mnt_id != directory.stx_mnt_id) {
    return std::unexpected(MakeError(Condition::kMountPoint));
  }
  return {};
}

// Anything but a regular file is refused before it is opened: opening a device can act on it, and
// opening a FIFO can wait for ever.
Status AcceptKind(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return Error(EISDIR);
  if (S_ISLNK(mode)) return std::unexpected(MakeError(Condition::kSymbolicLink));
  if (S_ISFIFO(mode)) return std::unexpected(MakeError(Condition::kFifo));
  if (S_ISSOCK(mode)) return std::unexpected(MakeError(Condition::kSocket));
  return std::unexpected(MakeError(Condition::kDevice));
}

// The lock of programs that use flock. Converters keep each other out by the directory's lock
// (platform/temp_file.h), so whoever holds this one is another program.
Status LockAgainstFlockUsers(const FileHandle& file) {
  while (::flock(file.native(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(MakeError(Condition::kLockedByOther));
    // A filesystem without such locks (as the directory's lock tolerates): no one holds one.
    if (linux_host::IsWithoutLocks(errno)) return {};
    if (errno != EINTR) return LastError();
  }
  return {};
}

// The whole-file lock that programs using fcntl or lockf record locks respect, as they respect
// each other's: a read lock, which is what a descriptor open for reading can take, and which keeps
// out every program that locks in order to write. It belongs to the open file, not to the process,
// so that no close of another descriptor of the file can drop it.
Status LockAgainstOtherPrograms(const FileHandle& file) {
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however far it grows
  while (::fcntl(file.native(), F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      return std::unexpected(MakeError(Condition::kLockedByOther));
    }
    if (linux_host::IsWithoutLocks(errno)) return {};
    if (errno != EINTR) return LastError();
  }
  return {};
}

// The data file's lease (see Open). The kernel tells of its break by SIGIO; the handler gives the
// lease up at once, so that the other program need not wait for it, and notes the break, which
// makes the data file count as changed. Anyone may send SIGIO too (kill -s IO): while a lease is
// being broken, F_GETLEASE gives the type that it is being broken to, and so only a lease that no
// longer reads as our read lease counts as broken. The descriptor and the flag are sig_atomic_t,
// what a handler may read and write on every processor (an atomic int is not lock-free on all of
// them); the program has one thread, and SIGIO is held back while its handler runs, so the handler
// is never interrupted by code that changes them.
volatile std::sig_atomic_t leased_file = -1;
volatile std::sig_atomic_t lease_broken = 0;

extern "C" void OnLeaseBreak(int) {
  const int saved = errno;
  const int file = leased_file;
  if (file >= 0 && ::fcntl(file, F_GETLEASE) != F_RDLCK) {
    leased_file = -1;
    lease_broken = 1;
    ::fcntl(file, F_SETLEASE, F_UNLCK);
  }
  errno = saved;
}

// True when the lease is held; false when the filesystem, or the file's ownership, allows none here
// (a network filesystem, say, or a file of another user), and the checks of the file's state must
// do alone.
Result<bool> TakeLease(const FileHandle& file) {
  struct sigaction action {};
  action.sa_handler = OnLeaseBreak;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGIO, &action, nullptr);  // fails only for an invalid signal or handler
  leased_file = file.native();
  if (::fcntl(file.native(), F_SETLEASE, F_RDLCK) == 0) return true;
  leased_file = -1;
  if (errno == EAGAIN) return std::unexpected(MakeError(Condition::kOpenForWriting));
  if (errno == EACCES || linux_host::IsWithoutLocks(errno)) return false;
  return LastError();
}

// A file that no permission bit lets anyone write is left alone, even by the super-user, who may
// write any file: its owner made it read-only. Whoever may make it writable again (its owner, the
// super-user) is told that it is read-only; anyone else, that they may not write it.
Status AcceptWritable(const struct stat& status) {
  if ((status.st_mode & kAnyWriteBit) != 0) return {};
  const uid_t user = ::geteuid();
  if (user == 0 || user == status.st_uid) return std::unexpected(MakeError(Condition::kReadOnly));
  return Error(EACCES);
}

// A file that may only be appended to, or not changed at all (chattr +a, +i), cannot be replaced;
// an open for writing would have said so, and so does this.
Status AcceptFlags(const FileHandle& file) {
  int flags = 0;
  // A filesystem without inode flags has neither of these to refuse.
  if (::ioctl(file.native(), FS_IOC_GETFLAGS, &flags) != 0) return {};
  if (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) return Error(EPERM);
  return {};
}

}  // namespace

namespace host {

Status AcceptEntry(const char* name) {
  struct stat entry;
  if (::lstat(name, &entry) != 0) return LastError();
  if (auto accepted = AcceptKind(entry.st_mode); !accepted) return accepted;
  if (auto writable = AcceptWritable(entry); !writable) return writable;
  // The right to write it, without opening it for writing: an open for writing would break the
  // lease (KeepOthersOut), ours and another converter's alike. Its owner, whose own write bit is
  // off, is told that it is read-only, since a chmod mends it.
  if (::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
    if (errno == EACCES && ::geteuid() == entry.st_uid && (entry.st_mode & S_IWUSR) == 0) {
      return std::unexpected(MakeError(Condition::kReadOnly));
    }
    return LastError();
  }
  return {};
}

StepResult<FileHandle> OpenForConversion(const char* name) {
  // Should the entry turn into a link or a FIFO after the look, O_NOFOLLOW refuses the one and
  // O_NONBLOCK keeps the other from waiting; on the regular file it must be, O_NONBLOCK makes an
  // open that would break another program's lease fail rather than wait.
  const int descriptor = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ELOOP) return Fail(Step::kOpen, MakeError(Condition::kSymbolicLink));
    if (errno == EWOULDBLOCK) return Fail(Step::kLock, MakeError(Condition::kLeasedByOther));
    return Fail(Step::kOpen, std::error_code(errno, std::generic_category()));
  }
  FileHandle file(descriptor);
  if (auto accepted = AcceptFlags(file); !accepted) return Fail(Step::kOpen, accepted.error());
  if (auto accepted = AcceptNotMountedOver(file); !accepted) {
    return Fail(Step::kOpen, accepted.error());
  }
  return file;
}

Result<bool> KeepOthersOut(const FileHandle& file) {
  if (auto locked = LockAgainstFlockUsers(file); !locked) return std::unexpected(locked.error());
  if (auto locked = LockAgainstOtherPrograms(file); !locked) {
    return std::unexpected(locked.error());
  }
  // A read lease: refused while any other process has the file open for writing or mapped
  // writable, and broken when one opens it for writing or truncates it, so that no writer, locking
  // or not, can change it unseen while it is converted.
  return TakeLease(file);
}

Result<OpenedFile> AcceptOpened(const FileHandle& file) {
  struct stat held;
  if (::fstat(file.native(), &held) != 0) return LastError();
  if (auto accepted = AcceptKind(held.st_mode); !accepted) return std::unexpected(accepted.error());
  if (auto writable = AcceptWritable(held); !writable) return std::unexpected(writable.error());
  return OpenedFile{StateFromStatus(held), static_cast<std::uint64_t>(held.st_nlink)};
}

Result<FileState> StateOf(const FileHandle& file) {
  struct stat held;
  if (::fstat(file.native(), &held) != 0) return LastError();
  return StateFromStatus(held);
}

// A lease broken, or being broken (the notice held back by a signal guard), means a writer.
Result<bool> OtherProgramNoticed(const FileHandle& file, bool leased) {
  if (!leased) return false;
  if (lease_broken) return true;
  const int lease = ::fcntl(file.native(), F_GETLEASE);
  if (lease < 0) return LastError();
  return lease != F_RDLCK;
}

Result<FileIdentity> IdentityOf(const FileHandle& file) {
  struct stat status;
  if (::fstat(file.native(), &status) != 0) return linux_host::LastError();
  return linux_host::IdentityOf(status);
}

Result<std::optional<Entry>> LookUp(const char* name) {
  struct stat status;
  if (::lstat(name, &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return linux_host::LastError();
  }
  return Entry{linux_host::IdentityOf(status), S_ISDIR(status.st_mode), S_ISREG(status.st_mode),
               static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace host

Status DataFile::Close() {
  // Its close gives up the lease; the handler must not touch the descriptor after that.
  if (leased_) leased_file = -1;
  return reader_.file().Close();
}

}  // namespace platform
