// The data file, opened for a conversion in one checked step.
//
//   auto data = platform::DataFile::Open(name);  // open, locked and checked, or the reason why not
//   data->length()                               // its length in bytes once it was locked
//   data->records().ReadInto(place)...           // its bytes, in order from offset 0
//   data->IsAsOpened()                           // no other program has changed it since
//   TempFile::CommitOver(*data)                  // replaces it and closes it; see temp_file.h
//
// Open accepts only a regular file that its permission bits let someone write, and never follows a
// symbolic link. It refuses, without opening it and so without waiting, an entry that is a
// symbolic link (dangling or not), a FIFO, a socket or a device, each with its Condition
// (IsEntryKind), and a folder with EISDIR. The lock is exclusive among converters, and Open checks
// after taking it that the name still refers to the locked file, so that two converters never work
// on one file. Until the DataFile is destroyed or committed over, the file stays open and locked.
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
  std::int64_t modified = 0;
  std::int64_t changed = 0;  // status change; the host may not have it (0)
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
  // Closes it, and so releases its locks; its data were only read.
  Status Close() { return reader_.file().Close(); }

 private:
  DataFile(const char* name, RecordReader reader, FileState opened)
      : name_(name), reader_(std::move(reader)), opened_(opened) {}

  const char* name_;  // as given to Open; must outlive the object
  RecordReader reader_;
  FileState opened_;  // once locked
};

}  // namespace platform
