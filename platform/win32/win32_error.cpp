#include "platform/win32/win32_error.h"

#include <cerrno>

namespace platform::win32 {

std::error_code FromWin32(DWORD error) {
  int number = EIO;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      number = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      number = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      number = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      number = ENOSPC;
      break;
    case ERROR_WRITE_PROTECT:
      number = EROFS;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      number = ENOMEM;
      break;
    case ERROR_INVALID_HANDLE:
      number = EBADF;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      number = EMFILE;
      break;
    case ERROR_NOT_SAME_DEVICE:
      number = EXDEV;
      break;
    case ERROR_DIR_NOT_EMPTY:
      number = ENOTEMPTY;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      number = ENAMETOOLONG;
      break;
    default:  // device errors (a drive not ready, a CRC error) and the rest
      number = EIO;
      break;
  }
  return {number, std::generic_category()};
}

WideName::WideName(const char* name) {
  ok = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, text, MAX_PATH) != 0;
  if (!ok) text[0] = L'\0';
}

}  // namespace platform::win32
