#include "platform/host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/filesystem.h"
#include "platform/linux/identity.h"
#include "platform/linux/keep_attributes.h"
#include "platform/linux/linux_error.h"

namespace platform {

namespace host {

Result<bool> Remove(const char* name) {
  if (::unlink(name) == 0) return true;
  if (errno == ENOENT) return false;
  return linux_host::LastError();
}

Result<FileHandle> CreateExclusive(const char* name) {
  // O_EXCL also refuses a link of that name, so a link can never make us write another file.
  const int descriptor =
      ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, linux_host::kPrivateMode);
  if (descriptor < 0) return linux_host::LastError();
  return FileHandle(descriptor);
}

StepResult<void> CheckKeepable(const FileHandle& model, const FileHandle& directory) {
  return linux_host::CheckKeepable(model.native(), directory.native());
}

StepResult<void> KeepBeforeWriting(const FileHandle& file, const FileHandle& model) {
  return linux_host::KeepBeforeWriting(file.native(), model.native());
}

StepResult<void> KeepAfterWriting(const FileHandle& file, const FileHandle& model) {
  return linux_host::KeepAfterWriting(file.native(), model.native());
}

Status Reserve(const FileHandle& file, std::uint64_t bytes) {
  if (bytes == 0) return {};
  struct statfs filesystem;
  if (::fstatfs(file.native(), &filesystem) != 0) return {};  // the writes find out
  using Type = decltype(filesystem.f_type);                   // which differs between processors
  const Type type = filesystem.f_type;
  // ext4 and xfs reserve the extents at once and write into them as fast as into any others: the
  // room is known before the first record, at no cost.
  if (type == static_cast<Type>(EXT4_SUPER_MAGIC) || type == static_cast<Type>(XFS_SUPER_MAGIC)) {
    if (::fallocate(file.native(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
      return {};
    }
    if (errno == ENOSPC || errno == EDQUOT) return linux_host::LastError();
    return {};
  }
  // tmpfs would zero every page of the reservation ahead of the copy, which then writes them all
  // again: a tenth of the conversion's time. Its free room is exact, and says as much.
  if (type == static_cast<Type>(TMPFS_MAGIC)) {
    const FreeRoom room = FreeRoomOf(file);
    if (room.bytes && *room.bytes < bytes) return linux_host::Error(ENOSPC);
    return {};
  }
  // Elsewhere the writes find out: btrfs writes into reserved room without compressing it, and a
  // file that it would compress would take more of the disk; FAT, FUSE and network filesystems
  // reserve nothing or emulate it by writing.
  return {};
}

Status Flush(const FileHandle& file) {
  if (::fsync(file.native()) != 0) return linux_host::LastError();
  return {};
}

// Closed, so that the rename goes by name: the checks of the name just before it stand in for the
// handle.
Status FinishBeforeRename(FileHandle& file) { return file.Close(); }

// POSIX rename replaces its target in one step, whoever has it open: whoever looks sees the old
// file or the new one, never neither, even after a crash. FUSE's high-level library instead moves
// an open target aside (".fuse_hidden...") first, and renames in a second step.
bool ReplacesOpenFiles(const FileHandle& target) {
  struct statfs filesystem;
  return ::fstatfs(target.native(), &filesystem) != 0 ||
         filesystem.f_type != static_cast<decltype(filesystem.f_type)>(FUSE_SUPER_MAGIC);
}

// ext4, xfs, btrfs and tmpfs exchange names; others answer EINVAL (FUSE, whose programs rarely
// can, FAT, network filesystems), and a kernel or a sandbox without renameat2 ENOSYS.
Result<bool> ExchangeNames(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  return linux_host::LastError();
}

// Whatever happened to a closed target meanwhile, rename(2) neither waits nor fails for it.
Status RenameOver(FileHandle&, const char* from, const char* to, const std::optional<FileState>&) {
  if (::rename(from, to) != 0) return linux_host::LastError();
  return {};
}

Status RemoveOwn(FileHandle& file, const char* name, const FileIdentity& identity) {
  (void)file.Close();  // if still open: nothing more is written to it, so its close tells nothing
  // Gone, or another file under the name now: that is not ours to remove.
  auto ours = StillNames(name, identity);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return {};
  if (auto removed = Remove(name); !removed) return std::unexpected(removed.error());
  return {};
}

Result<bool> IsRemoved(const FileHandle& directory) {
  struct stat status;
  if (::fstat(directory.native(), &status) != 0) return linux_host::LastError();
  return status.st_nlink == 0;
}

// fsync answers EINVAL for what "does not support synchronization": a directory, on some FUSE and
// network filesystems.
Status FlushDirectory(const FileHandle& directory) {
  if (::fsync(directory.native()) == 0) return {};
  if (errno == EINVAL) return std::unexpected(MakeError(Condition::kCannotFlushDirectory));
  return linux_host::LastError();
}

}  // namespace host
}  // namespace platform
