// A failed step of the work on the two files, with everything its line needs, found by the step
// itself as it failed.
//
// A step returns StepResult<T>: its value, or a Failure naming the Step that was being done, the
// reason (platform/error.h), and the facts of its kind, which the step fills in at the moment it
// fails: the mode that it saw on a read-only file, the owner and the runner of a file that may not
// be given away, the room left when the disk is full, and so on. The line that reports it
// (app/failure_line.cpp) is made from the Failure alone, and never looks at the disk again: what
// stands there by then may no longer be what failed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace platform {

// The steps of the work on the data file and the files made beside it, for saying which one failed.
enum class Step {
  kLockDirectory,   // the directory: taking its lock against other converters
  kOpen,            // the data file: opening it, as a regular file
  kLock,            // ... and locking it against other converters and other programs
  kRead,            // ... and reading it: its records, or what it has beside them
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
  kKeepStrayBytes,  // the bytes after the data file's last whole record: keeping them in a file
                    // of their own beside it
  kReplace,         // the temporary file: renaming it over the data file, once that is found
                    // unchanged
  kFlushDirectory,  // ... making its new name durable: after the rename
};

// The facts that each kind of failure carries beyond its step and its reason.
namespace facts {

// The data file is marked read-only (Condition::kReadOnly): by its permission bits, in octal as
// chmod takes them ("444"), as they were when it was refused.
struct ReadOnlyMode {
  std::string mode;
};
// ... by the read-only attribute (Windows); whether the program runs in a console window of its own
// (platform::ConsoleIsOwnWindow), whose user has Explorer at hand rather than a command line.
struct ReadOnlyAttribute {
  bool own_window = false;
};

// The data file's filesystem is read-only (EROFS), and no mark of the file's can change that:
// where it is mounted, where the kernel says.
struct ReadOnlyFilesystem {
  std::optional<std::string> mount_point;
};

// A symbolic link stands under the data file's name (Condition::kSymbolicLink): what it points
// to, as it is stored; empty where it could not be read.
struct SymbolicLink {
  std::string target;
};

// The data file belongs to another user, whom the open refused (EACCES).
struct OthersFile {
  std::string owner;
};

// Another program has the data file open for writing (Condition::kOpenForWriting); whether this
// process may see every user's programs (the super-user may), and so find out which one it is.
struct OpenForWriting {
  bool sees_every_users_programs;
};

// The process lacks `capability` (CAP_CHOWN, say) to give the new file what the old one has:
// `kept` is the owner or group that it would have given (or nothing), `runner` the user it runs
// as.
struct LacksCapability {
  std::string capability;
  std::string runner;
  std::string kept = {};
};

// The process had the capability (or, for a group, was a member of it), and the filesystem
// refused the owner or the group all the same.
struct FilesystemRefused {
  std::string kept;
  bool to_member = false;  // a group that the process may give as its member, not by capability
};

// The owner of the data file (Windows), by its account's name, that the new file could not be
// given: the process may not give a file to another owner (`may_give_away` false: it lacks the
// privilege to restore files, SeRestorePrivilege), or it may, and the filesystem gave the new file
// another owner all the same. `runner` is the user it runs as.
struct OwnerNotKept {
  std::string owner;
  std::string runner;
  bool may_give_away = false;
};

// The filesystem answered a change of the new file with success, and did not make it
// (Condition::kIgnoredByFilesystem): what the old file has and what the new one has instead, as
// the line shows them (an owner, a group, a mode in octal); for an extended attribute, its name
// alone; for an access list, neither.
struct Ignored {
  std::string kept = {};
  std::string found = {};
};

// The directory gives its files a project ID of its own, and the filesystem would not rename a
// file of another project into it.
struct ProjectRefused {
  std::uint32_t project;
  std::uint32_t directory_project;
};

// The disk, or a quota (EDQUOT), had no room: the new file's whole length, and what its
// filesystem had free once the run's own copy was removed, where the host can tell.
struct NoRoom {
  std::uint64_t needed;
  std::optional<std::uint64_t> free_bytes = {};
  std::optional<std::uint64_t> free_inodes = {};
};

// The file that was to keep the bytes after the data file's last whole record could not be made,
// written or flushed (kKeepStrayBytes): the name that it was being made under, and why it stays
// there, where it could not be removed again.
struct StrayBytesFile {
  std::string name;
  std::error_code left = {};
};

// Another program changed the data file while it was converted (Condition::kChangedByOther): it
// left another file, or one that differs, under the name, or no entry there at all, or removed the
// directory itself.
struct ChangedByOther {
  bool name_gone = false;
  bool directory_gone = false;
};

// The names of the data file and of the new file were exchanged, the exchange had to be undone for
// the failure's reason, and undoing it failed too, for `undo`: each name may hold the other's file.
struct NamesLeftExchanged {
  std::error_code undo;
};

}  // namespace facts

using Facts =
    std::variant<std::monostate, facts::ReadOnlyMode, facts::ReadOnlyAttribute,
                 facts::ReadOnlyFilesystem, facts::SymbolicLink, facts::OthersFile,
                 facts::OpenForWriting, facts::LacksCapability, facts::FilesystemRefused,
                 facts::OwnerNotKept, facts::Ignored, facts::ProjectRefused, facts::NoRoom,
                 facts::StrayBytesFile, facts::ChangedByOther, facts::NamesLeftExchanged>;

struct Failure {
  Step step;
  std::error_code reason;
  Facts facts = {};
  // What the run left behind: why the temporary file stays under its name, where it could not be
  // removed after the failure.
  std::error_code copy_left = {};
};

// The result of a step of the work on the two files: its value, or which step failed and why.
template <typename T>
using StepResult = std::expected<T, Failure>;

// The failure of `step` for `reason`, with the facts of its kind, as a StepResult of any type
// takes it.
template <typename Kind = std::monostate>
std::unexpected<Failure> Fail(Step step, std::error_code reason, Kind facts = {}) {
  return std::unexpected(Failure{
      .step = step, .reason = reason, .facts = Facts(std::in_place_type<Kind>, std::move(facts))});
}

}  // namespace platform
