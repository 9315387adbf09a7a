// Which file a stat of the Linux host describes, whatever it is called.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/file_state.h"

namespace platform::linux_host {

// Only reads `status`: safe in a signal handler.
inline FileIdentity IdentityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace platform::linux_host
