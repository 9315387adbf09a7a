// The temporary file that becomes the data file: the only code that makes, commits or removes it.
//
// Calling sequence:
//   auto lock = platform::DirectoryLock::Take();           // first: platform/directory_lock.h
//   auto data = platform::DataFile::Open(name);            // platform/data_file.h
//   auto temp = platform::TempFile::Create(kTempName, *data, removed);
//   temp->Reserve(bytes)                                   // room for the whole new file
//   temp->records().NextPlace<N>()...                      // the new file's records, in order
//   auto committed = std::move(*temp).CommitOver(*data);   // it becomes the data file, or goes
//   std::move(*temp).Rollback();                           // or, instead: it goes
//
// Errors: every failure is a Failure {step, reason} (platform/error.h). CommitOver and Rollback
// each end the TempFile's use: a second call of either is a programming error, and aborts. A
// TempFile destroyed or moved from unused is rolled back without a report.
//
// Create:
//   1. refuses, before anything is made or written, what the directory would not let the new file
//      keep (on Linux, a project ID other than the one it gives its files: kKeepProject);
//   2. removes a leftover entry of the name (kRemoveLeftover): the entry itself, never what a link
//      points to, never a directory, never the data file under a second name; `removed` holds the
//      length of the regular file it removed, whatever follows;
//   3. creates the file afresh, exclusively, readable and writable by its owner alone (kCreate);
//   4. gives the empty file, and reads back, what holds only for data written after it or had
//      better be refused before a whole copy (platform/host.h): on Linux its owner and group
//      (kKeepOwner, kKeepGroup), its mode with the set-ID bits (kKeepSetUserId, kKeepSetGroupId,
//      kKeepPermissions), its inode flags (kKeepFlags), project ID and extent layout
//      (kKeepProject), and extended attributes (kKeepExtendedAttributes).
//   On a failure nothing of the name made by this call is left, unless the failure's copy_left
//   says why.
// CommitOver:
//   1. writes what is buffered (kWrite);
//   2. gives the file the rest, setting only what differs: on Linux its permissions and access
//      list (kKeepPermissions), what the writes may have cleared (kKeepExtendedAttributes) and
//      synchronous updates (kKeepFlags); on Windows its attributes (kKeepFileAttributes) and
//      access list (kKeepPermissions);
//   3. flushes it to the disk, and closes it where the host renames by name (kWrite);
//   4. checks that the data file is unchanged by any other program (kChangedByOther) and that the
//      name still refers to this run's file (kTempReplaced: that entry is left alone) (kReplace);
//   5. renames it over the data file in one step, closing the data file first where the host
//      cannot replace an open file (kReplace);
//   6. flushes the directory (kFlushDirectory): the data file is converted, but its new name may
//      not be on the disk yet.
//   On a failure before step 5 the data file is as it was, or as another program made it, and the
//   file goes as by Rollback: the failure's copy_left says why it stays.
// Rollback removes the file without writing another byte to it, and only while the name still
// refers to it; the host's reason when it stays under its name (a directory that lets nothing be
// removed, say): the data file is unaffected, but the user must hear that a copy stays.
//
// Signals: the handlers of platform/process.h remove the file from its creation to its rename,
// and are held back while it is created and registered, and while it is checked, renamed and
// deregistered, so that it is never left behind and never removed once it is the data file.
//
// The one gap: the check of the name and its removal or rename are two calls. A program that puts
// another file under the name between them (not a converter: the DirectoryLock keeps those out)
// has that file removed, or renamed over the data file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/data_file.h"
#include "platform/directory_lock.h"
#include "platform/record_io.h"

namespace platform {

class TempFile {
 public:
  [[nodiscard]] static StepResult<TempFile> Create(const char* name, const DataFile& data,
                                                   std::optional<std::uint64_t>& removed);

  TempFile(TempFile&& other) noexcept
      : name_(std::exchange(other.name_, nullptr)),
        identity_(other.identity_),
        writer_(std::move(other.writer_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (name_ != nullptr) (void)Remove();
  }

  // Room on the disk for the whole new file of `bytes`, before the first record: a failure for want
  // of room names kWrite (host::Reserve).
  [[nodiscard]] StepResult<void> Reserve(std::uint64_t bytes);
  RecordWriter& records() { return writer_; }
  [[nodiscard]] StepResult<void> CommitOver(DataFile& data) &&;
  [[nodiscard]] Status Rollback() &&;

 private:
  TempFile(const char* name, FileIdentity identity, RecordWriter writer)
      : name_(name), identity_(identity), writer_(std::move(writer)) {}

  // Steps 1 to 6 of CommitOver.
  StepResult<void> Replace(DataFile& data);
  Status Remove();
  // Aborts, naming `call`, when the file is no longer this TempFile's.
  void ExpectOwned(const char* call) const;

  const char* name_;  // null once the file is no longer ours: committed, rolled back or moved
  FileIdentity identity_;
  RecordWriter writer_;
};

}  // namespace platform
