// Which file Windows' information on a handle describes, whatever it is called, and what tells
// that it was changed.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/file_state.h"

namespace platform::win32 {

inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

// Identity, length and last-write time; Windows keeps no status-change time that all its
// filesystems update, so that stays 0.
inline FileState StateOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {IdentityOf(information),
          (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
          static_cast<std::int64_t>(
              (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
              information.ftLastWriteTime.dwLowDateTime),
          0};
}

}  // namespace platform::win32
