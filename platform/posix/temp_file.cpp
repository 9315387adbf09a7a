#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/cleanup_on_signal.h"
#include "platform/posix/keep_attributes.h"
#include "platform/posix/posix_error.h"

namespace platform {
namespace {

constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR;  // 0600: private until it is complete

std::unexpected<Failure> Fail(Step step, std::error_code reason) {
  return std::unexpected(Failure{step, reason});
}
std::unexpected<Failure> FailWithErrno(Step step) {
  return Fail(step, std::error_code(errno, std::generic_category()));
}

// The entry itself goes, never what a link points to; but not when it is the data file under a
// second name, whose bytes may be the only copy there is.
Status RemoveLeftover(const char* name, const FileIdentity& data_file) {
  struct stat entry;
  if (::lstat(name, &entry) != 0) {
    if (errno == ENOENT) return {};
    return posix::LastError();
  }
  if (S_ISDIR(entry.st_mode)) return posix::Error(EISDIR);
  const FileIdentity identity{static_cast<std::uint64_t>(entry.st_dev),
                              static_cast<std::uint64_t>(entry.st_ino)};
  if (identity == data_file) return std::unexpected(MakeError(Condition::kIsTheDataFile));
  if (::unlink(name) != 0 && errno != ENOENT) return posix::LastError();
  return {};
}

// Makes the current folder's entries, and so a new name in it, durable on disk.
Status SyncFolder() {
  const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return posix::LastError();
  FileHandle handle(folder);
  if (::fsync(folder) != 0) return posix::LastError();
  return handle.Close();
}

}  // namespace

TempFile::Result<TempFile> TempFile::Create(const char* name, const DataFile& data) {
  auto block = Block::Allocate();
  if (!block) return Fail(Step::kCreate, block.error());

  // From before the file exists until the handlers know of it.
  SignalGuard guard;
  if (auto removed = RemoveLeftover(name, data.opened_.identity); !removed) {
    return Fail(Step::kRemoveLeftover, removed.error());
  }
  // O_EXCL also refuses a link of that name, so a link can never make us write another file.
  const int descriptor =
      ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kCreateMode);
  if (descriptor < 0) return FailWithErrno(Step::kCreate);
  FileHandle file(descriptor);
  RemoveOnSignal(name, file);
  return TempFile(name, RecordWriter(std::move(file), std::move(*block)));
}

TempFile::Result<void> TempFile::CommitOver(DataFile& data) {
  const int descriptor = writer_.file().native();
  if (auto flushed = writer_.Flush(); !flushed) return Fail(Step::kWrite, flushed.error());
  if (auto kept =
          posix::KeepAttributes(descriptor, name_, data.reader_.file().native(), data.name_);
      !kept) {
    return std::unexpected(kept.error());
  }
  // Everything, the permissions included, is on the disk before the file takes the name.
  if (::fsync(descriptor) != 0) return FailWithErrno(Step::kWrite);
  {
    SignalGuard guard;
    // The last moment to find that another program wrote the data file after all, or put another
    // file in its place: the new file would throw its change away.
    auto unchanged = data.IsAsOpened();
    if (!unchanged) return Fail(Step::kReplace, unchanged.error());
    if (!*unchanged) return Fail(Step::kReplace, MakeError(Condition::kChangedByOther));
    // POSIX rename replaces its target in one step: whoever looks sees the old file or the new
    // one, never neither, even after a crash.
    if (::rename(name_, data.name_) != 0) return FailWithErrno(Step::kReplace);
    ForgetOnSignal();
    name_ = nullptr;
  }
  // Both files' data are on the disk already: closing them cannot lose any. Closing the old one,
  // which has no name any more, releases its lock.
  (void)writer_.file().Close();
  (void)data.reader_.file().Close();
  if (auto synced = SyncFolder(); !synced) return Fail(Step::kFlushFolder, synced.error());
  return {};
}

void TempFile::Rollback() {
  if (name_ == nullptr) return;
  writer_.Discard();
  SignalGuard guard;
  (void)writer_.file().Close();
  (void)::unlink(name_);
  ForgetOnSignal();
  name_ = nullptr;
}

}  // namespace platform
