// Operations on names in the current folder.
//
// EntryExists never fails: any error of the search counts as "no such entry". The others return the
// host's reason on failure and change nothing then. Replacing one file by another is
// RecordFile::TakeNameOf.
#pragma once

#include "platform/error.h"

namespace platform {

// True when the folder holds an entry of that name, of any kind: a file whatever its permissions, a
// folder, a link (not followed). Opens nothing.
bool EntryExists(const char* name);

// Removes the entry itself, never what a link points to. An absent entry is no error; a folder is.
Status RemoveEntry(const char* name);

// Makes the current folder's entries, and so a new name in it, durable on disk.
Status SyncFolder();

}  // namespace platform
