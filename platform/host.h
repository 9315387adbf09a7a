// The steps that each host supplies for the temporary file (and, in platform/data_file_host.h,
// for the data file); each host's host.cpp has them. Their order, the signal guards and the checks
// are written once for every host, in core/temp_file.cpp; each step here is a thin wrapper over the
// host's own calls and returns the host's reason, or the step that failed with it and its facts.
//
// `model` is the data file, open; `directory` the current directory, as the directory lock holds
// it (platform/directory_lock.h).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/data_file_host.h"
#include "platform/error.h"
#include "platform/failure.h"
#include "platform/file_handle.h"
#include "platform/file_state.h"

namespace platform::host {

// Removes the entry `name` itself: true; false where there is no such entry (any more). A Windows
// file that another program holds open gives Condition::kOpenByOther, after the same wait as the
// data file's open, and is left as it was; one whose name stays all the same, until another
// program closes it, Condition::kDeletePending.
[[nodiscard]] Result<bool> Remove(const char* name);

// Creates `name` afresh, failing when any entry of that name exists, a link included: open for
// writing and readable by the current user alone.
[[nodiscard]] Result<FileHandle> CreateExclusive(const char* name);

// Fails, before anything is made or written, when the directory would not let the new file keep
// what the data file has (on Linux, a project ID other than the one the directory gives its files:
// kKeepProject with facts::ProjectRefused).
[[nodiscard]] StepResult<void> CheckKeepable(const FileHandle& model, const FileHandle& directory);

// Gives `file`, the new file, still empty, what must be set before its first byte is written, and
// tries what had better be refused before a whole copy is made (on Linux, its owner and group, its
// mode with the set-ID bits, how its data are stored, its extended attributes; on Windows, its
// owner: facts::OwnerNotKept where it cannot be given).
[[nodiscard]] StepResult<void> KeepBeforeWriting(const FileHandle& file, const FileHandle& model);

// Gives `file`, the new file, the rest of what the data file has that its users rely on, setting
// only what differs. A failure names what could not be kept.
[[nodiscard]] StepResult<void> KeepAfterWriting(const FileHandle& file, const FileHandle& model);

// Makes sure of room on the disk for `bytes` of `file`, the new file, before its first byte is
// written, so that a disk too small is found at once rather than after most of a copy; its length
// stays as written. Where reserving the room costs nothing (on Linux, ext4 and xfs) it is
// reserved; where the filesystem's free room is exact and reserving it would slow the copy
// (tmpfs), the free room is compared with `bytes`; elsewhere it is left to the writes. Fails only
// for want of room (ENOSPC, EDQUOT).
[[nodiscard]] Status Reserve(const FileHandle& file, std::uint64_t bytes);

// Everything written to `file` is on the disk.
[[nodiscard]] Status Flush(const FileHandle& file);

// Done with the new file, which is flushed, before its rename; the reason when its close reports a
// write that failed after all.
[[nodiscard]] Status FinishBeforeRename(FileHandle& file);

// Whether renaming a file over `target`, while it is open, replaces it in one step where it lies.
// When the host cannot tell, each answers what its usual filesystems do, so that the rename works
// there: Linux yes (only FUSE filesystems move an open target aside), Windows no (without POSIX
// semantics, which the volume must announce, no open target is replaced at all).
bool ReplacesOpenFiles(const FileHandle& target);

// Exchanges the names `from` and `to` in one step, where the filesystem can: `to` then names the
// file that `from` named, and `from` the one that `to` named, and neither name is without its file
// at any instant, not even in a crash. False, having changed nothing, where the filesystem or the
// host has no such step (RenameOver must do then); ENOENT where either name has no entry.
[[nodiscard]] Result<bool> ExchangeNames(const char* from, const char* to);

// Gives the new file `from`, held as `file` (still open where FinishBeforeRename keeps it so), the
// name `to` in one step, replacing the file of that name. `closed_target` is the state of that
// file as it was opened, when it was closed for the rename (ReplacesOpenFiles said no): a rename
// that waits for another program then gives up as soon as the file under `to` is no longer in
// that state (Condition::kChangedByOther). Nothing when the target is still open. On Windows the
// rename is written through to the disk as it is made, where the system can.
[[nodiscard]] Status RenameOver(FileHandle& file, const char* from, const char* to,
                                const std::optional<FileState>& closed_target);

// Removes the new file `name` that this run made and holds as `file`, unless the name has come to
// refer to another file (`identity` tells), and closes it. The reason when its name stays.
[[nodiscard]] Status RemoveOwn(FileHandle& file, const char* name, const FileIdentity& identity);

// Whether `directory`, the current one, open, has been removed: no name can be found in it now.
[[nodiscard]] Result<bool> IsRemoved(const FileHandle& directory);

// The entries of `directory`, the current one, and so a new name in it, are on the disk.
// Condition::kCannotFlushDirectory where its filesystem cannot flush a directory at all (some FUSE
// and network filesystems): it puts the names on its disk in its own time. On Windows, whose
// RenameOver writes the rename through to the disk, a directory that cannot be opened for its
// flush (another program's open keeps it out) leaves nothing more to do.
[[nodiscard]] Status FlushDirectory(const FileHandle& directory);

}  // namespace platform::host
