// Giving the new file what the file it replaces has, so that the conversion changes who may do
// what with the data in no way: its owner and group, its permission bits and access list, the
// extended attributes that copying tools keep, and the inode flags that a user may set.
#pragma once

#include "platform/error.h"

namespace platform::linux_host {

// Only what differs is set, so a filesystem without owners, modes, access lists or attributes
// (FAT, say, where every file looks the same) needs no call it does not support. What cannot be
// kept is a failure, with the stage that names it; `file` may then have been given some of it.
// The owner and group are KeepBeforeWriting's, which comes first.
StepResult<void> KeepAfterWriting(int file, int model);

// Whether a new file that this process makes could be given what `model` has that only its owner,
// a member of its group or the super-user may give: its owner, its group, its set-group-ID bit.
// Answered from what the system says of the process and the files, before the new file is made.
StepResult<void> CheckKeepable(int model);

// What must be given to `file` while it is still empty: its owner and group, so that a refusal
// comes before the copy, and the inode flags that decide how its data are stored (compression, no
// copy on write).
StepResult<void> KeepBeforeWriting(int file, int model);

}  // namespace platform::linux_host
