#include "platform/process.h"

#include <windows.h>

#include <cstdlib>

namespace platform {
namespace {

// The handler runs on a thread of its own; the guard keeps it from marking the file for deletion
// just as the main thread gives that file the data file's name.
CRITICAL_SECTION guard;
HANDLE file_to_remove = nullptr;

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ::EnterCriticalSection(&guard);  // held until the process is gone
  if (file_to_remove != nullptr) {
    // Marked through our own handle, it goes when the process ends and closes that handle.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    ::SetFileInformationByHandle(file_to_remove, FileDispositionInfo, &disposition,
                                 sizeof disposition);
  }
  ::ExitProcess(kInterruptedStatus);
}

}  // namespace

// These calls fail only for invalid arguments, which these are not.
void StartProcess() {
  ::InitializeCriticalSection(&guard);
  ::SetConsoleCtrlHandler(OnControl, TRUE);
  // A drive that is not ready is a failed operation, never a dialog that waits for the user.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void RemoveOnInterrupt(const RecordFile& file, const char*) {
  ::EnterCriticalSection(&guard);
  file_to_remove = reinterpret_cast<HANDLE>(file.NativeHandle());
  ::LeaveCriticalSection(&guard);
}

void KeepOnInterrupt() {
  ::EnterCriticalSection(&guard);
  file_to_remove = nullptr;
  ::LeaveCriticalSection(&guard);
}

void EndProcess(int status) { std::exit(status); }

}  // namespace platform
