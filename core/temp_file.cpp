#include "core/temp_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "console/console.h"
#include "core/end_notes.h"
#include "platform/console_stream.h"
#include "platform/filesystem.h"
#include "platform/host.h"
#include "platform/process.h"

// The order of the steps, the guards and the checks, the same on every host; platform/host.h has
// what each host does for a step.

namespace core {
namespace {

using platform::Condition;
using platform::Fail;
using platform::Failure;
using platform::FileIdentity;
using platform::MakeError;
using platform::Step;
namespace facts = platform::facts;
namespace host = platform::host;

// The entry itself goes, never what a link points to; but not a directory, and not when it is the
// data file under a second name, whose bytes may be the only copy there is. Gives the length of
// the regular file it removed, for the user to hear of.
Result<std::optional<std::uint64_t>> RemoveLeftover(const char* name,
                                                    const FileIdentity& data_file) {
  auto entry = host::LookUp(name);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::nullopt;
  if ((*entry)->is_directory) {
    return std::unexpected(std::error_code(EISDIR, std::generic_category()));
  }
  if ((*entry)->identity == data_file) {
    return std::unexpected(MakeError(Condition::kIsTheDataFile));
  }
  auto removed = host::Remove(name);
  if (!removed) return std::unexpected(removed.error());
  // Another program may have removed it first: then there is nothing of the run's to tell.
  if (!*removed || !(*entry)->is_regular_file) return std::nullopt;
  return (*entry)->length;
}

// `failure`, once the run's copy is gone: for want of room, with how much the new file needs and
// what its filesystem now has free.
Failure WithRoom(Failure failure, std::uint64_t needed, const platform::FileHandle& directory) {
  if (!std::holds_alternative<std::monostate>(failure.facts) ||
      !(platform::IsOneOf(failure.reason, {ENOSPC}) || platform::IsQuotaExceeded(failure.reason))) {
    return failure;
  }
  const platform::FreeRoom room = platform::FreeRoomOf(directory);
  failure.facts = facts::NoRoom{needed, room.bytes, room.inodes};
  return failure;
}

// Another program changed the data file meanwhile: left as it made it, with or without a file
// under its name, or with no directory left to hold one.
std::unexpected<Failure> ChangedByOther(bool name_gone, const platform::FileHandle& directory) {
  auto removed = name_gone ? host::IsRemoved(directory) : Result<bool>(false);
  return Fail(Step::kReplace, MakeError(Condition::kChangedByOther),
              facts::ChangedByOther{name_gone, removed && *removed});
}

}  // namespace

StepResult<TempFile> TempFile::Create(const platform::DirectoryLock& directory, const char* name,
                                      const DataFile& data, std::uint64_t length,
                                      std::optional<std::uint64_t>& removed_leftover) {
  removed_leftover.reset();
  const auto failed = [&](Failure failure) {
    return std::unexpected(WithRoom(std::move(failure), length, directory.directory()));
  };
  // What the directory would not let the new file keep is known now: said before anything is made.
  if (auto keepable = host::CheckKeepable(data.handle(), directory.directory()); !keepable) {
    return std::unexpected(keepable.error());
  }
  auto block = Block::Allocate(RecordWriter::kSpare);
  if (!block) return Fail(Step::kCreate, block.error());

  // From before the file exists until the handlers know of it.
  platform::SignalGuard guard;
  auto removed = RemoveLeftover(name, data.identity());
  if (!removed) return Fail(Step::kRemoveLeftover, removed.error());
  removed_leftover = *removed;
  auto file = host::CreateExclusive(name);
  if (!file) return failed(Failure{Step::kCreate, file.error()});
  auto identity = host::IdentityOf(*file);
  if (!identity) {
    // Without its identity the file could never be told from another one of that name.
    (void)file->Close();
    (void)host::Remove(name);
    return Fail(Step::kCreate, identity.error());
  }
  platform::RemoveOnSignal(platform::RunFile::kNewFile, name, *identity, *file);
  if (auto kept = host::KeepBeforeWriting(*file, data.handle()); !kept) {
    Failure failure = kept.error();
    if (auto gone = host::RemoveOwn(*file, name, *identity); !gone) {
      failure.copy_left = gone.error();
    }
    platform::ForgetOnSignal(platform::RunFile::kNewFile);
    return failed(std::move(failure));
  }
  return TempFile(name, *identity, directory.directory(), length,
                  RecordWriter(std::move(*file), std::move(*block)));
}

StepResult<void> TempFile::Reserve() {
  if (auto reserved = host::Reserve(writer_.file(), length_); !reserved) {
    return Fail(Step::kWrite, reserved.error());
  }
  return {};
}

StepResult<Committed> TempFile::CommitOver(DataFile& data) && {
  ExpectOwned("CommitOver");
  auto replaced = Replace(data);
  // Before the rename, the file is still ours, and goes; after it, it is the data file.
  if (!replaced && name_ != nullptr) {
    replaced.error() = std::move(*this).Abandon(std::move(replaced.error()));
  }
  return replaced;
}

Failure TempFile::Abandon(Failure failure) && {
  ExpectOwned("Abandon");
  if (auto removed = Remove(); !removed) failure.copy_left = removed.error();
  return WithRoom(std::move(failure), length_, *directory_);
}

StepResult<Committed> TempFile::Replace(DataFile& data) {
  platform::FileHandle& file = writer_.file();
  // 1. What is buffered.
  if (auto flushed = writer_.Flush(); !flushed) return Fail(Step::kWrite, flushed.error());
  // 2. The rest of what the data file has.
  if (auto kept = host::KeepAfterWriting(file, data.handle()); !kept) {
    return std::unexpected(kept.error());
  }
  // 3. Everything, the attributes included, is on the disk before the file takes the name, and the
  // file is closed: a close can report a write that failed late, and some filesystems (FUSE ones
  // among them) put a file's allocation on the disk only when it is closed.
  if (auto synced = host::Flush(file); !synced) return Fail(Step::kWrite, synced.error());
  if (auto finished = host::FinishBeforeRename(file); !finished) {
    return Fail(Step::kWrite, finished.error());
  }
  {
    platform::SignalGuard guard;
    // 4. The last moment to find that another program wrote the data file after all, or put another
    // file in its place, or removed it: the new file would throw its change away.
    auto change = data.IsAsOpened();
    if (!change) return Fail(Step::kReplace, change.error());
    if (*change != Change::kNone) {
      return ChangedByOther(*change == Change::kNameGone, *directory_);
    }
    // ... or put another file under our file's name: that one would take the data file's name.
    auto ours = host::StillNames(name_, identity_);
    if (!ours) return Fail(Step::kReplace, ours.error());
    if (!*ours) return Fail(Step::kReplace, MakeError(Condition::kTempReplaced));
    // 5. Where a rename cannot replace an open file in one step (a FUSE filesystem first moves an
    // open target aside, and for a moment the name has no file; Windows without POSIX semantics
    // replaces no open file at all), the data file is closed first. That gives up its locks for
    // the instant of the rename: another converter still cannot come in (the directory lock), and
    // another program could only by opening the file in that instant; a crash inside two steps
    // would leave no data file at all.
    std::optional<platform::FileState> closed_target;
    if (!host::ReplacesOpenFiles(data.handle())) {
      closed_target = data.opened_state();
      (void)data.Close();
      // A deletion that another program asked for while the file was open can take effect only
      // now that it is closed (Windows): the new file must not bring back what it deleted.
      auto named = host::LookUp(data.name());
      if (!named) return Fail(Step::kReplace, named.error());
      if (!*named || (*named)->identity != data.identity()) {
        return ChangedByOther(!*named, *directory_);
      }
    }
    // Where the filesystem exchanges names, the two names swap places in one step, and what stood
    // under the data file's name is looked at afterwards, when nothing can come between the look
    // and the step any more: the instant between the checks above and a rename is closed.
    auto exchanged = host::ExchangeNames(name_, data.name());
    if (!exchanged) return NameFailure(data, exchanged.error());
    if (*exchanged) {
      if (auto kept = KeepExchanged(data, closed_target.has_value()); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    } else if (auto renamed = host::RenameOver(file, name_, data.name(), closed_target); !renamed) {
      if (renamed.error() == MakeError(Condition::kChangedByOther)) {
        auto named = host::LookUp(data.name());
        return ChangedByOther(named && !*named, *directory_);
      }
      return NameFailure(data, renamed.error());
    }
    // The data file is converted: from now on the file of its stray bytes, if there is one, holds
    // bytes that no other file has, and stays too.
    platform::ForgetOnSignal(platform::RunFile::kNewFile);
    platform::ForgetOnSignal(platform::RunFile::kStrayBytes);
    NoteReplaced();
    name_ = nullptr;
  }
  // The old file has no name any more; closing it releases its locks.
  (void)file.Close();
  (void)data.Close();
  // 6. The new name on the disk; where its filesystem cannot flush a directory, nothing more can be
  // done here.
  if (auto synced = host::FlushDirectory(*directory_); !synced) {
    if (synced.error() == MakeError(Condition::kCannotFlushDirectory)) {
      return Committed{.directory_flushed = false};
    }
    return Fail(Step::kFlushDirectory, synced.error());
  }
  return Committed{};
}

std::unexpected<Failure> TempFile::NameFailure(const DataFile& data, std::error_code reason) const {
  // A name without its file: which one, or the directory itself gone with both.
  if (platform::IsOneOf(reason, {ENOENT})) {
    auto named = host::LookUp(data.name());
    if (named && !*named) return ChangedByOther(true, *directory_);
    auto ours = host::LookUp(name_);
    if (ours && !*ours) return Fail(Step::kReplace, MakeError(Condition::kTempReplaced));
  }
  return Fail(Step::kReplace, reason);
}

StepResult<void> TempFile::KeepExchanged(DataFile& data, bool data_closed) {
  StepResult<void> kept = CheckExchanged(data, data_closed);
  // The old file's name goes, and with it the old file, but where it has other names (hard links).
  if (kept) {
    auto removed = host::Remove(name_);
    if (removed) return {};  // gone already, if another program removed it first
    kept = Fail(Step::kReplace, removed.error());
  }
  // Else the names go back as they were, and what stood under the data file's name stands there
  // again.
  auto back = host::ExchangeNames(name_, data.name());
  if (!back || !*back) {
    kept.error().facts = facts::NamesLeftExchanged{
        back ? std::error_code(ENOTSUP, std::generic_category()) : back.error()};
  }
  return kept;
}

StepResult<void> TempFile::CheckExchanged(const DataFile& data, bool data_closed) const {
  // The new file under the data file's name: it was ours that took it, not another program's put
  // under our name in the instant before.
  auto taken = host::StillNames(data.name(), identity_);
  if (!taken) return Fail(Step::kReplace, taken.error());
  if (!*taken) return Fail(Step::kReplace, MakeError(Condition::kTempReplaced));
  // ... and the file that it replaced was the data file, which nothing wrote since it was opened
  // (the lease and the file's state tell; a closed data file told before its close).
  auto replaced = host::StillNames(name_, data.identity());
  if (!replaced) return Fail(Step::kReplace, replaced.error());
  if (!*replaced) return ChangedByOther(false, *directory_);
  if (!data_closed) {
    auto unwritten = data.IsUnwritten();
    if (!unwritten) return Fail(Step::kReplace, unwritten.error());
    if (!*unwritten) return ChangedByOther(false, *directory_);
  }
  return {};
}

Status TempFile::Rollback() && {
  ExpectOwned("Rollback");
  return Remove();
}

void TempFile::ExpectOwned(const char* call) const {
  if (name_ != nullptr) return;
  // The caller's own mistake, found at once: a second commit could rename another file over the
  // data file, a second removal remove it.
  const std::string line = console::ErrorLine(std::string("bug: TempFile::") + call +
                                              " of a file that is no longer this run's");
  platform::WriteToErrorStream(line);
  std::abort();
}

Status TempFile::Remove() {
  writer_.Discard();
  platform::SignalGuard guard;
  Status removed = host::RemoveOwn(writer_.file(), name_, identity_);
  platform::ForgetOnSignal(platform::RunFile::kNewFile);
  name_ = nullptr;
  return removed;
}

}  // namespace core
