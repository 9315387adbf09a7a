// The steps that each host supplies for the data file, and the looks at an open file or a name
// that both files need; each host's data_file.cpp has them. Their order and the checks are written
// once for every host, in core/data_file.cpp; each step is a thin wrapper over the host's own calls
// and returns the host's reason, or the step that failed with it and its facts
// (platform/failure.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/failure.h"
#include "platform/file_handle.h"
#include "platform/file_state.h"

namespace platform::host {

// What tells of other programs' writers of the data file once it is locked: on Linux a lease,
// whose break the host's SIGIO handler notes until the Lease ends. It ends when it is destroyed,
// or by End(); the data file's handle must outlive it, so that the handler never acts on a handle
// that may by then be another file's.
class Lease {
 public:
  Lease() = default;  // none: the checks of the file's state must do alone
  explicit Lease(bool held) : held_(held) {}
  Lease(Lease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { End(); }

  bool held() const { return held_; }
  void End();

 private:
  bool held_ = false;
};

// The identity of an open file.
[[nodiscard]] Result<FileIdentity> IdentityOf(const FileHandle& file);

// The data file, in the order core::DataFile::Open takes these steps; each failure names kOpen,
// or kLock where another program's hold refused it:
//   1. AcceptEntry: what stands under `name` may be converted, refused before it is opened: a
//      regular file (a link gives Condition::kSymbolicLink with its target, a FIFO, a socket, a
//      device their Condition, a directory EISDIR); on Windows one that the user may write too
//      (Condition::kReadOnly, with the read-only attribute), since its open asks to.
//   2. OpenForConversion: opens it, never following a link and never waiting; kLock with
//      kLeasedByOther (Linux) or kOpenByOther and kLockedByOther (Windows) where another program's
//      hold refused the open itself.
//   3. KeepOthersOut: locks it against other programs (kLock: kLockedByOther, kOpenForWriting);
//      the Lease that now tells of any later writer, where the host gives one.
//   4. AcceptOpened: what was opened is still a file that may be converted, as in 1; its state.
// and once its format says that it is to be converted (core::DataFile::AcceptWritable):
//   5. AcceptWritable: the user may write `file`, open under `name`: EROFS with
//      facts::ReadOnlyFilesystem where its filesystem is read-only; Condition::kReadOnly, with the
//      mark that makes it so, where the user may mark it writable; EACCES with the owner where it
//      is another user's.
[[nodiscard]] StepResult<void> AcceptEntry(const char* name);
[[nodiscard]] StepResult<FileHandle> OpenForConversion(const char* name);
[[nodiscard]] StepResult<Lease> KeepOthersOut(const FileHandle& file);
struct OpenedFile {
  FileState state;
  std::uint64_t links = 1;  // its names in all, this one included (hard links)
};
[[nodiscard]] StepResult<OpenedFile> AcceptOpened(const FileHandle& file);
[[nodiscard]] StepResult<void> AcceptWritable(const FileHandle& file, const char* name);

// Where the filesystem of the open `file` is mounted, for a search of its other names; nothing
// where the host cannot say for certain.
std::optional<std::string> MountPointOf(const FileHandle& file);

// The state of an open file, to compare with the one it had.
[[nodiscard]] Result<FileState> StateOf(const FileHandle& file);
// Whether the host has told of another program's writer or deletion of the open data file since
// it was opened (a broken lease on Linux, a deletion pending on Windows), which its state may not
// show yet. A deletion pending leaves the name in place until our handle is closed.
[[nodiscard]] Result<bool> OtherProgramNoticed(const FileHandle& file, const Lease& lease);

// What `name` in the current directory is, the entry itself and never what a link points to.
struct Entry {
  FileIdentity identity;
  bool is_directory = false;
  bool is_regular_file = false;
  std::uint64_t length = 0;  // of a regular file
};
// Nothing when there is no such entry.
[[nodiscard]] Result<std::optional<Entry>> LookUp(const char* name);

// Whether `name` is, at this moment, the entry of the file `identity`.
[[nodiscard]] inline Result<bool> StillNames(const char* name, const FileIdentity& identity) {
  auto entry = LookUp(name);
  if (!entry) return std::unexpected(entry.error());
  return *entry && (*entry)->identity == identity;
}

}  // namespace platform::host
