// Calls that another program's open or lock keeps from succeeding, tried again while it lasts.
#pragma once

#include <windows.h>

#include "platform/error.h"
#include "platform/win32/win32_error.h"

namespace platform::win32 {

// Another program's open or lock that keeps ours out is often brief (a scanner, an indexer, a
// backup), so it is waited out a few times over half a second before it counts.
inline constexpr int kTries = 10;
inline constexpr DWORD kPauseMs = 50;

// Calls `attempt`, which returns true on success and false with the system's error set, until it
// succeeds, fails for another reason (that reason), or has met another program's open or lock
// kTries times (Condition::kOpenByOther, Condition::kLockedByOther).
template <typename Attempt>
Status Retried(Attempt attempt) {
  for (int tried = 1;; ++tried) {
    if (attempt()) return {};
    const DWORD error = ::GetLastError();
    const bool sharing = error == ERROR_SHARING_VIOLATION;
    const bool locked = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    if (!sharing && !locked) return Error(error);
    if (tried == kTries) {
      return std::unexpected(
          MakeError(sharing ? Condition::kOpenByOther : Condition::kLockedByOther));
    }
    ::Sleep(kPauseMs);
  }
}

}  // namespace platform::win32
