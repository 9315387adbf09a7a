// The steps that each host supplies for the data file and the temporary file. Their order, the
// signal guards and the checks are written once for every host, in platform/data_file.cpp and
// platform/temp_file.cpp; each step here is a thin wrapper over the host's own calls and returns
// the host's reason (or, where it says so, the step that failed with it).
#pragma once

#include <optional>

#include "platform/data_file.h"
#include "platform/error.h"
#include "platform/file_handle.h"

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

// Removes the entry `name` itself. A Windows file that another converter holds open gives
// Condition::kBusy.
[[nodiscard]] Status Remove(const char* name);

// Creates `name` afresh, failing when any entry of that name exists, a link included: open for
// writing and readable by the current user alone.
[[nodiscard]] Result<FileHandle> CreateExclusive(const char* name);

// Fails when the new file could not be given what the data file has that only its holder may give
// (its owner, its group, its set-group-ID bit), before anything is made or written: the failure
// that KeepBeforeWriting or KeepAfterWriting would meet later, said first.
[[nodiscard]] StepResult<void> CheckKeepable(const DataFile& model);

// Gives `file`, the new file, still empty, what must be set before its first byte is written, and
// what had better be refused before a whole copy is made (on Linux, its owner and group).
[[nodiscard]] StepResult<void> KeepBeforeWriting(const FileHandle& file, const DataFile& model);

// Gives `file`, the new file, the rest of what the data file has that its users rely on, setting
// only what differs. A failure names what could not be kept.
[[nodiscard]] StepResult<void> KeepAfterWriting(const FileHandle& file, const DataFile& model);

// Everything written to `file` is on the disk.
[[nodiscard]] Status Flush(const FileHandle& file);

// Done with the new file, which is flushed, before its rename; the reason when its close reports a
// write that failed after all.
[[nodiscard]] Status FinishBeforeRename(FileHandle& file);

// Whether renaming a file over `target`, while it is open, replaces it in one step where it lies.
bool ReplacesOpenFiles(const FileHandle& target);

// Gives the new file `from`, held as `file` (still open where FinishBeforeRename keeps it so), the
// name `to` in one step, replacing the file of that name.
[[nodiscard]] Status RenameOver(FileHandle& file, const char* from, const char* to);

// Removes the new file `name` that this run made and holds as `file`, unless the name has come to
// refer to another file (`identity` tells), and closes it. The reason when its name stays.
[[nodiscard]] Status RemoveOwn(FileHandle& file, const char* name, const FileIdentity& identity);

// The current directory's entries, and so a new name in it, are on the disk.
[[nodiscard]] Status FlushDirectory();

}  // namespace platform::host
