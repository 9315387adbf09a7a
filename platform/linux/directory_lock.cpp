#include "platform/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/linux_error.h"

namespace platform {

// Every converter takes an exclusive lock on the directory it works in, and keeps it until it ends:
// a second one finds it held before it touches anything. flock locks belong to the open directory,
// not to the process, and go with it however the process ends. Any program may take one on a
// directory (flock(1) does), so a lock held says only that someone holds it.
Result<DirectoryLock> DirectoryLock::Take() {
  const int descriptor = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return linux_host::LastError();
  DirectoryLock lock{FileHandle(descriptor)};  // released on every return that does not hand it on
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(MakeError(Condition::kDirectoryLocked));
    if (errno == EINTR) continue;
    // A filesystem without such locks on directories (some network filesystems): the checks of the
    // temporary file's name before its rename and its removal still keep converters apart.
    if (linux_host::IsWithoutLocks(errno)) break;
    return linux_host::LastError();
  }
  return lock;
}

// The lock goes with the directory's close.
DirectoryLock::~DirectoryLock() = default;

}  // namespace platform
