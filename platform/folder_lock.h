// The lock that keeps every other converter out of the current folder for the whole run.
//
//   auto lock = platform::FolderLock::Take();  // before the data file is even opened
//
// Held until the FolderLock is destroyed, or the process ends however it ends. While it is held,
// no other converter touches any data file of the folder, of any letter case, nor this run's
// temporary file. Take fails when another converter holds it: with Condition::kFolderLocked where
// any program may take the same lock (Linux: a flock of the folder), with kBusy where only
// converters take it (Windows: a named mutex); otherwise with the host's reason.
#pragma once

#include <utility>

#include "platform/error.h"
#include "platform/file_handle.h"

namespace platform {

class FolderLock {
 public:
  [[nodiscard]] static Result<FolderLock> Take();

  FolderLock(FolderLock&& other) noexcept
      : held_(other.held_), holds_(std::exchange(other.holds_, false)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(NativeHandle held) : held_(held), holds_(true) {}

  NativeHandle held_;  // Linux: the folder, open with its flock; Windows: the named mutex
  bool holds_;
};

}  // namespace platform
