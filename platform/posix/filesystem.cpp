/*
 * Looks a name up without opening it.
 */
#include "platform/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

bool EntryExists(const char* name) {
  struct stat status;
  // A dangling link counts as existing; any failure reads as absent.
  return ::fstatat(AT_FDCWD, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace platform
