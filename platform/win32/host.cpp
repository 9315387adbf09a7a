#include "platform/host.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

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
    if (!win32::calls.InitializeAcl(list, sizeof acl, ACL_REVISION) ||
        !win32::calls.AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !win32::calls.InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !win32::calls.SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        !win32::calls.SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED,
                                                   SE_DACL_PROTECTED)) {
      return false;
    }
    attributes = {sizeof attributes, &descriptor, FALSE};
    return true;
  }
};

PrivateSecurity private_security;

// Memory that the system handed out (GetSecurityInfo's descriptors, a SID's text), freed at the end
// of its scope.
struct LocalMemory {
  void* memory = nullptr;
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory != nullptr) ::LocalFree(memory);
  }
};

// An account's name as Windows shows it (DOMAIN\name), or its SID (S-1-5-...) where the system
// knows no name for it; "?" where it cannot say even that.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (win32::calls.LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    const std::string user = win32::Utf8(name);
    return domain[0] == L'\0' ? user : win32::Utf8(domain) + "\\" + user;
  }
  LocalMemory text;
  wchar_t* shown = nullptr;
  if (!win32::calls.ConvertSidToStringSidW(sid, &shown)) return "?";
  text.memory = shown;
  return win32::Utf8(shown);
}

// The user this process runs as, by name; "?" where the system does not say.
std::string RunnerName() {
  HANDLE token = nullptr;
  if (!win32::calls.OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  alignas(DWORD) unsigned char user[256];
  DWORD size = 0;
  const bool got = win32::calls.GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  win32::calls.CloseHandle(token);
  return got ? AccountName(reinterpret_cast<TOKEN_USER*>(user)->User.Sid) : "?";
}

// The owner of the open `file`, in memory that `descriptor` then holds.
Result<PSID> OwnerOf(HANDLE file, LocalMemory& descriptor) {
  PSID owner = nullptr;
  const DWORD error =
      win32::calls.GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &descriptor.memory);
  if (error != ERROR_SUCCESS) return win32::Error(error);
  return owner;
}

// Lets the process use its privilege to restore files, which lets it give a file to any owner,
// where it holds that privilege (an administrator's process run as administrator does, without it
// in use). Whether it now may.
bool UseRestorePrivilege() {
  HANDLE token = nullptr;
  if (!win32::calls.OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                                     &token)) {
    return false;
  }
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // It succeeds without a privilege that the process lacks, and says so in the last error.
  const bool enabled =
      win32::calls.LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                                         &privileges.Privileges[0].Luid) &&
      win32::calls.AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      ::GetLastError() == ERROR_SUCCESS;
  win32::calls.CloseHandle(token);
  return enabled;
}

// The data file's owner, given to the new file while it is empty, and read back: a user may give a
// file to themselves (or to a group of theirs that may own files), and only a process that may
// restore files to anyone else. Where the owners are one already, nothing is set.
StepResult<void> KeepOwner(HANDLE file, HANDLE model) {
  LocalMemory wanted_descriptor, had_descriptor, given_descriptor;
  auto wanted = OwnerOf(model, wanted_descriptor);
  if (!wanted) return Fail(Step::kKeepOwner, wanted.error());
  auto had = OwnerOf(file, had_descriptor);
  if (!had) return Fail(Step::kKeepOwner, had.error());
  if (::EqualSid(*wanted, *had)) return {};
  const auto give = [&] {
    return win32::calls.SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, *wanted,
                                        nullptr, nullptr, nullptr);
  };
  const auto refused = [](DWORD error) {
    return error == ERROR_INVALID_OWNER || error == ERROR_PRIVILEGE_NOT_HELD ||
           error == ERROR_ACCESS_DENIED;
  };
  DWORD error = give();
  if (refused(error) && UseRestorePrivilege()) error = give();
  if (refused(error)) {
    return Fail(Step::kKeepOwner, win32::FromWin32(error),
                facts::OwnerNotKept{.owner = AccountName(*wanted), .runner = RunnerName()});
  }
  if (error != ERROR_SUCCESS) return Fail(Step::kKeepOwner, win32::FromWin32(error));
  auto given = OwnerOf(file, given_descriptor);
  if (!given) return Fail(Step::kKeepOwner, given.error());
  if (!::EqualSid(*wanted, *given)) {
    return Fail(Step::kKeepOwner, win32::FromWin32(ERROR_INVALID_OWNER),
                facts::OwnerNotKept{
                    .owner = AccountName(*wanted), .runner = RunnerName(), .may_give_away = true});
  }
  return {};
}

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
  if (win32::calls.GetSecurityDescriptorControl(descriptor, &control, &revision)) {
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

// From now on the system finishes each change made through `file` on the disk before it returns,
// as MoveFileEx's MOVEFILE_WRITE_THROUGH does for its rename: so the rename is durable as soon as
// it is done. Its data are flushed already, so no write pays for it. A system that cannot (Wine)
// leaves the rename to the directory's flush.
void MakeChangesWriteThrough(HANDLE file) {
  // FILE_MODE_INFORMATION and its class, which MinGW-w64's headers do not declare.
  struct ModeInformation {
    ULONG mode;
  };
  constexpr auto kFileModeInformation = static_cast<FILE_INFORMATION_CLASS>(16);
  constexpr ULONG kFileWriteThrough = 0x00000002;
  ModeInformation mode = {kFileWriteThrough};
  IO_STATUS_BLOCK status;
  (void)win32::calls.NtSetInformationFile(file, &status, &mode, sizeof mode, kFileModeInformation);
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

// Opened sharing nothing, so that another program's open of it, whatever that shares, keeps ours
// out (and is waited for, as at the data file's open), rather than leave the removal pending until
// that program closes it: the converters of this machine hold the directory's lock, and so any
// program that has it open is another program, or a converter on another machine working in a
// shared directory, whose new file it is. The entry's own read-only mark is cleared, as on POSIX it
// does not keep an entry from being removed, only once nobody else holds it, and given back should
// the removal fail. True where it removed the entry; false where there was none (any more).
Result<bool> Remove(const char* name) {
  WideName wide(name);
  if (!wide.ok) return win32::Error(ERROR_FILENAME_EXCED_RANGE);
  HANDLE opened = INVALID_HANDLE_VALUE;
  bool gone = false;
  auto open = win32::Retried([&] {
    opened = win32::calls.CreateFileW(
        wide.text, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    gone = opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND;
    return opened != INVALID_HANDLE_VALUE || gone;
  });
  if (!open) return std::unexpected(open.error());
  if (gone) return false;
  FileHandle entry(opened);
  FILE_BASIC_INFO basic;
  if (!win32::calls.GetFileInformationByHandleEx(opened, FileBasicInfo, &basic, sizeof basic)) {
    return win32::LastError();
  }
  const bool read_only = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) {
    FILE_BASIC_INFO writable = {};  // zero times: leave them as they are
    writable.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!win32::calls.SetFileInformationByHandle(opened, FileBasicInfo, &writable,
                                                 sizeof writable)) {
      return win32::LastError();
    }
  }
  if (!MarkForDeletion(opened)) {
    const auto error = win32::LastError();
    if (read_only) {
      FILE_BASIC_INFO as_it_was = {};
      as_it_was.FileAttributes = basic.FileAttributes;
      (void)win32::calls.SetFileInformationByHandle(opened, FileBasicInfo, &as_it_was,
                                                    sizeof as_it_was);
    }
    return error;
  }
  if (auto closed = entry.Close(); !closed) return std::unexpected(closed.error());
  // A handle that may only read the file's attributes shares in nothing, and yet keeps its name
  // until it is closed: given the same time as the open, the name must be gone.
  for (int tried = 1;; ++tried) {
    if (win32::calls.GetFileAttributesW(wide.text) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
      // Denied, or said outright: the deletion is pending.
      if (error != ERROR_ACCESS_DENIED && error != ERROR_DELETE_PENDING) return win32::Error(error);
    }
    if (tried == win32::kTries) return std::unexpected(MakeError(Condition::kDeletePending));
    ::Sleep(win32::kPauseMs);
  }
}

Result<FileHandle> CreateExclusive(const char* name) {
  WideName wide(name);
  if (!wide.ok) return win32::Error(ERROR_FILENAME_EXCED_RANGE);
  if (!private_security.Build()) return win32::LastError();
  // CREATE_NEW fails on any entry of that name, a link included. No sharing: while it is open,
  // nobody else can open, remove or rename it; DELETE access lets us rename or remove it by its
  // handle.
  HANDLE opened = win32::calls.CreateFileW(
      wide.text, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
      &private_security.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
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

// The owner, which had better be refused before a whole copy is made. Nothing here decides how a
// Windows file's data are stored once it is written.
StepResult<void> KeepBeforeWriting(const FileHandle& file, const FileHandle& model) {
  return KeepOwner(file.native(), model.native());
}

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
  MakeChangesWriteThrough(file.native());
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
// The lock's handle of it may only read its attributes, and so it is opened again through that
// handle, never by a name. The rename went through to the disk already (RenameOver): where another
// program's open keeps ours out, or the system lets no one open the directory so, there is nothing
// more to do.
Status FlushDirectory(const FileHandle& directory_held) {
  HANDLE opened = win32::calls.ReOpenFile(directory_held.native(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          FILE_FLAG_BACKUP_SEMANTICS);
  if (opened == INVALID_HANDLE_VALUE) return {};
  FileHandle directory(opened);
  if (!win32::calls.FlushFileBuffers(opened)) return win32::LastError();
  return directory.Close();
}

}  // namespace host
}  // namespace platform
