// The host's errno, as the error value the rest of the program reports.
#pragma once

#include <cerrno>
#include <expected>
#include <system_error>

namespace platform::linux_host {

// The reason for the errno value `number`, and for the last call's.
inline std::error_code Reason(int number) { return {number, std::generic_category()}; }
inline std::error_code LastReason() { return Reason(errno); }

// The same, as the error of a Status or Result.
inline std::unexpected<std::error_code> Error(int number) {
  return std::unexpected(Reason(number));
}
inline std::unexpected<std::error_code> LastError() { return Error(errno); }

// What a filesystem answers for a notion it does not have at all (extended attributes, access
// lists, inode flags, leases, locks). Not ENOSYS: no filesystem answers that for these calls; a
// sandbox's filter does, or an emulator, and the file may have all the same what it hides.
constexpr bool IsUnsupported(int number) { return number == ENOTSUP || number == EOPNOTSUPP; }

// ... for locks, which some network filesystems refuse in words of their own. A lock that cannot be
// had at all (ENOSYS: a filter, an old kernel) leaves the run as a filesystem without locks does:
// the checks of the names and of the file's state do alone, and nothing of the file is lost by it.
constexpr bool IsWithoutLocks(int number) {
  return IsUnsupported(number) || number == ENOSYS || number == ENOLCK || number == EINVAL ||
         number == EBADF;
}

// ... for inode flags, which filesystems without them refuse as an unknown request.
constexpr bool IsWithoutInodeFlags(int number) {
  return IsUnsupported(number) || number == ENOTTY || number == EINVAL;
}

// ... for an owner, a mode or an access list that the filesystem fixes itself for every file (FAT,
// say): it refuses every change of them, through FUSE with ENOSYS where its program has no such
// operation. Taken so only where the new file has what the old one has all the same.
constexpr bool IsFixedByFilesystem(int number) {
  return IsUnsupported(number) || number == EPERM || number == ENOSYS;
}

}  // namespace platform::linux_host
