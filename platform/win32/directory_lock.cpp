#include "platform/directory_lock.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_error.h"

namespace platform {

// Converters on this machine meet at a named mutex that stands for the directory, by its volume and
// its file index, whatever path each took to it; the system releases it however the process ends.
// One on another machine, working in a shared directory, meets this one's temporary file instead:
// it is held open and shared with nobody from its creation to its rename, so that it can be neither
// opened, nor removed, nor renamed (host::Remove says that another program has it open).
// The directory is opened by its full name as it stands, never as ".", which the system's
// normalisation of names would take to another directory where the name ends in a space.
Result<DirectoryLock> DirectoryLock::Take() {
  const std::wstring current = win32::CurrentDirectoryAsItStands();
  if (current.empty()) return win32::LastError();
  HANDLE opened = win32::calls.CreateFileW(
      current.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return win32::LastError();
  FileHandle directory(opened);
  BY_HANDLE_FILE_INFORMATION information;
  if (!win32::calls.GetFileInformationByHandle(opened, &information)) return win32::LastError();
  // Taken at once, and so owned, by the first converter alone; the others find it there.
  const auto take = [&](const wchar_t* space) {
    wchar_t name[64];
    ::swprintf(name, sizeof name / sizeof name[0], L"%ls\\quodconv-%08lx-%08lx%08lx", space,
               information.dwVolumeSerialNumber, information.nFileIndexHigh,
               information.nFileIndexLow);
    return win32::calls.CreateMutexW(nullptr, TRUE, name);
  };
  HANDLE mutex = take(L"Global");
  // Where the session may not name objects for all sessions: the converters of this one.
  if (mutex == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) mutex = take(L"Local");
  if (mutex == nullptr) return win32::LastError();
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    win32::calls.CloseHandle(mutex);
    return std::unexpected(MakeError(Condition::kBusy));
  }
  return DirectoryLock(std::move(directory), mutex);
}

DirectoryLock::~DirectoryLock() {
  if (holds_mutex_) win32::calls.CloseHandle(mutex_);
}

}  // namespace platform
