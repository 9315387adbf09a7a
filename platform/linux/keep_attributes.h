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
// attributes (FAT, say, where every file looks the same) needs no call it does not support, and
// reads back what it set: a filesystem may answer a change with success and not make it
// (facts::Ignored, Condition::kIgnoredByFilesystem). What cannot be kept is a failure that names
// the step being done; `file` may then have been given some of it. A refusal that comes from what
// the process may do names the capability it lacks; a failed look at `model` itself is a failure
// to read the data file (kRead). Only a filesystem's own answer that it has no such thing
// (EOPNOTSUPP) means that `model` has none to keep; ENOSYS, a sandbox's or an emulator's answer,
// is a failure like any other (but see ExtendedFlagsOf in keep_attributes.cpp).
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
// whole copy is made: tried on the empty file and read back. The owner and group, a change of mode
// with its set-ID bits (tried with modes that let no one else in; the file keeps kPrivateMode
// until it is written), a look at the access list, the inode flags but synchronous updates (those
// that decide how data are stored among them: compression, no compression, no copy on write), the
// project ID and extent layout, the extended attributes.
StepResult<void> KeepBeforeWriting(int file, int model);

// The permissions, which the file keeps from others until now; what the writes may have cleared
// (the file's capabilities), given again; and synchronous updates, which would have slowed the
// copy; each read back, and the owner and group once more.
StepResult<void> KeepAfterWriting(int file, int model);

}  // namespace platform::linux_host
