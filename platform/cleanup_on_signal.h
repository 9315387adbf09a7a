// For TempFile and the hosts' handlers of platform/process.h: the file that the handlers remove,
// the guard that holds those signals back while it changes hands, and the note that they write.
//
// Register and deregister only with a SignalGuard alive, so that no handler runs between making the
// file and registering it, or between renaming it and deregistering it.
#pragma once

#include "platform/data_file.h"
#include "platform/file_handle.h"

namespace platform {

// Holds back the handled signals for its lifetime; they are delivered when it ends.
class SignalGuard {
 public:
  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
};

// `name`, the file `identity` open as `file`, goes if a handled signal ends the process, unless the
// name has come to refer to another file. `name` must stay valid until ForgetOnSignal(). At most
// one file is held.
void RemoveOnSignal(const char* name, const FileIdentity& identity, const FileHandle& file);
void ForgetOnSignal();
// The new file has replaced the data file: from now on the notes say that it was converted.
void NoteReplaced();

// For the handlers, which call it last: the note for `ending` that SetEndNotes gave, as the data
// file now stands, after ending a console line left open. Async-signal-safe, and allocates nothing.
enum class Ending { kInterrupted, kOutOfMemory };
void WriteEndNote(Ending ending);

}  // namespace platform
