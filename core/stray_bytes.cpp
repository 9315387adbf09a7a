#include "core/stray_bytes.h"

#include <cerrno>
#include <string>

#include "console/console.h"
#include "core/record_io.h"
#include "platform/host.h"
#include "platform/process.h"

// The order of the steps and the guards, the same on every host; platform/host.h has what each
// host does for a step.

namespace core {
namespace {

using platform::Failure;
using platform::FileHandle;
using platform::RunFile;
using platform::Step;
namespace facts = platform::facts;
namespace host = platform::host;

// The `nth` name tried for the file: `name` itself, then `name`.2, `name`.3, ...
std::string NameToTry(const char* name, int nth) {
  std::string tried = name;
  if (nth > 1) {
    tried += '.';
    tried += console::Decimal(static_cast<std::uint64_t>(nth));
  }
  return tried;
}

// What is done to the file once it exists and is registered: it is given what the data file has,
// written, flushed, and done with, as the new file is; then its name is made durable.
StepResult<void> Fill(FileHandle& file, const DataFile& data, std::span<const std::byte> bytes,
                      const platform::FileHandle& directory) {
  if (auto kept = host::KeepBeforeWriting(file, data.handle()); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto written = WriteWhole(file, bytes); !written) {
    return platform::Fail(Step::kKeepStrayBytes, written.error());
  }
  if (auto kept = host::KeepAfterWriting(file, data.handle()); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto synced = host::Flush(file); !synced) {
    return platform::Fail(Step::kKeepStrayBytes, synced.error());
  }
  if (auto finished = host::FinishBeforeRename(file); !finished) {
    return platform::Fail(Step::kKeepStrayBytes, finished.error());
  }
  // Where its filesystem cannot flush a directory at all, nothing more can be done here; the
  // run's note after the rename says so.
  if (auto synced = host::FlushDirectory(directory);
      !synced &&
      synced.error() != platform::MakeError(platform::Condition::kCannotFlushDirectory)) {
    return platform::Fail(Step::kKeepStrayBytes, synced.error());
  }
  return {};
}

}  // namespace

StepResult<StrayBytesFile> StrayBytesFile::Write(const platform::DirectoryLock& directory,
                                                 const char* name, const DataFile& data,
                                                 std::span<const std::byte> bytes) {
  // Whatever step of it failed, the line names this file and the reason (what it could not be
  // given shows in the reason), but for a failed look at the data file itself: a read of that.
  const auto failed = [](const std::string& tried, Failure failure, std::error_code left = {}) {
    return platform::Fail(failure.step == Step::kRead ? Step::kRead : Step::kKeepStrayBytes,
                          failure.reason, facts::StrayBytesFile{tried, left});
  };
  auto tried = std::make_unique<std::string>();
  Result<FileHandle> file;
  platform::FileIdentity identity;
  {
    // From before the file exists until the handlers know of it.
    platform::SignalGuard guard;
    for (int nth = 1;; ++nth) {
      *tried = NameToTry(name, nth);
      file = host::CreateExclusive(tried->c_str());
      // A name taken, by a file, a link or a directory, is never written over.
      if (file || !platform::IsOneOf(file.error(), {EEXIST}) || nth == kMostNames) break;
    }
    if (!file) return failed(*tried, {Step::kKeepStrayBytes, file.error()});
    auto known = host::IdentityOf(*file);
    if (!known) {
      // Without its identity the file could never be told from another one of that name.
      (void)file->Close();
      (void)host::Remove(tried->c_str());
      return failed(*tried, {Step::kKeepStrayBytes, known.error()});
    }
    identity = *known;
    platform::RemoveOnSignal(RunFile::kStrayBytes, tried->c_str(), identity, *file);
  }
  StrayBytesFile stray(std::move(tried), identity, std::move(*file));
  if (auto filled = Fill(stray.file_, data, bytes, directory.directory()); !filled) {
    const std::string shown = stray.name();
    const Status removed = std::move(stray).Remove();
    return failed(shown, std::move(filled.error()), removed ? std::error_code() : removed.error());
  }
  return stray;
}

void StrayBytesFile::Keep() && {
  ours_ = false;
  platform::ForgetOnSignal(RunFile::kStrayBytes);
  // Written and flushed: its close tells nothing more.
  (void)file_.Close();
}

Status StrayBytesFile::Remove() && { return Unlink(); }

Status StrayBytesFile::Unlink() {
  if (!ours_) return {};
  platform::SignalGuard guard;
  Status removed = host::RemoveOwn(file_, name_->c_str(), identity_);
  platform::ForgetOnSignal(RunFile::kStrayBytes);
  ours_ = false;
  return removed;
}

}  // namespace core
