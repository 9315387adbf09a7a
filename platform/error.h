// Errors of the host layer, as values.
//
// A host call that can fail returns Status or Result<T>, whose error is a std::error_code; a step
// of the work on the two files returns StepResult<T>, whose error is a Failure: the Step that was
// being done and that error code as its reason. The code is the host's own reason (on Linux an
// errno value, in std::generic_category; on Windows the system's error number, in its own
// category, whose default_error_condition() is the errno it stands for), a few errno values that
// the program finds itself, or one of the program's conditions below, in platform::Category().
// Checks of a reason compare errno conditions. The host's reasons come with its own words
// (message()); the conditions with none: the program's messages name them (console/texts.h).
// A few calls that only feed a message or a decision cannot fail in a way worth telling, and say
// so where they are declared (an empty string, a plain bool).
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

namespace platform {

using Status = std::expected<void, std::error_code>;
template <typename T>
using Result = std::expected<T, std::error_code>;

// Conditions that the program detects itself, for which the host has no error number.
enum class Condition {
  kEndedEarly = 1,   // a file ended before the record asked for: it shrank while being read
  kBusy,             // another converter is at work in the same directory
  kDirectoryLocked,  // the directory's lock is held: by another converter, or by any other program
  kLockedByOther,    // another program holds a lock on the file
  kOpenForWriting,   // another program has the file open for writing, or mapped writable
  kLeasedByOther,    // another program holds a lease on the file (a file server, say)
  kOpenByOther,      // another program has the file open in a way that excludes ours (Windows)
  kReplaced,         // the name came to refer to another file between opening and locking
  kIsTheDataFile,    // the leftover temporary file is the data file under a second name
  kChangedByOther,   // another program changed the data file while it was being converted
  kTempReplaced,     // another program put another entry under the temporary file's name
  kReadOnly,         // the data file is marked read-only, and the user may mark it writable
  kMountPoint,       // another file is mounted over the data file's name: no rename can replace it
  // What a name refers to when it is not a regular file, and so not a data file.
  kSymbolicLink,
  kFifo,
  kSocket,
  kDevice,
};

const std::error_category& Category();
std::error_code MakeError(Condition condition);

// The reason for a write that took no byte at all, to a file or to the console: the device is
// full. Every host gives this same errno, since its own number for it differs (Windows' 28 is
// another error altogether).
inline std::error_code NothingWritten() { return {ENOSPC, std::generic_category()}; }

// True for the conditions that say what kind of entry a name is rather than what went wrong.
bool IsEntryKind(std::error_code error);

// The steps of the work on the two files, for saying which one failed.
enum class Step {
  kLockDirectory,   // the directory: taking its lock against other converters
  kOpen,            // the data file: opening it, as a regular file
  kLock,            // ... and locking it against other converters and other programs
  kRead,            // ... and reading it
  kRemoveLeftover,  // the temporary file: removing a leftover of its name
  kCreate,          // ... making it
  kWrite,           // ... writing it and flushing it to the disk
  // ... giving it what the data file has: its owner, its group, its permissions (the permission
  // bits and the access list), its other attributes
  kKeepOwner,
  kKeepGroup,
  kKeepSetUserId,  // ... the set-user-ID and set-group-ID bits, which the system may drop
  kKeepSetGroupId,
  kKeepPermissions,
  kKeepExtendedAttributes,  // ... (Linux) its extended attributes
  kKeepFileAttributes,  // ... (Windows) its file attributes: hidden, system, archive, not indexed
  kKeepFlags,           // ... the inode flags that a user may set (chattr)
  kKeepProject,     // ... (Linux) its project ID, extended flags and extent-size hints (FSSETXATTR)
  kReplace,         // ... renaming it over the data file, once the data file is found unchanged
  kFlushDirectory,  // ... making its new name durable: after the rename
};

struct Failure;
// The result of a step of the work on the two files: its value, or which step failed and why.
template <typename T>
using StepResult = std::expected<T, Failure>;

struct Failure {
  Step step;
  std::error_code reason;
  // For an owner or a group that only someone else may give: whose it is, and who we run as; no
  // one when the super-user itself was refused, by the filesystem.
  std::string kept = {};
  std::string runner = {};
  // The capability that the process lacked, where that was why (CAP_CHOWN, say); none when the
  // process had it and the filesystem refused all the same.
  std::string lacking = {};
  // For a project ID that the directory would not let the new file keep: the directory's own.
  std::string directory_project = {};
  // Why the temporary file stays under its name after the failure, when it could not be removed.
  std::error_code copy_left = {};
};

// The failure of `step` for `reason`, as a StepResult of any type takes it.
inline std::unexpected<Failure> Fail(Step step, std::error_code reason) {
  return std::unexpected(Failure{step, reason});
}

}  // namespace platform
