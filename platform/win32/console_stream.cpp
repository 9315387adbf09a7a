#include "platform/console_stream.h"

#include <windows.h>

#include <cstring>

#include "platform/win32/win32_error.h"

namespace platform {
namespace {

// Bytes as they are: no translation of line ends. A process started with no console at all has no
// handle, and nothing to tell.
Status WriteAll(DWORD stream, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
      return win32::LastError();
    }
    if (put == 0) return win32::Error(ENOSPC);
    bytes.remove_prefix(put);
  }
  return {};
}

}  // namespace

Status WriteToConsole(std::string_view bytes) { return WriteAll(STD_OUTPUT_HANDLE, bytes); }

void WriteToErrorStream(std::string_view bytes) { (void)WriteAll(STD_ERROR_HANDLE, bytes); }

// By the file ids that the system gives both handles. Wine gives a standard handle that it took
// over from the POSIX side no volume, so there the file id alone must do.
bool StreamIsFile(Stream stream, const char* name) {
  HANDLE handle = ::GetStdHandle(stream == Stream::kConsole ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  FILE_ID_INFO opened, named;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      ::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandleEx(handle, FileIdInfo, &opened, sizeof opened)) {
    return false;
  }
  win32::WideName wide(name);
  if (!wide.ok) return false;
  HANDLE entry = ::CreateFileW(
      wide.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  const bool known = ::GetFileInformationByHandleEx(entry, FileIdInfo, &named, sizeof named);
  ::CloseHandle(entry);
  return known && std::memcmp(&opened.FileId, &named.FileId, sizeof opened.FileId) == 0 &&
         (opened.VolumeSerialNumber == 0 || opened.VolumeSerialNumber == named.VolumeSerialNumber);
}

}  // namespace platform
