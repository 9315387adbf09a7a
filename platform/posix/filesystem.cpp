#include "platform/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_error.h"

namespace platform {

using posix::Error;
using posix::LastError;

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
    const int reason = errno;
    ::close(folder);
    return Error(reason);
  }
  if (::close(folder) != 0) return LastError();
  return {};
}

}  // namespace platform
