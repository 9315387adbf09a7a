// Windows' error numbers, turned into the errno values the rest of the program reports, so that a
// failure reads the same on every host.
#pragma once

#include <windows.h>

#include <expected>
#include <system_error>

namespace platform::win32 {

std::error_code FromWin32(DWORD error);

inline std::unexpected<std::error_code> LastError() {
  return std::unexpected(FromWin32(::GetLastError()));
}

inline std::unexpected<std::error_code> Error(int number) {
  return std::unexpected(std::error_code(number, std::generic_category()));
}

// A file name as Windows wants it: UTF-16, in a buffer of fixed size. `ok` is false when the name
// does not fit or is not valid UTF-8.
struct WideName {
  explicit WideName(const char* name);
  wchar_t text[MAX_PATH];
  bool ok;
};

}  // namespace platform::win32
