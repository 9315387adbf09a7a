#include <windows.h>

#include <cerrno>
#include <optional>

#include "platform/console_stream.h"
#include "platform/data_file_host.h"
#include "platform/win32/identity.h"
#include "platform/win32/retry.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

using win32::Error;
using win32::LastError;
using win32::Retried;
using win32::WideName;

// Refused the way the Linux host refuses them, with the same reasons. A reparse point, a symbolic
// link or a junction, is refused as a link, whose target is not read (it may be something of a
// filter's own); the read-only attribute stops even an administrator from opening the file for
// writing here.
StepResult<void> AcceptAttributes(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(Step::kOpen, MakeError(Condition::kSymbolicLink), facts::SymbolicLink{});
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Fail(Step::kOpen, std::error_code(EISDIR, std::generic_category()));
  }
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Fail(Step::kOpen, MakeError(Condition::kDevice));
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    return Fail(Step::kOpen, MakeError(Condition::kReadOnly),
                facts::ReadOnlyAttribute{.own_window = ConsoleIsOwnWindow()});
  }
  return {};
}

}  // namespace

namespace host {

// Windows keeps no lease: the share mode of the open does its work.
void Lease::End() { held_ = false; }

StepResult<void> AcceptEntry(const char* name) {
  WideName wide(name);
  if (!wide.ok) return Fail(Step::kOpen, win32::FromWin32(ERROR_FILENAME_EXCED_RANGE));
  const DWORD attributes = win32::calls.GetFileAttributesW(wide.text);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(Step::kOpen, LastError().error());
  return AcceptAttributes(attributes);
}

// Shared for reading and for our own rename alone: the open fails while another program has the
// file open for writing, or without letting it be replaced, and keeps such programs out until the
// file is closed; so its refusal by another program is the lock's. Asking to delete it makes a
// program that does not let it be replaced known now rather than at the rename.
StepResult<FileHandle> OpenForConversion(const char* name) {
  WideName wide(name);
  if (!wide.ok) return Fail(Step::kOpen, win32::FromWin32(ERROR_FILENAME_EXCED_RANGE));
  HANDLE opened = INVALID_HANDLE_VALUE;
  auto open = Retried([&] {
    opened = win32::calls.CreateFileW(
        wide.text, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return opened != INVALID_HANDLE_VALUE;
  });
  if (!open) {
    const bool held = open.error() == MakeError(Condition::kOpenByOther) ||
                      open.error() == MakeError(Condition::kLockedByOther);
    return Fail(held ? Step::kLock : Step::kOpen, open.error());
  }
  FileHandle file(opened);
  // FILE_TYPE_UNKNOWN is also how the call fails: then the last error says why, and the file is
  // no device that we know of.
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = win32::calls.GetFileType(opened);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) {
    return Fail(Step::kOpen, LastError().error());
  }
  if (type != FILE_TYPE_DISK) return Fail(Step::kOpen, MakeError(Condition::kDevice));
  return file;
}

// A shared lock on the whole file keeps out programs that lock any of it to write. Windows has no
// leases: the share mode of the open does their work.
StepResult<Lease> KeepOthersOut(const FileHandle& file) {
  auto locked = Retried([&] {
    OVERLAPPED whole = {};
    return win32::calls.LockFileEx(file.native(), LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                                   &whole) != 0;
  });
  if (!locked) return Fail(Step::kLock, locked.error());
  return Lease();
}

StepResult<OpenedFile> AcceptOpened(const FileHandle& file) {
  BY_HANDLE_FILE_INFORMATION held;
  if (!win32::calls.GetFileInformationByHandle(file.native(), &held)) {
    return Fail(Step::kOpen, LastError().error());
  }
  if (auto accepted = AcceptAttributes(held.dwFileAttributes); !accepted) {
    return std::unexpected(accepted.error());
  }
  return OpenedFile{win32::StateOf(held), held.nNumberOfLinks};
}

// The open asked for writing and deletion already (OpenForConversion), and the entry's read-only
// attribute was refused before it (AcceptEntry).
StepResult<void> AcceptWritable(const FileHandle&, const char*) { return {}; }

// Windows' own tools give an ordinary user no search by a file's number (FindsNamesByFileNumber).
std::optional<std::string> MountPointOf(const FileHandle&) { return std::nullopt; }

Result<FileState> StateOf(const FileHandle& file) {
  BY_HANDLE_FILE_INFORMATION held;
  if (!win32::calls.GetFileInformationByHandle(file.native(), &held)) return LastError();
  return win32::StateOf(held);
}

// Another program's deletion waits until our handle is closed; where the system shows it on every
// handle, it is a change like any other. Where it does not, the look at the name after the close
// before the rename sees it (core/temp_file.cpp).
Result<bool> OtherProgramNoticed(const FileHandle& file, const Lease&) {
  FILE_STANDARD_INFO standard;
  if (!win32::calls.GetFileInformationByHandleEx(file.native(), FileStandardInfo, &standard,
                                                 sizeof standard)) {
    return LastError();
  }
  return standard.DeletePending != FALSE;
}

Result<FileIdentity> IdentityOf(const FileHandle& file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!win32::calls.GetFileInformationByHandle(file.native(), &information))
    return win32::LastError();
  return win32::IdentityOf(information);
}

// Opened for its attributes alone, which no share mode forbids, as the entry itself.
Result<std::optional<Entry>> LookUp(const char* name) {
  WideName wide(name);
  if (!wide.ok) return win32::Error(ERROR_FILENAME_EXCED_RANGE);
  HANDLE opened = win32::calls.CreateFileW(
      wide.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(win32::FromWin32(error));
  }
  FileHandle entry(opened);
  BY_HANDLE_FILE_INFORMATION information;
  if (!win32::calls.GetFileInformationByHandle(opened, &information)) return win32::LastError();
  const DWORD attributes = information.dwFileAttributes;
  const bool reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return Entry{
      win32::IdentityOf(information), directory && !reparse_point,
      !directory && !reparse_point && (attributes & FILE_ATTRIBUTE_DEVICE) == 0,
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow};
}

}  // namespace host
}  // namespace platform
