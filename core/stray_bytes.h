// The file that keeps the bytes after the data file's last whole record, which belong to no record
// and which the new file does not have: they may be a record that release 1.0 was writing when it
// stopped, and after the conversion no other file has them. The only code that makes or removes it.
//
// Calling sequence, between the new file's records and its commit (core/temp_file.h):
//   auto stray = core::StrayBytesFile::Write(*lock, kName, *data, bytes);  // on the disk, whole
//   auto committed = std::move(*temp).CommitOver(*data);
//   std::move(*stray).Keep()       // the data file was replaced (even if its flush then failed)
//   std::move(*stray).Remove()     // or, instead, it was not: the data file still has the bytes
//
// Write:
//   1. creates the file afresh, exclusively, readable and writable by its owner alone, under
//      `name`, or where an entry of that name exists (a file, a link, a directory), under
//      `name`.2, `name`.3 and so on up to `name`.kMostNames: never over an entry that exists;
//   2. gives it what the data file has, by the steps that give the new file the same
//      (platform/host.h), writes `bytes`, flushes it to the disk and is done with it as the new
//      file is before its rename;
//   3. flushes the directory, so that the file's name is on the disk before the data file's new
//      name can be.
// Errors: a failure of Write is kKeepStrayBytes (kRead for a failed look at the data file), with
// facts::StrayBytesFile naming the file tried and, where it could not be removed again, why it
// stays; nothing of it is left otherwise.
// Remove gives the host's reason when the file stays under its name. Keep and Remove each end the
// object's use; one destroyed unused is removed without a report, as after a failure.
//
// Signals: the handlers of platform/process.h remove the file (RunFile::kStrayBytes) from its
// creation on, as long as the data file is not replaced: the new file's rename ends that
// (core/temp_file.h), and so does Remove. They are held back from before the file exists until
// it is registered, and while it is removed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/data_file.h"
#include "platform/directory_lock.h"
#include "platform/failure.h"
#include "platform/file_handle.h"

namespace core {

class StrayBytesFile {
 public:
  // The names tried in turn: `name`, then `name`.2 up to `name`.kMostNames.
  static constexpr int kMostNames = 1000;

  [[nodiscard]] static StepResult<StrayBytesFile> Write(const platform::DirectoryLock& directory,
                                                        const char* name, const DataFile& data,
                                                        std::span<const std::byte> bytes);

  StrayBytesFile(StrayBytesFile&& other) noexcept
      : name_(std::move(other.name_)),
        identity_(other.identity_),
        file_(std::move(other.file_)),
        ours_(std::exchange(other.ours_, false)) {}
  StrayBytesFile& operator=(StrayBytesFile&&) = delete;
  StrayBytesFile(const StrayBytesFile&) = delete;
  StrayBytesFile& operator=(const StrayBytesFile&) = delete;
  ~StrayBytesFile() {
    if (ours_) (void)Unlink();
  }

  // The name it was made under.
  const std::string& name() const { return *name_; }
  void Keep() &&;
  [[nodiscard]] Status Remove() &&;

 private:
  StrayBytesFile(std::unique_ptr<std::string> name, platform::FileIdentity identity,
                 platform::FileHandle file)
      : name_(std::move(name)), identity_(identity), file_(std::move(file)), ours_(true) {}

  Status Unlink();

  // On the heap, so that the name that the signal handlers hold stays where it is when the object
  // moves.
  std::unique_ptr<std::string> name_;
  platform::FileIdentity identity_;
  platform::FileHandle file_;  // open until Keep or Remove where the host removes by handle
  bool ours_;                  // false once kept, removed or moved from
};

}  // namespace core
