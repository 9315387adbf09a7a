#include "platform/win32/win32_error.h"

#include <cerrno>
#include <string>

#include "platform/win32/system_calls.h"

namespace platform::win32 {
namespace {

// The errno that each error stands for where the program checks a reason, or where another host
// would give that errno; the rest are EIO.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
      return ENAMETOOLONG;
    default:  // device errors (a drive not ready, a CRC error) and the rest
      return EIO;
  }
}

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  // The system's text in the user's language (language 0: the thread's, then the user's, then the
  // system's), without the full stop and the line end that it ends in, so that it fits inside the
  // program's sentences.
  std::string message(int value) const override {
    wchar_t text[512];
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, static_cast<DWORD>(value), 0, text, sizeof text / sizeof text[0], nullptr);
    std::string words = length > 0 ? Utf8(text, static_cast<int>(length)) : std::string();
    while (!words.empty() && (words.back() == '.' || words.back() == ' ' || words.back() == '\r' ||
                              words.back() == '\n')) {
      words.pop_back();
    }
    if (words.empty()) return "Windows error " + std::to_string(static_cast<DWORD>(value));
    return words;
  }

  std::error_condition default_error_condition(int value) const noexcept override {
    return {ErrnoOf(static_cast<DWORD>(value)), std::generic_category()};
  }
};

}  // namespace

const std::error_category& Category() {
  static const Win32Category category;
  return category;
}

WideName::WideName(const char* name) {
  ok = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, text, MAX_PATH) != 0;
  if (!ok) text[0] = L'\0';
}

std::wstring CurrentDirectoryAsItStands() {
  // The name may grow between the two calls, when another thread changes it: tried again then.
  for (DWORD room = MAX_PATH;;) {
    std::wstring name(room, L'\0');
    const DWORD length = calls.GetCurrentDirectoryW(room, name.data());
    if (length == 0) return {};
    if (length >= room) {
      room = length;
      continue;
    }
    name.resize(length);
    if (name.starts_with(L"\\\\?\\")) return name;
    if (name.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + name.substr(2);
    return L"\\\\?\\" + name;
  }
}

std::string Utf8(const wchar_t* wide, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, bytes.data(), size, nullptr, nullptr);
  if (length < 0) bytes.pop_back();  // the terminating null
  return bytes;
}

}  // namespace platform::win32
