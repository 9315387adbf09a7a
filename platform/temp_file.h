// The temporary file that becomes the data file: the only code that makes, commits or removes it.
//
// Calling sequence:
//   auto temp = platform::TempFile::Create(name, data);  // data: the open DataFile it will replace
//   temp->records().NextPlace<N>()...                    // the new file's records, in order
//   auto committed = temp->CommitOver(data);             // it becomes the data file
// A TempFile that is destroyed, or moved from, without a successful CommitOver is rolled back, so
// an early return on any failure is all the clean-up a caller writes. Rollback() does it sooner.
//
// Who owns what: from Create until the rename inside CommitOver, the TempFile owns the file and
// its name. Meanwhile the process's handlers for the user's interrupt and for termination remove
// it (platform/process.h); those signals are held back while the file is being created and
// registered, and while it is being renamed and deregistered, so that it is never left behind and
// never removed once it is the data file. After CommitOver the file is the data file and nobody's
// to remove.
//
// What each call promises:
//   Create      removes a leftover entry of that name (the entry itself, never what a link points
//               to, and never when it is the data file under a second name), then creates the file
//               afresh, exclusively, readable and writable by its owner alone. On failure nothing
//               of that name was made by this call; the failure's step says whether the leftover
//               could not be removed (it is then as it was) or the file could not be created.
//   CommitOver  writes what is buffered; gives the file everything the data file has that its
//               users rely on (owner, group, permission bits, access list, extended attributes),
//               setting only what differs, so that a filesystem without those notions needs no
//               call; flushes it to the disk; checks that the data file is still the one that was
//               opened, unchanged by any other program; renames it over the data file in one step;
//               and then flushes the folder. The data file is closed by it. On a failure before the
//               rename, the data file is as it was, or as another program made it (the reason is
//               then Condition::kChangedByOther), and the TempFile is still its owner's, to be
//               rolled back. A failure at kFlushFolder comes after the rename: the data file is
//               converted, but its new name may not be on the disk yet.
//   Rollback    removes the file without writing another byte to it. It cannot fail in a way that
//               matters to the data file, and reports nothing.
#pragma once

#include <expected>
#include <system_error>
#include <utility>

#include "platform/data_file.h"
#include "platform/record_io.h"

namespace platform {

class TempFile {
 public:
  // A failure names its step (platform/error.h): kRemoveLeftover or kCreate for Create, the
  // later ones for CommitOver.
  template <typename T>
  using Result = std::expected<T, Failure>;

  [[nodiscard]] static Result<TempFile> Create(const char* name, const DataFile& data);

  TempFile(TempFile&& other) noexcept
      : name_(std::exchange(other.name_, nullptr)), writer_(std::move(other.writer_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Rollback(); }

  RecordWriter& records() { return writer_; }
  [[nodiscard]] Result<void> CommitOver(DataFile& data);
  void Rollback();

 private:
  TempFile(const char* name, RecordWriter writer) : name_(name), writer_(std::move(writer)) {}

  const char* name_;  // null once the file is no longer ours: committed, rolled back or moved
  RecordWriter writer_;
};

}  // namespace platform
