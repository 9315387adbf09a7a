#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/posix_error.h"

namespace platform {
namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kGroupBits = S_IRWXG;
constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR;  // 0600: private until it is complete

using posix::Error;
using posix::LastError;

// The handle is kept wide for hosts whose handles are pointers; a descriptor fits in an int.
int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

RecordFile::~RecordFile() {
  if (IsOpen()) ::close(Descriptor(handle_));
}

Status RecordFile::OpenExisting(const char* name) {
  int descriptor = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return LastError();
  Attach(descriptor, name, /*writing=*/false);
  struct stat status;
  if (::fstat(descriptor, &status) != 0) return LastError();
  // The super-user may open any file for writing; a file that its owner made read-only is still
  // left alone.
  if ((status.st_mode & kAnyWriteBit) == 0) return Error(EACCES);
  return {};
}

Status RecordFile::CreateExclusive(const char* name) {
  // O_EXCL also refuses a link of that name, so a link can never make us write another file.
  int descriptor = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kCreateMode);
  if (descriptor < 0) return LastError();
  Attach(descriptor, name, /*writing=*/true);
  return {};
}

Status RecordFile::Lock(const char* name) {
  const int descriptor = Descriptor(handle_);
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(MakeError(Condition::kBusy));
    if (errno != EINTR) return LastError();
  }
  // Another converter may have renamed its new file over the name after we opened the old one:
  // then our handle is to a file nobody will see again.
  struct stat held, named;
  if (::fstat(descriptor, &held) != 0) return LastError();
  if (::stat(name, &named) != 0) return LastError();
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(MakeError(Condition::kReplaced));
  }
  return {};
}

Result<std::uint64_t> RecordFile::Length() const {
  struct stat status;
  if (::fstat(Descriptor(handle_), &status) != 0) return LastError();
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::size_t> RecordFile::ReadFromHost(std::span<std::byte> block) {
  for (;;) {
    ssize_t got = ::read(Descriptor(handle_), block.data(), block.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return LastError();
  }
}

Result<std::size_t> RecordFile::WriteToHost(std::span<const std::byte> bytes) {
  for (;;) {
    ssize_t put = ::write(Descriptor(handle_), bytes.data(), bytes.size());
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return LastError();
  }
}

Status RecordFile::Rewind() {
  if (::lseek(Descriptor(handle_), 0, SEEK_SET) < 0) return LastError();
  block_start_ = block_end_ = 0;
  return {};
}

Status RecordFile::Sync() {
  if (auto flushed = FlushBlock(); !flushed) return flushed;
  if (::fsync(Descriptor(handle_)) != 0) return LastError();
  return {};
}

Status RecordFile::AdoptPermissionsOf(const RecordFile& model) {
  const int descriptor = Descriptor(handle_);
  struct stat wanted, status;
  if (::fstat(Descriptor(model.handle_), &wanted) != 0) return LastError();
  if (::fstat(descriptor, &status) != 0) return LastError();
  if (status.st_uid != wanted.st_uid || status.st_gid != wanted.st_gid) {
    // Only the super-user may give a file away; anyone may give it a group they belong to.
    if (::fchown(descriptor, wanted.st_uid, wanted.st_gid) != 0) {
      if (errno != EPERM) return LastError();
      if (::fchown(descriptor, static_cast<uid_t>(-1), wanted.st_gid) != 0 && errno != EPERM) {
        return LastError();
      }
    }
    if (::fstat(descriptor, &status) != 0) return LastError();
  }
  mode_t mode = wanted.st_mode & kPermissionBits;
  // A group that could not be kept gets none of the old group's rights: nobody may read the new
  // file who could not read the old one.
  if (status.st_gid != wanted.st_gid) mode &= ~kGroupBits;
  if (::fchmod(descriptor, mode) != 0) return LastError();
  return {};
}

Status RecordFile::TakeNameOf(RecordFile& old_file, const char* name) {
  if (auto closed = Close(); !closed) return closed;
  // POSIX rename replaces its target in one step: whoever looks sees the old file or the new one,
  // never neither, even after a crash.
  if (::rename(name_, name) != 0) return LastError();
  // The old file has no name any more: closing it releases the lock and cannot lose data.
  (void)old_file.Close();
  return {};
}

Status RecordFile::Close() {
  Status flushed = FlushBlock();
  const int descriptor = Descriptor(handle_);
  handle_ = kNoHandle;
  // The descriptor is released even when close reports an error; closing it again could close
  // another file.
  if (::close(descriptor) != 0 && flushed) return LastError();
  return flushed;
}

}  // namespace platform
