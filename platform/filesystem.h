// Names in the current directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// The names of the directory's entries of every kind that `wanted` accepts: files whatever their
// permissions or attributes, directories, links (not followed), and so on; "." and ".." aside.
// Only those are kept, however many entries the directory has. Opens nothing else.
[[nodiscard]] Result<std::vector<std::string>> DirectoryEntries(bool (*wanted)(std::string_view));

// The current directory's full name, for messages; empty when the host cannot say.
std::string CurrentDirectory();

}  // namespace platform
