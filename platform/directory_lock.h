// The lock that keeps every other converter out of the current directory for the whole run.
//
//   auto lock = platform::DirectoryLock::Take();  // before the data file is even opened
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
      : held_(other.held_), holds_(std::exchange(other.holds_, false)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(NativeHandle held) : held_(held), holds_(true) {}

  NativeHandle held_;  // Linux: the directory, open with its flock; Windows: the named mutex
  bool holds_;
};

}  // namespace platform
