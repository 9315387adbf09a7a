// The data file, opened for a conversion in one checked step.
//
// Calling sequence:
//   auto data = platform::DataFile::Open(name);  // open, locked and checked, or the failed step
//   data->length()                               // its length in bytes once it was locked
//   data->records().ReadInto(place)...           // its bytes, in order from offset 0
//   data->IsAsOpened()                           // no other program has changed it since
//   TempFile::CommitOver(*data)                  // replaces it and closes it; see temp_file.h
//
// Open (platform/data_file.cpp, over the host steps of platform/host.h):
//   1. accepts only a regular file that the user may write, without opening anything else: a
//      symbolic link (dangling or not), a FIFO, a socket or a device gives its Condition
//      (IsEntryKind), a directory EISDIR, a file marked read-only Condition::kReadOnly where the
//      user may mark it writable again (one that no permission bit lets anyone write, run by its
//      owner or the super-user; one whose owner's write bit is off, run by its owner; on Windows,
//      one with the read-only attribute);
//   2. opens it without ever writing it: for reading on Linux (an open for writing would break the
//      lease of step 3); on Windows for reading, writing and deletion, shared for reading and
//      deletion alone, so that a program that has it open for writing is refused and kept out;
//   3. locks it against other programs: kLockedByOther, kOpenForWriting, kLeasedByOther,
//      kOpenByOther;
//   4. checks that the name still refers to the file it locked (kReplaced).
// A failure names its step: kOpen, or kLock where another program is at the file.
//
// Until the DataFile is destroyed, closed or committed over, the file stays open and locked, and
// IsAsOpened() tells whether another program has written it, truncated it, opened it for writing,
// or put another file in its place since. The one gap: where the host allows no lease, a writer
// that neither locks nor changes the file's size or times goes unseen, and so does one that opens
// the file in the instant between the last look and the rename.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "platform/file_state.h"
#include "platform/record_io.h"

namespace platform {

class DataFile {
 public:
  [[nodiscard]] static StepResult<DataFile> Open(const char* name);

  const char* name() const { return name_; }
  std::uint64_t length() const { return opened_.length; }
  const FileIdentity& identity() const { return opened_.identity; }
  // Its identity, length and times once it was locked.
  const FileState& opened_state() const { return opened_; }
  RecordReader& records() { return reader_; }
  const RecordReader& records() const { return reader_; }
  [[nodiscard]] Result<bool> IsAsOpened() const;
  // How many names the file has in all, this one included (hard links).
  std::uint64_t link_count() const { return link_count_; }
  // Closes it, and so releases its locks; its data were only read.
  Status Close();

 private:
  DataFile(const char* name, RecordReader reader, FileState opened, std::uint64_t link_count,
           bool leased)
      : name_(name),
        reader_(std::move(reader)),
        opened_(opened),
        link_count_(link_count),
        leased_(leased) {}

  const char* name_;  // as given to Open; must outlive the object
  RecordReader reader_;
  FileState opened_;  // once locked
  std::uint64_t link_count_;
  bool leased_;  // the host keeps other writers out by a lease (Linux), whose break is a change
};

}  // namespace platform
