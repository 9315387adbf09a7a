#include "platform/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::unexpected<std::error_code> LastError() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

bool EntryExists(const char* name) {
  struct stat status;
  return ::fstatat(AT_FDCWD, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

Status RemoveEntry(const char* name) {
  if (::unlink(name) != 0 && errno != ENOENT) return LastError();
  return {};
}

Status SyncFolder() {
  int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return LastError();
  if (::fsync(folder) != 0) {
    int reason = errno;
    ::close(folder);
    return std::unexpected(std::error_code(reason, std::generic_category()));
  }
  if (::close(folder) != 0) return LastError();
  return {};
}

}  // namespace platform
