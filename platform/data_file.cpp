#include "platform/data_file.h"

#include "platform/data_file_host.h"

// The order of the data file's steps and checks, the same on every host; platform/host.h has what
// each host does for a step.

namespace platform {

StepResult<DataFile> DataFile::Open(const char* name) {
  // 1. Refused before it is opened: opening a device can act on it, and a FIFO can wait for ever.
  if (auto accepted = host::AcceptEntry(name); !accepted) {
    return Fail(Step::kOpen, accepted.error());
  }
  auto block = Block::Allocate();
  if (!block) return Fail(Step::kOpen, block.error());
  // 2. Opened for reading alone: the file is never written.
  auto file = host::OpenForConversion(name);
  if (!file) return std::unexpected(file.error());
  // 3. Other programs kept out until it is closed.
  auto leased = host::KeepOthersOut(*file);
  if (!leased) return Fail(Step::kLock, leased.error());
  // 4. What we hold, once locked, must still be a file we may convert, and the one under the name:
  //    another program may have put another file in its place in the meantime.
  auto held = host::AcceptOpened(*file);
  if (!held) return Fail(Step::kOpen, held.error());
  auto named = host::LookUp(name);
  if (!named) return Fail(Step::kOpen, named.error());
  if (!*named || (*named)->identity != held->state.identity) {
    return Fail(Step::kLock, MakeError(Condition::kReplaced));
  }
  return DataFile(name, RecordReader(std::move(*file), std::move(*block)), held->state, held->links,
                  *leased);
}

Result<bool> DataFile::IsAsOpened() const {
  const FileHandle& file = reader_.file();
  auto noticed = host::OtherProgramNoticed(file, leased_);
  if (!noticed) return std::unexpected(noticed.error());
  if (*noticed) return false;
  auto held = host::StateOf(file);
  if (!held) return std::unexpected(held.error());
  // Renamed away, removed, or another file under the name: changed all the same.
  auto named = host::LookUp(name_);
  if (!named) return std::unexpected(named.error());
  return *held == opened_ && *named && (*named)->identity == opened_.identity;
}

}  // namespace platform
