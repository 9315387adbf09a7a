// Which file Windows' information on a handle describes, whatever it is called.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/data_file.h"

namespace platform::win32 {

inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

}  // namespace platform::win32
