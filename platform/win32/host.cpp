#include "platform/host.h"

#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "platform/win32/identity.h"
#include "platform/win32/retry.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

using win32::WideName;

// Attributes that the new file takes over from the old one. Read-only never occurs: such a file is
// refused.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Newer than what MinGW-w64's headers declare: the rename that takes flags (Windows 10 1607), and
// the volume's mark that it renames with POSIX semantics (Windows 10 1809, NTFS).
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kSupportsPosixUnlinkRename = 0x00000400;

// A security descriptor that lets the current user alone at the file, for the temporary file while
// it is being written. False when the host does not give us the user.
struct PrivateSecurity {
  SECURITY_DESCRIPTOR descriptor;
  alignas(DWORD) unsigned char acl[256];
  alignas(DWORD) unsigned char user[256];
  SECURITY_ATTRIBUTES attributes;

  bool Build() {
    HANDLE token = nullptr;
    if (!win32::calls.OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const bool got = win32::calls.GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    win32::calls.CloseHandle(token);
    if (!got) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    PACL list = reinterpret_cast<PACL>(acl);
    if (!::InitializeAcl(list, sizeof acl, ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    attributes = {sizeof attributes, &descriptor, FALSE};
    return true;
  }
};

PrivateSecurity private_security;

bool MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return win32::calls.SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                 sizeof disposition);
}

// The old file's attributes (hidden, system, archive, not indexed).
Status KeepFileAttributes(HANDLE file, HANDLE model) {
  FILE_BASIC_INFO wanted;
  if (!win32::calls.GetFileInformationByHandleEx(model, FileBasicInfo, &wanted, sizeof wanted)) {
    return win32::LastError();
  }
  FILE_BASIC_INFO mine = {};  // zero times: leave them as they are
  mine.FileAttributes = wanted.FileAttributes & kKeptAttributes;
  if (mine.FileAttributes == 0) mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!win32::calls.SetFileInformationByHandle(file, FileBasicInfo, &mine, sizeof mine)) {
    return win32::LastError();
  }
  return {};
}

// The old file's access list, inherited from the directory or its own, as it was.
Status KeepAccessList(HANDLE file, HANDLE model) {
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = win32::calls.GetSecurityInfo(model, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &access, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(win32::FromWin32(error));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  error =
      win32::calls.SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, access, nullptr);
  ::LocalFree(descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(win32::FromWin32(error));
  return {};
}

// Renamed by its handle, so that it is this very file that takes the name. With POSIX semantics
// the rename replaces a target that others hold open (with delete sharing), as a POSIX rename
// does; without them, a target that anyone holds open is not replaced at all.
bool Rename(HANDLE file, const WideName& name, bool posix_semantics) {
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + sizeof name.text] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  if (posix_semantics) {
    rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  } else {
    rename->ReplaceIfExists = TRUE;
  }
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(::wcslen(name.text) * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.text, rename->FileNameLength);
  return win32::calls.SetFileInformationByHandle(
      file, posix_semantics ? kFileRenameInfoEx : FileRenameInfo, rename,
      sizeof(FILE_RENAME_INFO) + rename->FileNameLength);
}

// The state of the file `name`, opened for its attributes alone, which no share mode forbids;
// nothing when it cannot be had.
std::optional<FileState> StateByName(const WideName& name) {
  HANDLE opened = win32::calls.CreateFileW(
      name.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = win32::calls.GetFileInformationByHandle(opened, &information);
  win32::calls.CloseHandle(opened);
  if (!known) return std::nullopt;
  return win32::StateOf(information);
}

// Whether another program has the file `name` open: an open that shares nothing is then refused.
bool IsOpenElsewhere(const WideName& name) {
  HANDLE probe = win32::calls.CreateFileW(name.text, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  win32::calls.CloseHandle(probe);
  return false;
}

}  // namespace

namespace host {

Result<bool> Remove(const char* name) {
  WideName wide(name);
  if (!wide.ok) return win32::Error(ERROR_FILENAME_EXCED_RANGE);
  // As on POSIX, the entry's own read-only mark does not keep it from being removed.
  const DWORD attributes = win32::calls.GetFileAttributesW(wide.text);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !win32::calls.SetFileAttributesW(wide.text, attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return win32::LastError();
  }
  HANDLE opened = win32::calls.CreateFileW(
      wide.text, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    // Held open and shared with nobody: the temporary file of a converter at work.
    if (error == ERROR_SHARING_VIOLATION) return std::unexpected(MakeError(Condition::kBusy));
    return std::unexpected(win32::FromWin32(error));
  }
  FileHandle entry(opened);
  if (!MarkForDeletion(opened)) return win32::LastError();
  if (auto closed = entry.Close(); !closed) return std::unexpected(closed.error());
  return true;
}

Result<FileHandle> CreateExclusive(const char* name) {
  WideName wide(name);
  if (!wide.ok) return win32::Error(ERROR_FILENAME_EXCED_RANGE);
  if (!private_security.Build()) return win32::LastError();
  // CREATE_NEW fails on any entry of that name, a link included. No sharing: while it is open,
  // nobody else can open, remove or rename it; DELETE access lets us rename or remove it by its
  // handle.
  HANDLE opened = win32::calls.CreateFileW(
      wide.text, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0, &private_security.attributes,
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return win32::LastError();
  return FileHandle(opened);
}

StepResult<void> KeepAfterWriting(const FileHandle& file, const FileHandle& model) {
  const HANDLE from = model.native();
  if (auto kept = KeepFileAttributes(file.native(), from); !kept) {
    return Fail(Step::kKeepFileAttributes, kept.error());
  }
  if (auto kept = KeepAccessList(file.native(), from); !kept) {
    return Fail(Step::kKeepPermissions, kept.error());
  }
  return {};
}

// A Windows directory gives its files nothing that the new file could not keep.
StepResult<void> CheckKeepable(const FileHandle&, const FileHandle&) { return {}; }

// Nothing here decides how a Windows file's data are stored once it is written.
StepResult<void> KeepBeforeWriting(const FileHandle&, const FileHandle&) { return {}; }

// Left to the writes: the reservation is the Linux host's alone.
Status Reserve(const FileHandle&, std::uint64_t) { return {}; }

Status Flush(const FileHandle& file) {
  if (!win32::calls.FlushFileBuffers(file.native())) return win32::LastError();
  return {};
}

// Kept open: the rename goes through the handle, so that nobody can put another file in its place
// meanwhile (host::RenameOver). FlushFileBuffers has put its data and its allocation on the disk
// already, so nothing waits for the close.
Status FinishBeforeRename(FileHandle&) { return {}; }

bool ReplacesOpenFiles(const FileHandle& target) {
  DWORD flags = 0;
  if (!win32::calls.GetVolumeInformationByHandleW(target.native(), nullptr, 0, nullptr, nullptr,
                                                  &flags, nullptr, 0)) {
    return false;
  }
  return (flags & kSupportsPosixUnlinkRename) != 0;
}

// Windows exchanges no names: the rename through the handle (RenameOver) must do.
Result<bool> ExchangeNames(const char*, const char*) { return false; }

// A directory cannot be removed while it holds the new file, which nobody else can remove.
Result<bool> IsRemoved(const FileHandle&) { return false; }

// The new file stays open until it has the name: renaming it through its handle keeps anyone else
// from putting another file in its place in the meantime.
Status RenameOver(FileHandle& file, const char*, const char* to,
                  const std::optional<FileState>& closed_target) {
  WideName target(to);
  if (!target.ok) return win32::Error(ERROR_FILENAME_EXCED_RANGE);
  // The system says whether it can replace an open target: POSIX semantics where the volume has
  // them (ReplacesOpenFiles), else the plain rename, the data file then being closed already.
  // Another program that has the data file open for a moment (a scanner, an indexer) is waited out
  // as at the open; the plain rename says only "access denied" for it. The data file is closed
  // meanwhile, and unlocked: should that program write it, or anyone replace or remove it, its
  // change stands and the rename is not tried again.
  bool changed = false;
  auto renamed = win32::Retried([&] {
    if (Rename(file.native(), target, true)) return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_FUNCTION) {
      if (Rename(file.native(), target, false)) return true;
      error = ::GetLastError();
    }
    if (error == ERROR_ACCESS_DENIED && closed_target && IsOpenElsewhere(target)) {
      changed = StateByName(target) != closed_target;
      if (!changed) error = ERROR_SHARING_VIOLATION;  // to be waited out
    }
    ::SetLastError(error);
    return false;
  });
  if (!renamed && changed) return std::unexpected(MakeError(Condition::kChangedByOther));
  return renamed;
}

// Nobody else can have opened, renamed or removed the file: it is shared with nobody. Marked
// through our own handle, it goes as the handle closes.
Status RemoveOwn(FileHandle& file, const char*, const FileIdentity&) {
  if (!file.is_open()) return {};
  if (!MarkForDeletion(file.native())) {
    const auto error = win32::LastError();
    (void)file.Close();
    return error;
  }
  return file.Close();
}

// A directory opened for writing can be flushed like a file; that puts its new entries on the disk.
// The lock's handle of it may only read its attributes, and so it is opened again for this.
Status FlushDirectory(const FileHandle&) {
  HANDLE opened = win32::calls.CreateFileW(
      L".", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return win32::LastError();
  FileHandle directory(opened);
  if (!win32::calls.FlushFileBuffers(opened)) return win32::LastError();
  return directory.Close();
}

}  // namespace host
}  // namespace platform
