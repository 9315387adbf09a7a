#include "core/data_file.h"

#include "platform/data_file_host.h"

// The order of the data file's steps and checks, the same on every host;
// platform/data_file_host.h has what each host does for a step.

namespace core {

using platform::Condition;
using platform::Fail;
using platform::MakeError;
using platform::Step;
namespace host = platform::host;

StepResult<DataFile> DataFile::Open(const char* name) {
  // 1. Refused before it is opened: opening a device can act on it, and a FIFO can wait for ever.
  if (auto accepted = host::AcceptEntry(name); !accepted) return std::unexpected(accepted.error());
  auto block = Block::Allocate();
  if (!block) return Fail(Step::kOpen, block.error());
  // 2. Opened, never to be written.
  auto file = host::OpenForConversion(name);
  if (!file) return std::unexpected(file.error());
  // 3. Other programs kept out until it is closed. The lease ends before the file is closed, on
  //    every return: it was made after it.
  auto lease = host::KeepOthersOut(*file);
  if (!lease) return std::unexpected(lease.error());
  // 4. What we hold, once locked, must still be a file we may convert, and the one under the name:
  //    another program may have put another file in its place in the meantime.
  auto held = host::AcceptOpened(*file);
  if (!held) return std::unexpected(held.error());
  auto named = host::StillNames(name, held->state.identity);
  if (!named) return Fail(Step::kOpen, named.error());
  if (!*named) return Fail(Step::kLock, MakeError(Condition::kReplaced));
  // Its other names keep the old file; the user is told where to search for them.
  std::optional<std::string> mount_point;
  if (held->links > 1) mount_point = host::MountPointOf(*file);
  return DataFile(name, RecordReader(std::move(*file), std::move(*block)), std::move(*lease),
                  held->state, held->links, std::move(mount_point));
}

StepResult<void> DataFile::AcceptWritable() const { return host::AcceptWritable(handle(), name_); }

Result<std::optional<platform::FileState>> DataFile::StateIfUnnoticed() const {
  auto noticed = host::OtherProgramNoticed(handle(), lease_);
  if (!noticed) return std::unexpected(noticed.error());
  if (*noticed) return std::nullopt;
  auto held = host::StateOf(handle());
  if (!held) return std::unexpected(held.error());
  return *held;
}

Result<bool> DataFile::IsUnwritten() const {
  auto held = StateIfUnnoticed();
  if (!held) return std::unexpected(held.error());
  return *held && (*held)->SameData(opened_);
}

Result<Change> DataFile::IsAsOpened() const {
  auto held = StateIfUnnoticed();
  if (!held) return std::unexpected(held.error());
  // Renamed away or removed, or another file under the name.
  auto named = host::LookUp(name_);
  if (!named) return std::unexpected(named.error());
  if (!*named) return Change::kNameGone;
  if (!*held || **held != opened_ || (*named)->identity != opened_.identity) {
    return Change::kChanged;
  }
  return Change::kNone;
}

Status DataFile::Close() {
  lease_.End();
  return reader_.file().Close();
}

}  // namespace core
