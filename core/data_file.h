// The data file, opened for a conversion in one checked step.
//
// Calling sequence:
//   auto data = core::DataFile::Open(name);  // open, locked and checked, or the failed step
//   data->length()                           // its length in bytes once it was locked
//   data->records().ReadInto(place)...       // its bytes, in order from offset 0
//   data->AcceptWritable()                   // once it is to be converted: the user may write it
//   data->IsAsOpened()                       // what another program has done to it since
//   TempFile::CommitOver(*data)              // replaces it and closes it; see core/temp_file.h
//
// Open (core/data_file.cpp, over the host steps of platform/data_file_host.h):
//   1. accepts only a regular file, without opening anything else: a symbolic link (dangling or
//      not), a FIFO, a socket or a device gives its Condition (IsEntryKind), a directory EISDIR
//      (and on Windows a file with the read-only attribute Condition::kReadOnly, since the open
//      asks to write it), each with the facts that its line needs;
//   2. opens it without ever writing it: on Linux for reading alone (an open for writing would
//      break the lease of step 3); on Windows for reading, writing and deletion, shared for reading
//      and deletion alone, so that a program that has it open for writing, or that does not let it
//      be replaced, is refused and kept out;
//   3. locks it against other programs: kLockedByOther, kOpenForWriting (Linux), and on Linux
//      takes a lease on it where the filesystem and the file's owner allow one;
//   4. checks that what it holds is still such a file, and that the name still refers to it
//      (kReplaced).
// A failure names its step: kOpen, or kLock where another program is at the file (step 2 gives
// kLeasedByOther on Linux, kOpenByOther and kLockedByOther on Windows; step 3 the others).
//
// AcceptWritable, asked only of a file that is to be converted, so that one that needs nothing is
// never refused for what nothing would do to it: the user may write it (kOpen): not on a read-only
// filesystem (EROFS, with facts::ReadOnlyFilesystem), not marked read-only
// (Condition::kReadOnly where the user may mark it writable again: one that no permission bit lets
// anyone write, run by its owner or the super-user; one whose owner's write bit is off, run by its
// owner), not another user's that this one may not write (EACCES, with facts::OthersFile).
//
// Until the DataFile is destroyed, closed or committed over, the file stays open and locked, and
// IsAsOpened() tells whether another program has written it, truncated it, opened it for writing,
// or put another file in its place or removed it since. What no check can see: where the host
// allows no lease (some network filesystems, a file of another user), a writer that neither locks
// nor changes the file's size or times; and one that comes after the last check (core/temp_file.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record_io.h"
#include "platform/data_file_host.h"
#include "platform/error.h"
#include "platform/failure.h"
#include "platform/file_state.h"

namespace core {

using platform::Result;
using platform::Status;
using platform::StepResult;

// What another program has done to the data file since it was opened.
enum class Change {
  kNone,
  kChanged,   // written, truncated, opened for writing, or another entry put under its name
  kNameGone,  // no entry of its name is left: removed, or renamed away
};

class DataFile {
 public:
  [[nodiscard]] static StepResult<DataFile> Open(const char* name);

  const char* name() const { return name_; }
  std::uint64_t length() const { return opened_.length; }
  const platform::FileIdentity& identity() const { return opened_.identity; }
  // Its identity, length and times once it was locked.
  const platform::FileState& opened_state() const { return opened_; }
  RecordReader& records() { return reader_; }
  const RecordReader& records() const { return reader_; }
  const platform::FileHandle& handle() const { return reader_.file(); }
  [[nodiscard]] StepResult<void> AcceptWritable() const;
  [[nodiscard]] Result<Change> IsAsOpened() const;
  // The same but for the name: whether another program has written it, truncated it or opened it
  // for writing since, whatever name it has now (a rename changes its status-change time too).
  [[nodiscard]] Result<bool> IsUnwritten() const;
  // How many names the file has in all, this one included (hard links), and, where it has others,
  // where its filesystem is mounted, so that they can be searched for (nothing where the host
  // cannot say).
  std::uint64_t link_count() const { return link_count_; }
  const std::optional<std::string>& mount_point() const { return mount_point_; }
  // Ends its lease, then closes it, and so releases its locks; its data were only read.
  Status Close();

 private:
  DataFile(const char* name, RecordReader reader, platform::host::Lease lease,
           platform::FileState opened, std::uint64_t link_count,
           std::optional<std::string> mount_point)
      : name_(name),
        reader_(std::move(reader)),
        lease_(std::move(lease)),
        opened_(opened),
        link_count_(link_count),
        mount_point_(std::move(mount_point)) {}

  // Its state now, where the host has told of no writer; nothing where it has.
  [[nodiscard]] Result<std::optional<platform::FileState>> StateIfUnnoticed() const;

  const char* name_;  // as given to Open; must outlive the object
  RecordReader reader_;
  platform::host::Lease lease_;  // after the reader: it ends before the file is closed
  platform::FileState opened_;   // once locked
  std::uint64_t link_count_;
  std::optional<std::string> mount_point_;
};

}  // namespace core
