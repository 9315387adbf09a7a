#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kGroupBits = S_IRWXG;
constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR;  // 0600: private until it is complete

std::unexpected<std::error_code> LastError() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::unexpected<std::error_code> Error(int number) {
  return std::unexpected(std::error_code(number, std::generic_category()));
}

}  // namespace

RecordFile::~RecordFile() {
  if (handle_ >= 0) ::close(handle_);
}

Status RecordFile::OpenExisting(const char* name) {
  int handle = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (handle < 0) return LastError();
  handle_ = handle;
  writing_ = false;
  block_start_ = block_end_ = 0;
  struct stat status;
  if (::fstat(handle_, &status) != 0) return LastError();
  // The super-user may open any file for writing; a file that its owner made read-only is still
  // left alone.
  if ((status.st_mode & kAnyWriteBit) == 0) return Error(EACCES);
  return {};
}

Status RecordFile::CreateExclusive(const char* name) {
  // O_EXCL also refuses a link of that name, so a link can never make us write another file.
  int handle = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kCreateMode);
  if (handle < 0) return LastError();
  handle_ = handle;
  writing_ = true;
  block_start_ = block_end_ = 0;
  return {};
}

Status RecordFile::Lock(const char* name) {
  while (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(MakeError(Condition::kBusy));
    if (errno != EINTR) return LastError();
  }
  // Another converter may have renamed its new file over the name after we opened the old one:
  // then our handle is to a file nobody will see again.
  struct stat held, named;
  if (::fstat(handle_, &held) != 0) return LastError();
  if (::stat(name, &named) != 0) return LastError();
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(MakeError(Condition::kReplaced));
  }
  return {};
}

Result<FileInfo> RecordFile::Info() const {
  struct stat status;
  if (::fstat(handle_, &status) != 0) return LastError();
  return FileInfo{.length = static_cast<std::uint64_t>(status.st_size),
                  .mode = static_cast<std::uint32_t>(status.st_mode & kPermissionBits),
                  .owner = status.st_uid,
                  .group = status.st_gid};
}

Status RecordFile::Read(std::span<std::byte> record) {
  // Most records lie whole inside the block.
  if (block_end_ - block_start_ >= record.size()) {
    std::memcpy(record.data(), block_.data() + block_start_, record.size());
    block_start_ += record.size();
    return {};
  }
  std::size_t done = 0;
  while (done < record.size()) {
    if (block_start_ == block_end_) {
      ssize_t got = ::read(handle_, block_.data(), block_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      if (got == 0) return std::unexpected(MakeError(Condition::kEndedEarly));
      block_start_ = 0;
      block_end_ = static_cast<std::size_t>(got);
    }
    std::size_t take = std::min(record.size() - done, block_end_ - block_start_);
    std::memcpy(record.data() + done, block_.data() + block_start_, take);
    block_start_ += take;
    done += take;
  }
  return {};
}

Status RecordFile::Rewind() {
  if (::lseek(handle_, 0, SEEK_SET) < 0) return LastError();
  block_start_ = block_end_ = 0;
  return {};
}

Status RecordFile::Write(std::span<const std::byte> record) {
  if (block_.size() - block_end_ >= record.size()) {
    std::memcpy(block_.data() + block_end_, record.data(), record.size());
    block_end_ += record.size();
    return {};
  }
  std::size_t done = 0;
  while (done < record.size()) {
    if (block_end_ == block_.size()) {
      if (auto flushed = FlushBlock(); !flushed) return flushed;
    }
    std::size_t take = std::min(record.size() - done, block_.size() - block_end_);
    std::memcpy(block_.data() + block_end_, record.data() + done, take);
    block_end_ += take;
    done += take;
  }
  return {};
}

Status RecordFile::FlushBlock() {
  if (!writing_) return {};
  std::size_t done = 0;
  while (done < block_end_) {
    ssize_t put = ::write(handle_, block_.data() + done, block_end_ - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // A write that takes nothing would loop for ever; the disk is full.
    if (put == 0) return Error(ENOSPC);
    done += static_cast<std::size_t>(put);
  }
  block_end_ = 0;
  return {};
}

Status RecordFile::Sync() {
  if (auto flushed = FlushBlock(); !flushed) return flushed;
  if (::fsync(handle_) != 0) return LastError();
  return {};
}

Status RecordFile::AdoptOwnerAndMode(const FileInfo& model) {
  struct stat status;
  if (::fstat(handle_, &status) != 0) return LastError();
  if (status.st_uid != model.owner || status.st_gid != model.group) {
    // Only the super-user may give a file away; anyone may give it a group they belong to.
    if (::fchown(handle_, model.owner, model.group) != 0) {
      if (errno != EPERM) return LastError();
      if (::fchown(handle_, static_cast<uid_t>(-1), model.group) != 0 && errno != EPERM) {
        return LastError();
      }
    }
    if (::fstat(handle_, &status) != 0) return LastError();
  }
  mode_t mode = model.mode;
  // A group that could not be kept gets none of the old group's rights: nobody may read the new
  // file who could not read the old one.
  if (status.st_gid != model.group) mode &= ~kGroupBits;
  if (::fchmod(handle_, mode) != 0) return LastError();
  return {};
}

Status RecordFile::Close() {
  Status flushed = FlushBlock();
  int handle = handle_;
  handle_ = -1;
  // The handle is released even when close reports an error; closing it again could close another.
  if (::close(handle) != 0 && flushed) return LastError();
  return flushed;
}

}  // namespace platform
