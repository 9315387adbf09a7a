// The steps that each host supplies for the data file, and the looks at an open file or a name
// that both files need; each host's data_file.cpp has them. Their order and the checks are written
// once for every host, in platform/data_file.cpp; each step is a thin wrapper over the host's own
// calls and returns the host's reason, or the step that failed with it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "platform/file_handle.h"
#include "platform/file_state.h"

namespace platform::host {

// The identity of an open file.
[[nodiscard]] Result<FileIdentity> IdentityOf(const FileHandle& file);

// The data file, in the order DataFile::Open takes these steps:
//   1. AcceptEntry: what stands under `name` may be converted, refused before it is opened: a
//      regular file (a link, a FIFO, a socket, a device each give their Condition, a directory
//      EISDIR) that the user may write (Condition::kReadOnly where the user may mark it writable).
//   2. OpenForConversion: opens it for reading, never following a link and never waiting; the
//      failure names its step, kLock where another program's hold refused the open itself.
//   3. KeepOthersOut: locks it against other programs (kLockedByOther, kOpenForWriting,
//      kLeasedByOther, kOpenByOther); true when a lease now tells of any later writer.
//   4. AcceptOpened: what was opened is still a file that may be converted, as in 1; its state.
[[nodiscard]] Status AcceptEntry(const char* name);
[[nodiscard]] StepResult<FileHandle> OpenForConversion(const char* name);
[[nodiscard]] Result<bool> KeepOthersOut(const FileHandle& file);
struct OpenedFile {
  FileState state;
  std::uint64_t links = 1;  // its names in all, this one included (hard links)
};
[[nodiscard]] Result<OpenedFile> AcceptOpened(const FileHandle& file);

// The state of an open file, to compare with the one it had.
[[nodiscard]] Result<FileState> StateOf(const FileHandle& file);
// Whether the host has told of another program's writer or deletion of the open data file since
// it was opened (a broken lease on Linux, a deletion pending on Windows), which its state may not
// show yet.
[[nodiscard]] Result<bool> OtherProgramNoticed(const FileHandle& file, bool leased);

// What `name` in the current directory is, the entry itself and never what a link points to.
struct Entry {
  FileIdentity identity;
  bool is_directory = false;
  bool is_regular_file = false;
  std::uint64_t length = 0;  // of a regular file
};
// Nothing when there is no such entry.
[[nodiscard]] Result<std::optional<Entry>> LookUp(const char* name);

}  // namespace platform::host
