#include "platform/file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/linux_error.h"

namespace platform {

using linux_host::LastError;

void FileHandle::Drop() {
  if (open_) ::close(native_);
  open_ = false;
}

Status FileHandle::Close() {
  if (!open_) return {};
  open_ = false;
  // The descriptor is released even when close reports an error; closing it again could close
  // another file.
  if (::close(native_) != 0) return LastError();
  return {};
}

Result<std::size_t> ReadAt(const FileHandle& file, std::span<std::byte> block,
                           std::uint64_t offset) {
  for (;;) {
    ssize_t got = ::pread(file.native(), block.data(), block.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return LastError();
  }
}

Result<std::size_t> WriteSome(const FileHandle& file, std::span<const std::byte> bytes) {
  for (;;) {
    ssize_t put = ::write(file.native(), bytes.data(), bytes.size());
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return LastError();
  }
}

void StartWriteBack(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  // See the header: an error here shows again, and is reported, at the fsync.
  (void)::sync_file_range(file.native(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
