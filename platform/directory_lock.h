// The lock that keeps every other converter out of the current directory for the whole run, and
// the directory itself, open, for the steps that act on it (its flush, what it gives its files).
//
//   auto lock = platform::DirectoryLock::Take();  // before the data file is even opened
//   lock->directory()                             // the current directory, open
//
// Held until the DirectoryLock is destroyed, or the process ends however it ends. While it is held,
// no other converter touches any data file of the directory, of any letter case, nor this run's
// temporary file. Take fails when another converter holds it: with Condition::kDirectoryLocked
// where any program may take the same lock (Linux: a flock of the directory), with kBusy where only
// converters take it (Windows: a named mutex); otherwise with the host's reason.
#pragma once

#include <utility>

#include "platform/error.h"
#include "platform/file_handle.h"

namespace platform {

class DirectoryLock {
 public:
  [[nodiscard]] static Result<DirectoryLock> Take();

  DirectoryLock(DirectoryLock&& other) noexcept
      : directory_(std::move(other.directory_)),
        mutex_(other.mutex_),
        holds_mutex_(std::exchange(other.holds_mutex_, false)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  const FileHandle& directory() const { return directory_; }

 private:
  explicit DirectoryLock(FileHandle directory) : directory_(std::move(directory)) {}
  DirectoryLock(FileHandle directory, NativeHandle mutex)
      : directory_(std::move(directory)), mutex_(mutex), holds_mutex_(true) {}

  FileHandle directory_;  // Linux: with its flock, which its close releases
  NativeHandle mutex_{};  // Windows: the named mutex that converters meet at
  bool holds_mutex_ = false;
};

}  // namespace platform
