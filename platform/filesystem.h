// Names in the current folder.
#pragma once

namespace platform {

// True when the folder holds an entry of that name, of any kind: a file whatever its permissions, a
// folder, a link (not followed). Opens nothing; any error of the search counts as "no such entry".
bool EntryExists(const char* name);

}  // namespace platform
