/*
 * Answers host questions through POSIX calls: which wanted names the working directory holds, how
 * much room a file's filesystem has left, whether an error means an exhausted quota. The functions
 * share no state.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/linux_error.h"

namespace platform {

Result<std::vector<std::string>> DirectoryEntries(bool (*wanted)(std::string_view)) {
  DIR* directory = ::opendir(".");
  if (directory == nullptr) return linux_host::LastError();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
        wanted(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  // Saved first, since closedir may change errno.
  const int reason = errno;
  ::closedir(directory);
  if (reason != 0) return linux_host::Error(reason);
  return names;
}

bool FindsNamesByFileNumber() { return true; }

bool CutsFilesToALength() { return true; }

FreeRoom FreeRoomOf(const FileHandle& file) {
  struct statvfs status;
  // No figures on failure, which Reserve does not take for a full disk.
  if (::fstatvfs(file.native(), &status) != 0) return {};
  // What an unprivileged process may use, without the blocks and inodes kept for root.
  const bool root = ::geteuid() == 0;
  FreeRoom room;
  // Counted in f_frsize units and widened before multiplying: 1,000 blocks of 4,096 give 4,096,000
  // bytes.
  room.bytes =
      static_cast<std::uint64_t>(root ? status.f_bfree : status.f_bavail) * status.f_frsize;
  // A filesystem that counts no inodes (btrfs, FAT through FUSE) gives 0 for all of them.
  if (status.f_files != 0) room.inodes = root ? status.f_ffree : status.f_favail;
  return room;
}

bool IsQuotaExceeded(std::error_code error) {
  return error.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
}

std::string CurrentDirectory() {
  char name[4096];
  // A path that does not fit with its terminator gives an empty string, not a cut one.
  if (::getcwd(name, sizeof name) == nullptr) return {};
  return name;
}

}  // namespace platform
