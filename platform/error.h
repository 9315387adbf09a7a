// Errors of the host layer, as values.
//
// A host call that can fail returns Status or Result<T>, whose error is a std::error_code; a step
// of the work on the two files returns StepResult<T> (platform/failure.h), whose error is a
// Failure: the Step that was being done, that error code as its reason, and what the user must be
// told of it. The code is the host's own reason (on Linux an
// errno value, in std::generic_category; on Windows the system's error number, in its own
// category, whose default_error_condition() is the errno it stands for), a few errno values that
// the program finds itself, or one of the program's conditions below, in platform::Category().
// Checks of a reason compare errno conditions. The host's reasons come with its own words
// (message()); the conditions with none: the program's messages name them (console/texts.h).
// A few calls that only feed a message or a decision cannot fail in a way worth telling, and say
// so where they are declared (an empty string, a plain bool).
#pragma once

#include <algorithm>
#include <cerrno>
#include <expected>
#include <initializer_list>
#include <system_error>

namespace platform {

using Status = std::expected<void, std::error_code>;
template <typename T>
using Result = std::expected<T, std::error_code>;

// Conditions that the program detects itself, for which the host has no error number.
enum class Condition {
  kEndedEarly = 1,  // a file ended before the record asked for: it shrank while being read
  // (Windows) the converters' own lock is held: the directory's mutex, or a temporary file held
  // open and shared with nobody, as a converter at work holds its own
  kBusy,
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
  kDeletePending,    // the file was removed, but its name stays while another program has it open
  // What a name refers to when it is not a regular file, and so not a data file.
  kSymbolicLink,
  kFifo,
  kSocket,
  kDevice,
  kIgnoredByFilesystem,   // the filesystem answered a change with success, and did not make it
  kCannotFlushDirectory,  // the filesystem cannot flush a directory at all
};

const std::error_category& Category();
std::error_code MakeError(Condition condition);

// The reason for a write that took no byte at all, to a file or to the console: the device is
// full. Every host gives this same errno, since its own number for it differs (Windows' 28 is
// another error altogether).
inline std::error_code NothingWritten() { return {ENOSPC, std::generic_category()}; }

// True for the conditions that say what kind of entry a name is rather than what went wrong.
bool IsEntryKind(std::error_code error);

// Whether `error` stands for one of the errno `numbers`, by the condition it means, so that a
// host's own error numbers (Windows') count as the errno values they mean.
inline bool IsOneOf(std::error_code error, std::initializer_list<int> numbers) {
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() != std::generic_category()) return false;
  return std::find(numbers.begin(), numbers.end(), condition.value()) != numbers.end();
}

}  // namespace platform
