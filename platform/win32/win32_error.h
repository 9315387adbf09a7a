// Windows' error numbers as error values. Their message() is the system's own text for them, in the
// user's language; their default_error_condition() is the errno condition they stand for, so that
// the program's checks of a reason (ENOMEM, EACCES, ...) hold for them as for an errno.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <system_error>

namespace platform::win32 {

const std::error_category& Category();

inline std::error_code FromWin32(DWORD error) { return {static_cast<int>(error), Category()}; }

inline std::unexpected<std::error_code> LastError() {
  return std::unexpected(FromWin32(::GetLastError()));
}

inline std::unexpected<std::error_code> Error(DWORD error) {
  return std::unexpected(FromWin32(error));
}

// A file name as Windows wants it: UTF-16, in a buffer of fixed size. `ok` is false when the name
// does not fit or is not valid UTF-8.
struct WideName {
  explicit WideName(const char* name);
  wchar_t text[MAX_PATH];
  bool ok;
};

// The current directory's full name in the form that Windows opens as it stands (\\?\C:\... or
// \\?\UNC\server\share\...): "." and a relative name go through the system's normalisation of
// names, which cuts a trailing space or dot from the last part, and so would open another
// directory, or none, where the current one's name ends in one. Empty where it cannot be had (the
// system's error is then the last error).
std::wstring CurrentDirectoryAsItStands();

// `wide` in UTF-8; empty when it cannot be converted.
std::string Utf8(const wchar_t* wide, int length = -1);

}  // namespace platform::win32
