#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/data_file_host.h"
#include "platform/linux/identity.h"
#include "platform/linux/linux_error.h"
#include "platform/linux/user_name.h"

namespace platform {
namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

using linux_host::Error;
using linux_host::IdentityOf;
using linux_host::LastError;
using linux_host::LastReason;
using linux_host::Reason;

FileState StateFromStatus(const struct stat& status) {
  return {IdentityOf(status),
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::int64_t>(status.st_ctim.tv_sec),
          static_cast<std::int64_t>(status.st_mtim.tv_nsec),
          static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

// What the symbolic link `name` points to, as it is stored; empty where it cannot be read.
std::string LinkTarget(const char* name, const struct stat& link) {
  // The target's length as stat gave it, and one byte more to see that it did not grow meanwhile.
  std::vector<char> target(static_cast<std::size_t>(link.st_size) + 1);
  const ssize_t length = ::readlink(name, target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return {};
  return std::string(target.data(), static_cast<std::size_t>(length));
}

std::unexpected<Failure> LinkRefused(const char* name, const struct stat& link) {
  return Fail(Step::kOpen, MakeError(Condition::kSymbolicLink),
              facts::SymbolicLink{LinkTarget(name, link)});
}

// A file mounted over the data file's name (a bind mount of a single file) is on another mount
// than its directory, and no rename can replace it (EBUSY): refused before the copy. The look is
// only a kindness: a kernel that gives no mount ID, or a sandbox that refuses statx (older
// container filters answer EPERM), leaves it to the rename, which fails and changes nothing.
Status AcceptNotMountedOver(const FileHandle& file) {
  struct statx held {
  }, directory{};
  if (::statx(file.native(), "", AT_EMPTY_PATH, STATX_MNT_ID, &held) != 0 ||
      ::statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &directory) != 0) {
    return {};
  }
  if (!(held.stx_mask & STATX_MNT_ID) || !(directory.stx_mask & STATX_MNT_ID)) return {};
  if (held.stx_mnt_id != directory.stx_mnt_id) {
    return std::unexpected(MakeError(Condition::kMountPoint));
  }
  return {};
}

// Anything but a regular file is refused before it is opened: opening a device can act on it, and
// opening a FIFO can wait for ever. `name` is the entry's, for a link's target; null where what
// was opened is looked at, which is never a link.
StepResult<void> AcceptKind(const char* name, const struct stat& status) {
  const mode_t mode = status.st_mode;
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return Fail(Step::kOpen, Reason(EISDIR));
  if (S_ISLNK(mode)) return LinkRefused(name, status);
  if (S_ISFIFO(mode)) return Fail(Step::kOpen, MakeError(Condition::kFifo));
  if (S_ISSOCK(mode)) return Fail(Step::kOpen, MakeError(Condition::kSocket));
  return Fail(Step::kOpen, MakeError(Condition::kDevice));
}

// The lock of programs that use flock. Converters keep each other out by the directory's lock
// (platform/directory_lock.h), so whoever holds this one is another program.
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

// The data file's lease (see KeepOthersOut). The kernel tells of its break by SIGIO; the handler
// gives the lease up at once, so that the other program need not wait for it, and notes the
// break, which makes the data file count as changed. Anyone may send SIGIO too (kill -s IO): while
// a lease is being broken, F_GETLEASE gives the type that it is being broken to, and so only a
// lease that no longer reads as our read lease counts as broken. The descriptor and the flag are
// sig_atomic_t, what a handler may read and write on every processor (an atomic int is not
// lock-free on all of them); the program has one thread, and SIGIO is held back while its handler
// runs, so the handler is never interrupted by code that changes them. The descriptor is set only
// while a Lease owns it.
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

// A lease held, or none where the filesystem, or the file's ownership, allows none here (a
// network filesystem, say, or a file of another user), and the checks of the file's state must do
// alone.
Result<host::Lease> TakeLease(const FileHandle& file) {
  struct sigaction action {};
  action.sa_handler = OnLeaseBreak;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGIO, &action, nullptr);  // fails only for an invalid signal or handler
  leased_file = file.native();
  host::Lease lease(true);  // from here on, every return that gives no lease ends this one
  if (::fcntl(file.native(), F_SETLEASE, F_RDLCK) == 0) return lease;
  const int error = errno;
  lease.End();
  if (error == EAGAIN) return std::unexpected(MakeError(Condition::kOpenForWriting));
  if (error == EACCES || linux_host::IsWithoutLocks(error)) return host::Lease();
  return Error(error);
}

// A file that no permission bit lets anyone write is left alone, even by the super-user, who may
// write any file: its owner made it read-only. Whoever may make it writable again (its owner, the
// super-user) is told that it is read-only, with its mode; anyone else, that they may not write
// it, and whose it is.
StepResult<void> AcceptWritableMode(const struct stat& status) {
  if ((status.st_mode & kAnyWriteBit) != 0) return {};
  const uid_t user = ::geteuid();
  if (user == 0 || user == status.st_uid) {
    return Fail(Step::kOpen, MakeError(Condition::kReadOnly),
                facts::ReadOnlyMode{linux_host::ModeText(status.st_mode)});
  }
  return Fail(Step::kOpen, Reason(EACCES), facts::OthersFile{linux_host::UserName(status.st_uid)});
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

// A field of a line of /proc/self/mountinfo, whose blanks, tabs, newlines and backslashes the
// kernel writes as octal escapes ("\040").
std::string Unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    const std::string_view digits = field.substr(at + 1, 3);
    if (field[at] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
      text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// A line of the kernel's table of mounts (/proc/self/mountinfo): the mount's ID, its filesystem's
// device, the folder of that filesystem that it shows, and where it is mounted.
struct Mount {
  std::string id, device, root, point;
};

std::vector<Mount> Mounts() {
  std::ifstream table("/proc/self/mountinfo");
  std::vector<Mount> mounts;
  for (std::string line; std::getline(table, line);) {
    // mount ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    mounts.push_back({id, device, Unescaped(root), Unescaped(point)});
  }
  return mounts;
}

// Where the mount that the open `file` is on is mounted, whatever of its filesystem it shows;
// nothing where the kernel gives no mount ID.
std::optional<std::string> OwnMountPoint(const FileHandle& file) {
  struct statx held {};
  if (::statx(file.native(), "", AT_EMPTY_PATH, STATX_MNT_ID, &held) != 0 ||
      (held.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  const std::string own = std::to_string(held.stx_mnt_id);
  for (const Mount& mount : Mounts()) {
    if (mount.id == own) return mount.point;
  }
  return std::nullopt;
}

}  // namespace

namespace host {

void Lease::End() {
  // The handler must not touch the descriptor once the lease is no longer ours: it may be closed,
  // and its number given to another file.
  if (std::exchange(held_, false)) leased_file = -1;
}

StepResult<void> AcceptEntry(const char* name) {
  struct stat entry;
  if (::lstat(name, &entry) != 0) return Fail(Step::kOpen, LastReason());
  return AcceptKind(name, entry);
}

StepResult<FileHandle> OpenForConversion(const char* name) {
  // Should the entry turn into a link or a FIFO after the look, O_NOFOLLOW refuses the one and
  // O_NONBLOCK keeps the other from waiting; on the regular file it must be, O_NONBLOCK makes an
  // open that would break another program's lease fail rather than wait.
  const int descriptor = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    struct stat link;
    if (error == ELOOP && ::lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
      return LinkRefused(name, link);
    }
    if (error == ELOOP) return Fail(Step::kOpen, MakeError(Condition::kSymbolicLink));
    if (error == EWOULDBLOCK) return Fail(Step::kLock, MakeError(Condition::kLeasedByOther));
    return Fail(Step::kOpen, Reason(error));
  }
  FileHandle file(descriptor);
  if (auto accepted = AcceptFlags(file); !accepted) return Fail(Step::kOpen, accepted.error());
  if (auto accepted = AcceptNotMountedOver(file); !accepted) {
    return Fail(Step::kOpen, accepted.error());
  }
  return file;
}

StepResult<Lease> KeepOthersOut(const FileHandle& file) {
  if (auto locked = LockAgainstFlockUsers(file); !locked) return Fail(Step::kLock, locked.error());
  if (auto locked = LockAgainstOtherPrograms(file); !locked) {
    return Fail(Step::kLock, locked.error());
  }
  // A read lease: refused while any other process has the file open for writing or mapped
  // writable, and broken when one opens it for writing or truncates it, so that no writer, locking
  // or not, can change it unseen while it is converted.
  auto lease = TakeLease(file);
  if (!lease) {
    if (lease.error() == MakeError(Condition::kOpenForWriting)) {
      return Fail(Step::kLock, lease.error(), facts::OpenForWriting{::geteuid() == 0});
    }
    return Fail(Step::kLock, lease.error());
  }
  return std::move(*lease);
}

StepResult<OpenedFile> AcceptOpened(const FileHandle& file) {
  struct stat held;
  if (::fstat(file.native(), &held) != 0) return Fail(Step::kOpen, LastReason());
  if (auto accepted = AcceptKind(nullptr, held); !accepted)
    return std::unexpected(accepted.error());
  return OpenedFile{StateFromStatus(held), static_cast<std::uint64_t>(held.st_nlink)};
}

StepResult<void> AcceptWritable(const FileHandle& file, const char* name) {
  struct stat held;
  if (::fstat(file.native(), &held) != 0) return Fail(Step::kOpen, LastReason());
  // No file of a read-only filesystem can be written, nor made beside it, whatever its mode says.
  struct statvfs filesystem;
  if (::fstatvfs(file.native(), &filesystem) == 0 && (filesystem.f_flag & ST_RDONLY) != 0) {
    return Fail(Step::kOpen, Reason(EROFS), facts::ReadOnlyFilesystem{OwnMountPoint(file)});
  }
  if (auto writable = AcceptWritableMode(held); !writable) return writable;
  // The right to write it, without opening it for writing: an open for writing would break the
  // lease (KeepOthersOut), ours and another converter's alike. The name is the file's, as Open
  // found. Its owner, whose own write bit is off, is told that it is read-only, since a chmod mends
  // it.
  if (::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    const uid_t user = ::geteuid();
    if (error == EACCES && user == held.st_uid && (held.st_mode & S_IWUSR) == 0) {
      return Fail(Step::kOpen, MakeError(Condition::kReadOnly),
                  facts::ReadOnlyMode{linux_host::ModeText(held.st_mode)});
    }
    if (error == EACCES && user != held.st_uid) {
      return Fail(Step::kOpen, Reason(error), facts::OthersFile{linux_host::UserName(held.st_uid)});
    }
    return Fail(Step::kOpen, Reason(error));
  }
  return {};
}

// From the kernel's table of mounts: a mount of the file's filesystem from its root, and so one
// that shows every name the file has, the file's own mount first. A mount of only a part of it (a
// bind mount of a folder, a btrfs subvolume) may not show them all, and names none.
std::optional<std::string> MountPointOf(const FileHandle& file) {
  struct statx held {};
  if (::statx(file.native(), "", AT_EMPTY_PATH, STATX_MNT_ID, &held) != 0) return std::nullopt;
  const std::string own =
      (held.stx_mask & STATX_MNT_ID) != 0 ? std::to_string(held.stx_mnt_id) : std::string();
  const std::string device =
      std::to_string(held.stx_dev_major) + ":" + std::to_string(held.stx_dev_minor);
  std::optional<std::string> found;
  for (const Mount& mount : Mounts()) {
    if (mount.device != device || mount.root != "/") continue;
    if (mount.id == own) return mount.point;
    if (!found) found = mount.point;
  }
  return found;
}

Result<FileState> StateOf(const FileHandle& file) {
  struct stat held;
  if (::fstat(file.native(), &held) != 0) return LastError();
  return StateFromStatus(held);
}

// A lease broken, or being broken (the notice held back by a signal guard), means a writer.
Result<bool> OtherProgramNoticed(const FileHandle& file, const Lease& lease) {
  if (!lease.held()) return false;
  if (lease_broken) return true;
  const int type = ::fcntl(file.native(), F_GETLEASE);
  if (type < 0) return LastError();
  return type != F_RDLCK;
}

Result<FileIdentity> IdentityOf(const FileHandle& file) {
  struct stat status;
  if (::fstat(file.native(), &status) != 0) return LastError();
  return linux_host::IdentityOf(status);
}

Result<std::optional<Entry>> LookUp(const char* name) {
  struct stat status;
  if (::lstat(name, &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return LastError();
  }
  return Entry{linux_host::IdentityOf(status), S_ISDIR(status.st_mode), S_ISREG(status.st_mode),
               static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace host
}  // namespace platform
