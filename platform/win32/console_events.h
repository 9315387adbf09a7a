// The console's events that end the run as the user's interrupt does.
#pragma once

#include <windows.h>

namespace platform::win32 {

// Ctrl-C and Ctrl-Break, and the console window's close, the user's log-off and the system's
// shut-down, which end the process moments later whatever it does: each ends the run with
// kInterruptedStatus, the temporary file removed and the note written (platform/process.h).
// Any other event is left to the system.
constexpr bool EndsTheRun(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::win32
