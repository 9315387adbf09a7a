#include "platform/data_file.h"

#include <windows.h>

#include <cerrno>

#include "platform/host.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

using win32::Error;
using win32::LastError;
using win32::WideName;

// The lock is a byte range far past any real end of file, so that it keeps out programs that lock
// the same byte without stopping anyone from reading the data.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Refused the way the POSIX host refuses them, with the same reasons. A reparse point, a symbolic
// link or a junction, is refused as a link; the read-only attribute stops even an administrator
// from opening the file for writing here.
Status AcceptAttributes(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(MakeError(Condition::kSymbolicLink));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error(EISDIR);
  if (attributes & FILE_ATTRIBUTE_DEVICE) return std::unexpected(MakeError(Condition::kDevice));
  if (attributes & FILE_ATTRIBUTE_READONLY) return Error(EACCES);
  return {};
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

// Identity, length and last-write time; Windows keeps no status-change time that all its
// filesystems update, so that stays 0.
FileState StateOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {IdentityOf(information),
          (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
          static_cast<std::int64_t>(
              (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
              information.ftLastWriteTime.dwLowDateTime),
          0};
}

}  // namespace

Result<DataFile> DataFile::Open(const char* name) {
  WideName wide(name);
  if (!wide.ok) return Error(ENAMETOOLONG);
  const DWORD attributes = ::GetFileAttributesW(wide.text);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if (auto accepted = AcceptAttributes(attributes); !accepted) {
    return std::unexpected(accepted.error());
  }

  auto block = Block::Allocate();
  if (!block) return std::unexpected(block.error());
  // Others may open it too, so that a second converter gets as far as the lock and says so.
  HANDLE opened =
      ::CreateFileW(wide.text, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastError();
  FileHandle file(opened);
  if (::GetFileType(opened) != FILE_TYPE_DISK) {
    return std::unexpected(MakeError(Condition::kDevice));
  }

  OVERLAPPED range = {};
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(opened, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return std::unexpected(MakeError(Condition::kLockedByOther));
    }
    return std::unexpected(win32::FromWin32(error));
  }

  // What we hold, once locked, must still be a file we may convert, and the one under the name:
  // another converter may have given its new file the name in the meantime.
  BY_HANDLE_FILE_INFORMATION held;
  if (!::GetFileInformationByHandle(opened, &held)) return LastError();
  if (auto accepted = AcceptAttributes(held.dwFileAttributes); !accepted) {
    return std::unexpected(accepted.error());
  }
  auto named = host::LookUp(name);
  if (!named) return std::unexpected(named.error());
  if (!*named || (*named)->identity != IdentityOf(held)) {
    return std::unexpected(MakeError(Condition::kReplaced));
  }

  return DataFile(name, RecordReader(std::move(file), std::move(*block)), StateOf(held));
}

Result<bool> DataFile::IsAsOpened() const {
  BY_HANDLE_FILE_INFORMATION held;
  if (!::GetFileInformationByHandle(reader_.file().native(), &held)) return LastError();
  auto named = host::LookUp(name_);
  if (!named) return std::unexpected(named.error());
  return StateOf(held) == opened_ && *named && (*named)->identity == opened_.identity;
}

}  // namespace platform
