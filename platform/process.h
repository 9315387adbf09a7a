// The start and the end of the process, and the signals that end it early.
//
// Call core::SetFirstEndNotes(), then StartProcess(core::WriteEndNote), first. From then on:
//   - the user's interrupt (Ctrl-C, Ctrl-Break) ends the process with kInterruptedStatus;
//   - termination (SIGTERM, SIGHUP, SIGQUIT, and every other signal that ends a process unless it
//     is caught and that another process may send: SIGUSR1, SIGALRM, the real-time ones, ...) ends
//     it as that signal would, so that its parent sees what ended it; Windows has no such signals,
//     and its console's close, log-off and shut-down events end it with kInterruptedStatus too;
//   - SIGIO that breaks no lease of the data file changes nothing;
//   - either way, the files of the run that are not yet the user's go first (the temporary file
//     being written, core/temp_file.h, and the file of the bytes after the last whole record,
//     core/stray_bytes.h), and the handler has the note written on the error stream by the
//     `write_end_note` that StartProcess was given (core/end_notes.h);
//   - memory that cannot be had, anywhere, does the same and ends the process with
//     kOutOfMemoryStatus;
//   - a signal that the parent set to be ignored stays ignored;
//   - a file-size limit (SIGXFSZ) and a reader of the console that went away (SIGPIPE) do not end
//     the process: the write in question fails, and the run reports it.
// StartProcess also gives each closed standard stream a harmless place holder, so that no file the
// program opens can take a stream's place and receive its text.
#pragma once

#include "platform/file_handle.h"
#include "platform/file_state.h"

namespace platform {

inline constexpr int kInterruptedStatus = 255;
inline constexpr int kOutOfMemoryStatus = 1;
// StartProcess could not give a closed standard stream a harmless place holder; nothing was done.
inline constexpr int kNoStandardStreamsStatus = 1;

// Why the process ends early: the user's interrupt or a termination signal, or a lack of memory.
enum class Ending { kInterrupted, kOutOfMemory };

// Writes the note for `ending`: async-signal-safe, and allocating nothing.
using EndNoteWriter = void (*)(Ending ending);

void StartProcess(EndNoteWriter write_end_note);

// Ends the process with `status`; from here on, the handled signals are held back.
[[noreturn]] void EndProcess(int status);

// For core::TempFile and core::StrayBytesFile: the files that the handlers remove, and the guard
// that holds the handled signals back while they change hands. Register and deregister only with a
// SignalGuard alive, so that no handler runs between making a file and registering it, or between
// renaming the new file and deregistering both.
//
// Holds back the handled signals for its lifetime; they are delivered when it ends. Guards nest.
class SignalGuard {
 public:
  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
};

// The run's files that the handlers remove, one of each at most: the new file, and the file that
// keeps the data file's bytes after its last whole record.
enum class RunFile { kNewFile, kStrayBytes };

// `name`, the file `identity` open as `file`, goes if a handled signal ends the process, unless the
// name has come to refer to another file. `name` must stay valid, and `file` open on Windows, until
// ForgetOnSignal(which).
void RemoveOnSignal(RunFile which, const char* name, const FileIdentity& identity,
                    const FileHandle& file);
void ForgetOnSignal(RunFile which);

}  // namespace platform
