// Giving the new file what the file it replaces has, so that the conversion changes who may do
// what with the data in no way: its owner and group, its permission bits and access list, the
// extended attributes that copying tools keep, the inode flags that its owner may set, and its
// project ID and extent layout.
//
// The calling sequence, `model` being the data file and `file` the new one:
//   1. CheckKeepable(model), before the new file is made;
//   2. KeepBeforeWriting(file, model), on the new file while it is still empty;
//   3. KeepAfterWriting(file, model), once every record is written.
// Each sets only what differs, so that a filesystem without owners, modes, access lists or
// attributes (FAT, say, where every file looks the same) needs no call it does not support. What
// cannot be kept is a failure that names the step being done; `file` may then have been given
// some of it. A refusal that comes from what the process may do names the capability it lacks;
// a failed look at `model` itself is a failure to read the data file (kRead).
#pragma once

#include <sys/stat.h>

#include "platform/error.h"
#include "platform/failure.h"

namespace platform::linux_host {

// The new file's mode until it is complete: its owner's alone.
inline constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;

// Fails (kKeepProject, EXDEV) where `directory` gives its files a project ID other than the data
// file's: the filesystem would refuse to rename the new file over it.
StepResult<void> CheckKeepable(int model, int directory);

// Everything that holds only for data written after it, or that had better be refused before a
// whole copy is made: tried on the empty file and read back. The owner and group, the mode with
// its set-ID bits (tried with kPrivateMode's bits, which the file keeps until it is written), the
// inode flags but synchronous updates (those that decide how data are stored among them:
// compression, no compression, no copy on write), the project ID and extent layout, the extended
// attributes.
StepResult<void> KeepBeforeWriting(int file, int model);

// The permissions, which the file keeps from others until now; what the writes may have cleared
// (the file's capabilities), given again; and synchronous updates, which would have slowed the
// copy.
StepResult<void> KeepAfterWriting(int file, int model);

}  // namespace platform::linux_host
