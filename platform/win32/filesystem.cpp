#include "platform/filesystem.h"

#include <windows.h>

#include <cerrno>

#include "platform/win32/win32_error.h"

namespace platform {

using win32::Error;
using win32::LastError;
using win32::WideName;

bool EntryExists(const char* name) {
  WideName wide(name);
  if (!wide.ok) return false;
  // A directory search finds entries of every kind, hidden and system ones too, and matches the
  // name without regard to case.
  WIN32_FIND_DATAW found;
  HANDLE search =
      ::FindFirstFileExW(wide.text, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

Status RemoveEntry(const char* name) {
  WideName wide(name);
  if (!wide.ok) return Error(ENAMETOOLONG);
  const DWORD attributes = ::GetFileAttributesW(wide.text);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(win32::FromWin32(error));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error(EISDIR);
  }
  // As on POSIX, the entry's own read-only mark does not keep it from being removed.
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(wide.text, attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return LastError();
  }
  // Opened as the entry itself, never what a link points to, and removed through that handle.
  HANDLE entry = ::CreateFileW(
      wide.text, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return LastError();
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool marked =
      ::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
  const DWORD error = ::GetLastError();
  ::CloseHandle(entry);
  if (!marked) return std::unexpected(win32::FromWin32(error));
  return {};
}

Status SyncFolder() {
  // A folder opened for writing can be flushed like a file; that puts its new entries on the disk.
  HANDLE folder = ::CreateFileW(L".", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return LastError();
  const bool flushed = ::FlushFileBuffers(folder);
  const DWORD error = ::GetLastError();
  ::CloseHandle(folder);
  if (!flushed) return std::unexpected(win32::FromWin32(error));
  return {};
}

}  // namespace platform
