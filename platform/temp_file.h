// The temporary file that becomes the data file: the only code that makes, commits or removes it.
//
// Calling sequence:
//   auto lock = platform::FolderLock::Take();            // before the data file is even opened
//   auto temp = platform::TempFile::Create(name, data, removed);
//                                                        // data: the open DataFile it will
//                                                        // replace; removed: see Create below
//   temp->records().NextPlace<N>()...                    // the new file's records, in order
//   auto committed = temp->CommitOver(data);             // it becomes the data file
//   if (!committed) temp->Rollback();                    // it goes, or the reason why it stays
// A TempFile that is destroyed, or moved from, without a successful CommitOver is rolled back
// without a report, so an early return on any failure is all the clean-up a caller must write;
// Rollback() does it sooner and tells whether the file could be removed.
//
// Who owns what: the FolderLock keeps every other converter out of the folder, on any data file
// of any letter case, from before this one opens its data file until it ends; none can remove,
// write or rename this run's file meanwhile. From Create until the rename inside CommitOver, the
// TempFile owns the file and its name. The process's handlers for the user's interrupt and for
// termination remove it meanwhile (platform/process.h); those signals are held back while the file
// is being created and registered, and while it is checked, renamed and deregistered, so that it
// is never left behind and never removed once it is the data file. Before it removes or renames
// the name, it checks that the name still refers to the file that this run made; the check and
// the removal or the rename are two calls, and a hostile program that puts another file under the
// name between them (not a converter: the FolderLock keeps those out) has that file removed or
// renamed over the data file. No program that means well does that to a converter's file.
//
// What each call promises:
//   FolderLock  fails when another converter holds it: with Condition::kFolderLocked where any
//               program may take the same lock (Linux: a flock of the folder), with kBusy where
//               only converters take it (Windows: a named mutex).
//   Create      fails first, before it makes or writes anything, when the new file could not be
//               given the data file's owner or group (kKeepOwner, kKeepGroup, kKeepSetGroupId);
//               then removes a leftover entry of that name (the entry itself, never what a link
//               points to, and never when it is the data file under a second name), then creates
//               the file afresh, exclusively, readable and writable by its owner alone, and gives
//               it what must be set while it is empty (how its data are stored). On failure nothing
//               of that name made by this call is left, unless the failure's copy_left says why;
//               the step says whether the leftover could not be removed (it is then as it was), the
//               file could not be created, or its flags could not be kept (kKeepFlags).
//               `removed` holds the length of the regular file it removed, if it removed one,
//               whatever follows.
//   CommitOver  writes what is buffered; gives the file everything the data file has that its
//               users rely on (owner, group, permission bits, access list, extended attributes),
//               setting only what differs, so that a filesystem without those notions needs no
//               call; flushes it to the disk; checks that the data file is still the one that was
//               opened, unchanged by any other program, and that the name still refers to this
//               run's file; renames it over the data file in one step; and then flushes the
//               folder. The data file is closed by it. On a failure before the rename, the data
//               file is as it was, or as another program made it (the reason is then
//               Condition::kChangedByOther), and the TempFile is still its owner's, to be rolled
//               back. Condition::kTempReplaced says that another program put something else under
//               the temporary file's name; that entry is left alone. A failure at kFlushFolder
//               comes after the rename: the data file is converted, but its new name may not be on
//               the disk yet.
//   Rollback    removes the file without writing another byte to it, and only while the name
//               still refers to it. Returns the host's reason when the file stays under its name
//               (a folder that lets nothing be removed, say): the data file is unaffected, but the
//               user must hear that a copy stays.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/data_file.h"
#include "platform/record_io.h"

namespace platform {

class FolderLock {
 public:
  [[nodiscard]] static Result<FolderLock> Take();

 private:
  explicit FolderLock(FileHandle lock) : lock_(std::move(lock)) {}
  FileHandle lock_;  // the lock is held while it is open: the folder, or a host's object for it
};

class TempFile {
 public:
  // A failure names its step (platform/error.h): kRemoveLeftover or kCreate for Create, the
  // later ones for CommitOver.
  template <typename T>
  using Result = StepResult<T>;

  [[nodiscard]] static Result<TempFile> Create(const char* name, const DataFile& data,
                                               std::optional<std::uint64_t>& removed);

  TempFile(TempFile&& other) noexcept
      : name_(std::exchange(other.name_, nullptr)),
        identity_(other.identity_),
        writer_(std::move(other.writer_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { (void)Rollback(); }

  // Room on the disk for the whole new file of `bytes`, before the first record: a failure for want
  // of room names kWrite (host::Reserve).
  [[nodiscard]] Result<void> Reserve(std::uint64_t bytes);
  RecordWriter& records() { return writer_; }
  [[nodiscard]] Result<void> CommitOver(DataFile& data);
  [[nodiscard]] Status Rollback();

 private:
  TempFile(const char* name, FileIdentity identity, RecordWriter writer)
      : name_(name), identity_(identity), writer_(std::move(writer)) {}

  const char* name_;  // null once the file is no longer ours: committed, rolled back or moved
  FileIdentity identity_;
  RecordWriter writer_;
};

}  // namespace platform
