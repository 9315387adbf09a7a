// A file of fixed-size records, read or written one record at a time.
//
// Records pass through a block buffer held inside the object, so that a whole conversion makes a
// few large system calls however small its records are. The buffer is fixed in size: keep
// RecordFile objects in static storage, not on the stack.
//
// Calling sequence, for a file that is read:
//   OpenExisting(name)   opens for reading and writing; refuses a file whose permission bits allow
//                        nobody to write it, whoever the caller is
//   Lock(name)           optional: an exclusive lock, held until Close
//   Length()             its length in bytes
//   Read(record)...      the records in order; Rewind() starts again at offset 0
//   Close()
// and for a file that is written:
//   CreateExclusive(name)   creates it readable by its owner alone (mode 0600); fails if any
//                           entry of that name exists
//   Write(record)...        the records in order
//   Sync()                  everything written is on the disk
//   AdoptPermissionsOf(old) the permissions and, where the host lets us, the owner of the file
//                           that this one is to replace
//   TakeNameOf(old, name)   this file replaces `old` under its name in one step; both are closed
//   Close()                 instead, to keep the file under its own name
//
// Errors: every call returns the host's reason. A failed call leaves the file open for the caller
// to close, except Close, which always releases the handle. An object destroyed while still open
// closes its handle without a report; only failure paths should rely on that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace platform {

class RecordFile {
 public:
  // Large enough that the system calls cost little next to the copying, small enough that the
  // program's memory stays a few hundred KiB.
  static constexpr std::size_t kBlockSize = 128 * 1024;

  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  Status OpenExisting(const char* name);
  Status CreateExclusive(const char* name);
  Status Lock(const char* name);
  Result<std::uint64_t> Length() const;
  Status Read(std::span<std::byte> record);
  Status Rewind();
  Status Write(std::span<const std::byte> record);
  Status Sync();
  Status AdoptPermissionsOf(const RecordFile& model);
  // On success this file has `name`, the old file is gone and both are closed. On failure `name`
  // is still the old file, and this file is still under its own name (closed or not: the caller
  // closes and removes it). Where the host can replace an open file, the old file, still locked,
  // is released after the new one has the name; where it cannot, just before, and then the new
  // file, open and shared with nobody until it has the name, keeps other converters out.
  Status TakeNameOf(RecordFile& old_file, const char* name);
  Status Close();
  bool IsOpen() const { return handle_ != kNoHandle; }
  std::intptr_t NativeHandle() const { return handle_; }

 private:
  void Attach(std::intptr_t handle, const char* name, bool writing);
  Status FlushBlock();
  // One read or write call of the host, which may do less than asked; a read of 0 is the end.
  Result<std::size_t> ReadFromHost(std::span<std::byte> block);
  Result<std::size_t> WriteToHost(std::span<const std::byte> bytes);

  // The host's handle: a file descriptor, or a Windows HANDLE, whose invalid value is also -1.
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
  bool writing_ = false;         // a file is either read or written; only a written one is flushed
  const char* name_ = nullptr;   // as opened; must outlive the object
  std::size_t block_start_ = 0;  // next byte to hand out (reading)
  std::size_t block_end_ = 0;    // end of the bytes held (reading and writing)
  std::array<std::byte, kBlockSize> block_{};
};

}  // namespace platform
