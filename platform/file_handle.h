// An open file of the host, owned by one object at a time, and the two transfers that the record
// reader and writer build on.
//
// A FileHandle closes its file when it is destroyed, without a report: that is for failure paths,
// whose first error is the one the user must hear of. Close() reports, and releases the handle
// even when it fails, so that a handle is never closed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/error.h"

namespace platform {

#if defined(_WIN32)
using NativeHandle = void*;  // a Windows HANDLE; <windows.h> stays inside platform/win32/
#else
using NativeHandle = int;  // a file descriptor
#endif

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle native) : native_(native), open_(true) {}
  FileHandle(FileHandle&& other) noexcept
      : native_(other.native_), open_(std::exchange(other.open_, false)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Drop();
      native_ = other.native_;
      open_ = std::exchange(other.open_, false);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Drop(); }

  bool is_open() const { return open_; }
  NativeHandle native() const { return native_; }
  [[nodiscard]] Status Close();

 private:
  void Drop();  // closes without a report

  NativeHandle native_{};
  bool open_ = false;
};

// One read of up to block.size() bytes at `offset`; 0 means the end of the file.
[[nodiscard]] Result<std::size_t> ReadAt(const FileHandle& file, std::span<std::byte> block,
                                         std::uint64_t offset);
// One write of up to bytes.size() bytes where the last one ended; returns how many it took.
[[nodiscard]] Result<std::size_t> WriteSome(const FileHandle& file,
                                            std::span<const std::byte> bytes);

// Starts putting `length` bytes of `file`, from `offset`, on the disk, and does not wait: the disk
// works while the rest of the file is made. A hint only: the flush that makes the file durable
// waits for these bytes and reports whatever failed, so its own failure changes nothing.
void StartWriteBack(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

}  // namespace platform
