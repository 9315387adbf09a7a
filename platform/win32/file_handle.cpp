#include "platform/file_handle.h"

#include <windows.h>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_error.h"

namespace platform {

using win32::LastError;

void FileHandle::Drop() {
  if (open_) win32::calls.CloseHandle(native_);
  open_ = false;
}

Status FileHandle::Close() {
  if (!open_) return {};
  open_ = false;
  if (!win32::calls.CloseHandle(native_)) return LastError();
  return {};
}

Result<std::size_t> ReadAt(const FileHandle& file, std::span<std::byte> block,
                           std::uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!win32::calls.ReadFile(file.native(), block.data(), static_cast<DWORD>(block.size()), &got,
                             &at)) {
    // A read that starts at or past the end says so instead of reading nothing.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return LastError();
  }
  return got;
}

Result<std::size_t> WriteSome(const FileHandle& file, std::span<const std::byte> bytes) {
  DWORD put = 0;
  if (!win32::calls.WriteFile(file.native(), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                              nullptr)) {
    return LastError();
  }
  return put;
}

// Windows writes a file back on its own; FlushFileBuffers waits for it.
void StartWriteBack(const FileHandle&, std::uint64_t, std::uint64_t) {}

}  // namespace platform
