#include "platform/data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_error.h"

namespace platform {
namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

using posix::Error;
using posix::LastError;

FileIdentity IdentityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileState StateOf(const struct stat& status) {
  return {IdentityOf(status), static_cast<std::uint64_t>(status.st_size),
          Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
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

// The lock of programs that use flock. Converters keep each other out by the folder's lock
// (platform/temp_file.h), so whoever holds this one is another program.
Status LockAgainstFlockUsers(const FileHandle& file) {
  while (::flock(file.native(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(MakeError(Condition::kLockedByOther));
    if (errno != EINTR) return LastError();
  }
  return {};
}

// The whole-file write lock that programs using fcntl or lockf record locks respect, as they
// respect each other's. It belongs to the open file, not to the process, so that no close of
// another descriptor of the file can drop it.
Status LockAgainstOtherPrograms(const FileHandle& file) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however far it grows
  while (::fcntl(file.native(), F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      return std::unexpected(MakeError(Condition::kLockedByOther));
    }
    if (errno != EINTR) return LastError();
  }
  return {};
}

}  // namespace

Result<DataFile> DataFile::Open(const char* name) {
  struct stat entry;
  if (::lstat(name, &entry) != 0) return LastError();
  if (auto accepted = AcceptKind(entry.st_mode); !accepted) {
    return std::unexpected(accepted.error());
  }
  // The super-user may open any file for writing; a file that its owner made read-only is still
  // left alone.
  if ((entry.st_mode & kAnyWriteBit) == 0) return Error(EACCES);

  auto block = Block::Allocate();
  if (!block) return std::unexpected(block.error());
  // Should the entry turn into a link or a FIFO after the look, O_NOFOLLOW refuses the one and
  // O_NONBLOCK keeps the other from waiting; on the regular file it must be, O_NONBLOCK does
  // nothing.
  const int descriptor = ::open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0 && errno == ELOOP) return std::unexpected(MakeError(Condition::kSymbolicLink));
  if (descriptor < 0) return LastError();
  FileHandle file(descriptor);
  if (auto locked = LockAgainstFlockUsers(file); !locked) {
    return std::unexpected(locked.error());
  }
  if (auto locked = LockAgainstOtherPrograms(file); !locked) {
    return std::unexpected(locked.error());
  }

  // What we hold, once locked, must be a regular file that someone may write, and still the one
  // under the name: another program may have put another file in its place in the meantime.
  struct stat held, named;
  if (::fstat(descriptor, &held) != 0) return LastError();
  if (auto accepted = AcceptKind(held.st_mode); !accepted) return std::unexpected(accepted.error());
  if ((held.st_mode & kAnyWriteBit) == 0) return Error(EACCES);
  if (::lstat(name, &named) != 0) return LastError();
  if (IdentityOf(named) != IdentityOf(held)) {
    return std::unexpected(MakeError(Condition::kReplaced));
  }

  return DataFile(name, RecordReader(std::move(file), std::move(*block)), StateOf(held));
}

Result<bool> DataFile::IsAsOpened() const {
  struct stat held, named;
  if (::fstat(reader_.file().native(), &held) != 0) return LastError();
  if (::lstat(name_, &named) != 0) {
    if (errno == ENOENT) return false;  // renamed away or removed
    return LastError();
  }
  return StateOf(held) == opened_ && IdentityOf(named) == opened_.identity;
}

}  // namespace platform
