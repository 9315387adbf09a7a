// The start and the end of the process, and the signals that end it early.
//
// Call SetFirstEndNotes(), then StartProcess(), first. From then on:
//   - the user's interrupt (Ctrl-C, Ctrl-Break) ends the process with kInterruptedStatus;
//   - termination (SIGTERM, SIGHUP, SIGQUIT, and every other signal that ends a process unless it
//     is caught and that another process may send: SIGUSR1, SIGALRM, the real-time ones, ...) ends
//     it as that signal would, so that its parent sees what ended it; Windows has no such signals,
//     and its console's close, log-off and shut-down events end it with kInterruptedStatus too;
//   - SIGIO that breaks no lease of the data file changes nothing;
//   - either way, the temporary file being written goes first (platform/temp_file.h), and a note
//     that SetEndNotes gave is written on the error stream;
//   - memory that cannot be had, anywhere, does the same and ends the process with
//     kOutOfMemoryStatus;
//   - a signal that the parent set to be ignored stays ignored;
//   - a file-size limit (SIGXFSZ) and a reader of the console that went away (SIGPIPE) do not end
//     the process: the write in question fails, and the run reports it.
// StartProcess also gives each closed standard stream a harmless place holder, so that no file the
// program opens can take a stream's place and receive its text.
#pragma once

#include <string_view>

namespace platform {

inline constexpr int kInterruptedStatus = 255;
inline constexpr int kOutOfMemoryStatus = 1;
// StartProcess could not give a closed standard stream a harmless place holder; nothing was done.
inline constexpr int kNoStandardStreamsStatus = 1;

void StartProcess();

// What the process says, one line each, when it is interrupted or runs out of memory: `unchanged`
// until the new file has replaced the data file, `converted` from then on. Prepared by the caller
// before the signal can come, copied into storage of the process's own that needs no memory, and
// written as they are; empty says nothing.
struct EndNotes {
  std::string_view unchanged;
  std::string_view converted;
};
void SetEndNotes(EndNotes interrupted, EndNotes out_of_memory);
// The same, before StartProcess, so that the handlers never run without notes: no handler can run
// yet, and the guard that SetEndNotes takes exists only from StartProcess on.
void SetFirstEndNotes(EndNotes interrupted, EndNotes out_of_memory);

// Ends the process with `status`; from here on, the handled signals are held back.
[[noreturn]] void EndProcess(int status);

}  // namespace platform
