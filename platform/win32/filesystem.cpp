#include "platform/filesystem.h"

#include <windows.h>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_error.h"

namespace platform {

Result<std::vector<std::string>> DirectoryEntries(bool (*wanted)(std::string_view)) {
  // A directory search finds entries of every kind, hidden and system ones too.
  WIN32_FIND_DATAW found;
  HANDLE search = win32::calls.FindFirstFileExW(L"*", FindExInfoBasic, &found,
                                                FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return win32::LastError();
  }
  std::vector<std::string> names;
  do {
    const std::string name = win32::Utf8(found.cFileName);
    if (!name.empty() && name != "." && name != ".." && wanted(name)) names.push_back(name);
  } while (win32::calls.FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  (void)win32::calls.FindClose(
      search);  // the listing is had; a search handle that stays is no harm
  if (error != ERROR_NO_MORE_FILES) return std::unexpected(win32::FromWin32(error));
  return names;
}

bool FindsNamesByFileNumber() { return false; }

bool CutsFilesToALength() { return false; }

// The current directory itself, not its drive's root: another volume may be mounted there.
// Windows counts no inodes.
FreeRoom FreeRoomOf(const FileHandle&) {
  ULARGE_INTEGER available;
  if (!win32::calls.GetDiskFreeSpaceExW(L".\\", &available, nullptr, nullptr)) return {};
  return {.bytes = available.QuadPart, .inodes = std::nullopt};
}

// NTFS reports a user's quota that has no room left as a full disk.
bool IsQuotaExceeded(std::error_code) { return false; }

std::string CurrentDirectory() {
  wchar_t name[MAX_PATH];
  const DWORD length = win32::calls.GetCurrentDirectoryW(MAX_PATH, name);
  if (length == 0 || length >= MAX_PATH) return {};
  return win32::Utf8(name);
}

}  // namespace platform
