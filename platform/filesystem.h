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

// How the host marks the file `name` as read-only, for the message that tells how to undo it:
// Linux by its permission bits, Windows by an attribute.
struct ReadOnlyMark {
  bool attribute = false;  // the read-only attribute (Windows)
  std::string mode = {};   // else the permission bits in octal, as chmod takes them ("444");
                           // empty when they cannot be read
};
ReadOnlyMark ReadOnlyMarkOf(const char* name);

// The current directory's full name, for messages; empty when the host cannot say.
std::string CurrentDirectory();

// What the symbolic link `name` points to, as it is stored, for messages; empty when the host
// cannot say (or, on Windows, does not read a reparse point's target).
std::string LinkTarget(const char* name);

}  // namespace platform
