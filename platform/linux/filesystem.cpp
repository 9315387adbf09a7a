/*
 * Answers questions about the current directory and the entries in it. Names are looked up with
 * lstat, so a symbolic link is described itself, not its target. Only the directory listing
 * reports why it failed; the other lookups give an empty answer.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/linux_error.h"
#include "platform/linux/user_name.h"

namespace platform {

Result<std::vector<std::string>> DirectoryEntries(bool (*wanted)(std::string_view)) {
  DIR* directory = ::opendir(".");
  if (directory == nullptr) return linux_host::LastError();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
        wanted(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  // Saved before closedir can overwrite it.
  const int reason = errno;
  ::closedir(directory);
  if (reason != 0) return linux_host::Error(reason);
  return names;
}

ReadOnlyMark ReadOnlyMarkOf(const char* name) {
  struct stat status;
  if (::lstat(name, &status) != 0) return {};
  std::string mode;
  // Octal digits, lowest first, each put in front, padded to three: 04755 gives "4755", 0040 gives
  // "040".
  for (unsigned bits = status.st_mode & 07777; bits != 0 || mode.size() < 3; bits >>= 3) {
    mode.insert(mode.begin(), static_cast<char>('0' + (bits & 7)));
  }
  return {.mode = mode};
}

// Empty when the file is the effective user's own, and also when it cannot be looked up.
std::string OtherOwnerOf(const char* name) {
  struct stat status;
  if (::lstat(name, &status) != 0 || status.st_uid == ::geteuid()) return {};
  return linux_host::UserName(status.st_uid);
}

bool SeesEveryUsersOpenFiles() { return ::geteuid() == 0; }

bool FindsNamesByFileNumber() { return true; }

// Widened to 64 bits before the multiplication, so that a large disk does not overflow it.
std::optional<std::uint64_t> FreeBytesHere() {
  struct statvfs status;
  if (::statvfs(".", &status) != 0) return {};
  // f_bavail: what an unprivileged process may use, without the blocks kept for root.
  return static_cast<std::uint64_t>(::geteuid() == 0 ? status.f_bfree : status.f_bavail) *
         status.f_frsize;
}

bool IsQuotaExceeded(std::error_code error) {
  return error.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
}

std::string CurrentDirectory() {
  char name[4096];
  if (::getcwd(name, sizeof name) == nullptr) return {};
  return name;
}

std::string LinkTarget(const char* name) {
  struct stat status;
  if (::lstat(name, &status) != 0 || !S_ISLNK(status.st_mode)) return {};
  // The target's length as stat gives it, and one byte more to see that it did not grow meanwhile.
  std::vector<char> target(static_cast<std::size_t>(status.st_size) + 1);
  // readlink cuts a long target silently and adds no terminator: with a size of 5 the buffer holds
  // 6, and 6 bytes returned may be a cut target.
  const ssize_t length = ::readlink(name, target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return {};
  return std::string(target.data(), static_cast<std::size_t>(length));
}

}  // namespace platform
