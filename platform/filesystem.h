// Names in the current directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// Whose the file `name` is, for the message that says why it may not be written: the owner's name
// (or number), empty when the host cannot say or the file is the process's own user's.
std::string OtherOwnerOf(const char* name);

// Whether the process may see what every user's programs hold open: the super-user may.
bool SeesEveryUsersOpenFiles();

// Whether the user's shell can find a file's other names by its number on the filesystem (the
// inode number that DataFile's identity holds): find(1) can; Windows' own tools give no such
// search to an ordinary user.
bool FindsNamesByFileNumber();

// The bytes free for this process on the current directory's filesystem, for the message on a full
// disk; empty when the host cannot say.
std::optional<std::uint64_t> FreeBytesHere();

// Whether `error` says that a disk quota, rather than the disk, has no room left.
bool IsQuotaExceeded(std::error_code error);

// The current directory's full name, for messages; empty when the host cannot say.
std::string CurrentDirectory();

// What the symbolic link `name` points to, as it is stored, for messages; empty when the host
// cannot say (or, on Windows, does not read a reparse point's target).
std::string LinkTarget(const char* name);

}  // namespace platform
