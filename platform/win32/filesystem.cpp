#include "platform/filesystem.h"

#include <windows.h>

#include "platform/win32/win32_error.h"

namespace platform {

bool EntryExists(const char* name) {
  win32::WideName wide(name);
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

}  // namespace platform
