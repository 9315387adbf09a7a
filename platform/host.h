// The few steps that each host supplies for the temporary file (platform/temp_file.cpp holds their
// order, the signal guards and the checks, once for every host). Each is a thin wrapper over the
// host's own calls that returns the host's reason.
#pragma once

#include <optional>

#include "platform/data_file.h"
#include "platform/error.h"
#include "platform/file_handle.h"

namespace platform::host {

// The identity of an open file.
[[nodiscard]] Result<FileIdentity> IdentityOf(const FileHandle& file);

// What `name` in the current folder is, the entry itself and never what a link points to.
struct Entry {
  FileIdentity identity;
  bool is_folder = false;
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

// Fails, as KeepAttributes would, when the new file could not be given what the data file has that
// only its holder may give (its owner or group), before anything is made or written.
[[nodiscard]] StepResult<void> CheckKeepable(const DataFile& model);

// Gives `file`, the new file, still empty, what must be set before its first byte is written, and
// what had better be refused before a whole copy is made (on Linux, its owner and group).
[[nodiscard]] StepResult<void> KeepBeforeWriting(const FileHandle& file, const DataFile& model);

// Gives `file`, the new file `name`, all that the data file has that its users rely on, setting
// only what differs. A failure names what could not be kept.
[[nodiscard]] StepResult<void> KeepAttributes(const FileHandle& file, const char* name,
                                              const DataFile& model);

// Reserves room on the disk for `bytes` of `file`, the new file, before its first byte is written,
// so that a disk too small is found at once rather than after most of a copy; its length stays as
// written. Fails only for want of room (a full disk, a quota); a filesystem that cannot reserve
// room, or one that would store the file otherwise for it, is left to the writes.
[[nodiscard]] Status Reserve(const FileHandle& file, std::uint64_t bytes);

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

// The current folder's entries, and so a new name in it, are on the disk.
[[nodiscard]] Status FlushFolder();

}  // namespace platform::host
