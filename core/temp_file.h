// The temporary file that becomes the data file: the only code that makes, commits or removes it.
//
// Calling sequence:
//   auto lock = platform::DirectoryLock::Take();              // first: platform/directory_lock.h
//   auto data = core::DataFile::Open(name);                   // core/data_file.h
//   auto temp = core::TempFile::Create(*lock, kTempName, *data, length, removed);
//   temp->Reserve()                                           // room for all `length` bytes
//   temp->records().NextPlace<N>()...                         // the new file's records, in order
//   auto committed = std::move(*temp).CommitOver(*data);      // it becomes the data file, or goes
//   std::move(*temp).Abandon(failure)                         // or, instead, after a failure: it
//                                                             // goes, and the failure says so
//   std::move(*temp).Rollback()                               // or, instead: it goes
//
// Errors: a failure is a Failure {step, reason, facts} (platform/failure.h); one for want of room
// (ENOSPC, EDQUOT) carries facts::NoRoom, with `length` and what the filesystem has free once the
// copy is gone, and one after which the copy stays carries the reason in copy_left. Rollback gives
// the host's reason alone. CommitOver, Abandon and Rollback each end the TempFile's use: a second
// call of any of them is a programming error, and aborts. A TempFile destroyed unused is rolled
// back without a report; one moved from is no longer the file's, and its end does nothing.
//
// Create:
//   1. refuses, before anything is made or written, what the directory would not let the new file
//      keep (on Linux, a project ID other than the one it gives its files: kKeepProject);
//   2. removes a leftover entry of the name (kRemoveLeftover): the entry itself, never what a link
//      points to, never a directory, never the data file under a second name; `removed` holds the
//      length of the regular file it removed, whatever follows;
//   3. creates the file afresh, exclusively, readable and writable by its owner alone (kCreate);
//   4. gives the empty file what holds only for data written after it or had better be refused
//      before a whole copy (platform/host.h), reading back what the host may refuse or ignore: on
//      Linux its owner and group (kKeepOwner, kKeepGroup), a change of its mode with the set-ID
//      bits (kKeepSetUserId, kKeepSetGroupId, kKeepPermissions), its inode flags (kKeepFlags),
//      project ID and extent layout (kKeepProject), and extended attributes
//      (kKeepExtendedAttributes); on Windows its owner (kKeepOwner); each read back, and one that
//      the filesystem took and did not make carries facts::Ignored. A failed look at the data file
//      itself is kRead.
//   On a failure nothing of the name made by this call is left, unless the failure's copy_left
//   says why.
// CommitOver:
//   1. writes what is buffered (kWrite);
//   2. gives the file the rest, setting only what differs: on Linux its permissions and access
//      list (kKeepPermissions), what the writes may have cleared (kKeepExtendedAttributes) and
//      synchronous updates (kKeepFlags), each read back, and reads its owner and group back once
//      more; on Windows its attributes (kKeepFileAttributes) and access list (kKeepPermissions);
//   3. flushes it to the disk, and closes it where the host renames by name (kWrite);
//   4. checks that the data file is unchanged by any other program (kChangedByOther, with whether
//      its name is gone, or its directory) and that the name still refers to this run's file
//      (kTempReplaced: that entry is left alone) (kReplace);
//   5. gives it the data file's name in one step, closing the data file first where the host
//      cannot replace an open file (kReplace): where the filesystem exchanges names, the two names
//      swap places, and then the data file's name must hold this run's file and the temporary
//      name the data file, which nothing wrote meanwhile (as in 4), before the temporary name,
//      and with it the old file, goes; otherwise, or where it cannot go, the names are exchanged
//      back (and where even that fails, facts::NamesLeftExchanged says so). Where the filesystem
//      exchanges no names, it is renamed over the data file. A name without its file at that step
//      is said for what is gone: the data file, the temporary file, or the directory;
//   6. flushes the directory (kFlushDirectory): the data file is converted, but its new name may
//      not be on the disk yet. A filesystem that cannot flush a directory at all is no failure:
//      nothing more can be done there, and Committed says so.
//   On a failure before the end of step 5 the data file is as it was, or as another program made
//   it, and the file goes as by Abandon. Whoever opens the data file's name sees the whole old
//   file or the whole new one at every instant; in the instant of an exchange that is undone, the
//   new one and then the old one again.
// Rollback removes the file without writing another byte to it, and only while the name still
// refers to it; the host's reason when it stays under its name (a directory that lets nothing be
// removed, say): the data file is unaffected, but the user must hear that a copy stays.
//
// Signals: the handlers of platform/process.h remove the file from its creation to its rename.
// They are held back from before the leftover's removal until Create returns (the file is then
// made, registered and given what it keeps before writing, or gone), and while it is checked,
// renamed and deregistered, and while it is removed, so that it is never left behind and never
// removed once it is the data file. With its rename the handlers forget the file of the data file's
// stray bytes too (core/stray_bytes.h): from then on no other file has those bytes.
//
// The gaps that no check closes, each between the last check and the call that acts on it:
//   - a program that puts another file under the temporary name between its check and its removal
//     (not a converter: the DirectoryLock keeps those out) has that file removed; where the
//     filesystem exchanges no names, one that does so before the rename has it renamed over the
//     data file, and one that removes or renames the data file in that instant finds the new file
//     under its name;
//   - where the filesystem exchanges no names, a program that opens the data file for writing
//     between its last check and the rename (the notice of its lease's break is held back
//     meanwhile) writes to the old file, which no longer has the name;
//   - where the host cannot replace an open file (FUSE filesystems, Windows without POSIX
//     semantics), the data file is closed for the rename: a program that opens it in that instant
//     is not seen, and a crash between the two steps of such a host's rename can leave no file
//     under the data file's name;
//   - a crash between an exchange and the removal of the temporary name leaves the old file under
//     it, which the next run removes as a leftover, the new file holding the data file's name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

#include "core/data_file.h"
#include "core/record_io.h"
#include "platform/directory_lock.h"
#include "platform/failure.h"

namespace core {

// What a commit that succeeded leaves to say.
struct Committed {
  // False where the directory's filesystem cannot flush a directory at all: it puts the new name on
  // its disk in its own time.
  bool directory_flushed = true;
};

class TempFile {
 public:
  [[nodiscard]] static StepResult<TempFile> Create(const platform::DirectoryLock& directory,
                                                   const char* name, const DataFile& data,
                                                   std::uint64_t length,
                                                   std::optional<std::uint64_t>& removed);

  TempFile(TempFile&& other) noexcept
      : name_(std::exchange(other.name_, nullptr)),
        identity_(other.identity_),
        directory_(other.directory_),
        length_(other.length_),
        writer_(std::move(other.writer_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (name_ != nullptr) (void)Remove();
  }

  // Room on the disk for the whole new file, before the first record: a failure for want of room
  // names kWrite (host::Reserve).
  [[nodiscard]] StepResult<void> Reserve();
  RecordWriter& records() { return writer_; }
  [[nodiscard]] StepResult<Committed> CommitOver(DataFile& data) &&;
  [[nodiscard]] platform::Failure Abandon(platform::Failure failure) &&;
  [[nodiscard]] Status Rollback() &&;

 private:
  TempFile(const char* name, platform::FileIdentity identity, const platform::FileHandle& directory,
           std::uint64_t length, RecordWriter writer)
      : name_(name),
        identity_(identity),
        directory_(&directory),
        length_(length),
        writer_(std::move(writer)) {}

  // Steps 1 to 6 of CommitOver.
  StepResult<Committed> Replace(DataFile& data);
  // Step 5 where the names were exchanged: what they hold now is checked, and the old file's name
  // removed; else the names are exchanged back.
  StepResult<void> KeepExchanged(DataFile& data, bool data_closed);
  StepResult<void> CheckExchanged(const DataFile& data, bool data_closed) const;
  // The failure of an exchange or a rename for `reason`, said for what it found.
  std::unexpected<platform::Failure> NameFailure(const DataFile& data,
                                                 std::error_code reason) const;
  Status Remove();
  // Aborts, naming `call`, when the file is no longer this TempFile's.
  void ExpectOwned(const char* call) const;

  const char* name_;  // null once the file is no longer ours: committed, rolled back or moved
  platform::FileIdentity identity_;
  const platform::FileHandle* directory_;  // the DirectoryLock's, which outlives this
  std::uint64_t length_;                   // the whole new file's
  RecordWriter writer_;
};

}  // namespace core
