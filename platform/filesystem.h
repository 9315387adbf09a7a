// Names in the current directory, and what the host says of its filesystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/file_handle.h"

namespace platform {

// The names of the directory's entries of every kind that `wanted` accepts: files whatever their
// permissions or attributes, directories, links (not followed), and so on; "." and ".." aside.
// Only those are kept, however many entries the directory has. Opens nothing else.
[[nodiscard]] Result<std::vector<std::string>> DirectoryEntries(bool (*wanted)(std::string_view));

// Whether the user's shell can find a file's other names by its number on the filesystem (the
// inode number that DataFile's identity holds): find(1) can; Windows' own tools give no such
// search to an ordinary user.
bool FindsNamesByFileNumber();

// Whether the user's shell has a command that cuts a file to a given length (truncate(1));
// Windows' own tools give none that every user may run.
bool CutsFilesToALength();

// What the filesystem of the open `file` (a file, or the directory) has free for this process,
// for the line of a full disk: each empty where the host cannot say.
struct FreeRoom {
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> inodes;  // files it can still hold (Linux)
};
FreeRoom FreeRoomOf(const FileHandle& file);

// Whether `error` says that a disk quota, rather than the disk, has no room left.
bool IsQuotaExceeded(std::error_code error);

// The current directory's full name, for messages; empty when the host cannot say.
std::string CurrentDirectory();

}  // namespace platform
