// The data file, opened for a conversion in one checked step.
//
//   auto data = platform::DataFile::Open(name);  // open, locked and checked, or the reason why not
//   data->length()                               // its length in bytes once it was locked
//   data->records().ReadInto(place)...           // its bytes, in order from offset 0
//   data->IsAsOpened()                           // no other program has changed it since
//   TempFile::CommitOver(*data)                  // replaces it and closes it; see temp_file.h
//
// Open accepts only a regular file that the user may write and that its permission bits let
// someone write, and never follows a symbolic link. It refuses, without opening it and so without
// waiting, an entry that is a symbolic link (dangling or not), a FIFO, a socket or a device, each
// with its Condition (IsEntryKind), and a folder with EISDIR. The file is never written. The Linux
// host opens it for reading only: an open for writing would break the lease that tells of other
// writers. The Windows host opens it for reading, writing and deletion, shared for reading and
// deletion alone, so that the open itself is refused while another program has the file open for
// writing and keeps such programs out until it is closed; it writes nothing through it. It is
// locked against other programs, which are refused while they hold a lock on it (kLockedByOther) or
// have it open for writing (kOpenForWriting, kLeasedByOther, kOpenByOther); Open checks after
// locking that the name still refers to the locked file (kReplaced). Until the DataFile is
// destroyed, closed or committed over, the file stays open and locked, and IsAsOpened() tells
// whether any other program has written it, truncated it, opened it for writing, or put another
// file in its place since. The one gap: where the host allows no lease, a writer that neither locks
// nor changes the file's size or times goes unseen, and so does one that opens the file in the
// instant between the last look and the rename.
//
// A file marked read-only gives Condition::kReadOnly where the user may mark it writable again:
// one that no permission bit lets anyone write, run by its owner or the super-user, or one whose
// owner's own write bit is off, run by its owner; on Windows, one with the read-only attribute.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "platform/record_io.h"

namespace platform {

// Which file a handle or a name refers to, whatever it is called.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What tells that a file was changed: its identity, its length and its times, in the host's units.
struct FileState {
  FileIdentity identity;
  std::uint64_t length = 0;
  // The last write and the last status change (which the host may not have: 0), in the host's
  // whole units of time, and the part of a unit beyond them where the host gives it apart (Linux:
  // seconds and nanoseconds, whose product would overflow 64 bits after the year 2262).
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::int64_t modified_fraction = 0;
  std::int64_t changed_fraction = 0;
  bool operator==(const FileState&) const = default;
};

class DataFile {
 public:
  [[nodiscard]] static Result<DataFile> Open(const char* name);

  const char* name() const { return name_; }
  std::uint64_t length() const { return opened_.length; }
  const FileIdentity& identity() const { return opened_.identity; }
  RecordReader& records() { return reader_; }
  const RecordReader& records() const { return reader_; }
  [[nodiscard]] Result<bool> IsAsOpened() const;
  // How many names the file has in all, this one included (hard links).
  std::uint64_t names() const { return names_; }
  // Closes it, and so releases its locks; its data were only read.
  Status Close();

 private:
  DataFile(const char* name, RecordReader reader, FileState opened, std::uint64_t names,
           bool leased)
      : name_(name), reader_(std::move(reader)), opened_(opened), names_(names), leased_(leased) {}

  const char* name_;  // as given to Open; must outlive the object
  RecordReader reader_;
  FileState opened_;  // once locked
  std::uint64_t names_;
  bool leased_;  // the host keeps other writers out by a lease (Linux), whose break is a change
};

}  // namespace platform
