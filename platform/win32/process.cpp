#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <new>

#include "platform/console_stream.h"
#include "platform/win32/console_events.h"
#include "platform/win32/system_calls.h"

namespace platform {
namespace {

// The handler runs on a thread of its own; the guard keeps it from marking a file for deletion
// just as the main thread creates it or gives the new file the data file's name. One for each
// RunFile.
CRITICAL_SECTION guard;
HANDLE files_to_remove[2] = {};
// Set once, before the handler is in place.
EndNoteWriter end_note_writer = nullptr;

// Marked through our own handle, each file goes when the process ends and closes that handle.
void RemoveRegisteredFiles() {
  for (HANDLE file : files_to_remove) {
    if (file != nullptr) {
      FILE_DISPOSITION_INFO disposition = {TRUE};
      win32::calls.SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                              sizeof disposition);
    }
  }
}

BOOL WINAPI OnControl(DWORD event) {
  if (!win32::EndsTheRun(event)) return FALSE;
  ::EnterCriticalSection(&guard);  // held until the process is gone
  RemoveRegisteredFiles();
  end_note_writer(Ending::kInterrupted);
  ::ExitProcess(kInterruptedStatus);
}

// Called where an allocation fails: ends the run at once, as an interrupt would.
void OnOutOfMemory() {
  ::EnterCriticalSection(&guard);
  RemoveRegisteredFiles();
  end_note_writer(Ending::kOutOfMemory);
  ::ExitProcess(kOutOfMemoryStatus);
}

}  // namespace

SignalGuard::SignalGuard() { ::EnterCriticalSection(&guard); }

SignalGuard::~SignalGuard() { ::LeaveCriticalSection(&guard); }

// The file is shared with nobody while it is open, so its handle alone tells which it is.
void RemoveOnSignal(RunFile which, const char*, const FileIdentity&, const FileHandle& file) {
  files_to_remove[static_cast<int>(which)] = file.native();
}

void ForgetOnSignal(RunFile which) { files_to_remove[static_cast<int>(which)] = nullptr; }

// The handler's setting fails only for invalid arguments, which these are not; should it fail all
// the same, Ctrl-C ends the process as the system does, with the temporary file left for the next
// run to remove.
void StartProcess(EndNoteWriter write_end_note) {
  end_note_writer = write_end_note;
  ::InitializeCriticalSection(&guard);
  // Taken now, as the program was started: what its window is does not change with the run.
  (void)ConsoleIsOwnWindow();
  (void)win32::calls.SetConsoleCtrlHandler(OnControl, TRUE);
  // A drive that is not ready is a failed operation, never a dialog that waits for the user.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  std::set_new_handler(OnOutOfMemory);
}

void EndProcess(int status) {
  // The run is over: the handler waits at the guard until the process is gone, rather than find it
  // half torn down.
  ::EnterCriticalSection(&guard);
  std::exit(status);
}

}  // namespace platform
