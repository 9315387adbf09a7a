// For TempFile alone: the file that the signal handlers of platform/process.h remove, and the guard
// that holds those signals back while it changes hands.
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

}  // namespace platform
