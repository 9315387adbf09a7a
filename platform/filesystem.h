// Names in the current folder.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The names of all the folder's entries, of every kind: files whatever their permissions or
// attributes, folders, links (not followed), and so on; "." and ".." aside. Opens nothing else.
[[nodiscard]] Result<std::vector<std::string>> FolderEntries();

// The current folder's full name, for messages; empty when the host cannot say.
std::string CurrentFolder();

}  // namespace platform
