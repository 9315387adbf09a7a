#include "platform/temp_file.h"

#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/cleanup_on_signal.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

using win32::WideName;

// Attributes that the new file takes over from the old one. Read-only never occurs: such a file is
// refused.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::unexpected<Failure> Fail(Step step, std::error_code reason) {
  return std::unexpected(Failure{step, reason});
}
std::unexpected<Failure> FailWithLastError(Step step) {
  return Fail(step, win32::FromWin32(::GetLastError()));
}

// A security descriptor that lets the current user alone at the file, for the temporary file while
// it is being written. False when the host does not give us the user.
struct PrivateSecurity {
  SECURITY_DESCRIPTOR descriptor;
  alignas(DWORD) unsigned char acl[256];
  alignas(DWORD) unsigned char user[256];
  SECURITY_ATTRIBUTES attributes;

  bool Build() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const bool got = ::GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    ::CloseHandle(token);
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
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// The entry itself goes, never what a link points to; but not when it is the data file under a
// second name, whose bytes may be the only copy there is.
Status RemoveLeftover(const wchar_t* name, const FileIdentity& data_file) {
  const DWORD attributes = ::GetFileAttributesW(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(win32::FromWin32(error));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return win32::Error(EISDIR);
  }
  // As on POSIX, the entry's own read-only mark does not keep it from being removed.
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(name, attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return win32::LastError();
  }
  HANDLE opened = ::CreateFileW(
      name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return win32::LastError();
  }
  FileHandle entry(opened);
  BY_HANDLE_FILE_INFORMATION information;
  if (!::GetFileInformationByHandle(opened, &information)) return win32::LastError();
  const FileIdentity identity{
      information.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
  if (identity == data_file) return std::unexpected(MakeError(Condition::kIsTheDataFile));
  if (!MarkForDeletion(opened)) return win32::LastError();
  return entry.Close();
}

// The old file's attributes (hidden, system, archive, not indexed).
Status KeepFileAttributes(HANDLE file, HANDLE model) {
  FILE_BASIC_INFO wanted;
  if (!::GetFileInformationByHandleEx(model, FileBasicInfo, &wanted, sizeof wanted)) {
    return win32::LastError();
  }
  FILE_BASIC_INFO mine = {};  // zero times: leave them as they are
  mine.FileAttributes = wanted.FileAttributes & kKeptAttributes;
  if (mine.FileAttributes == 0) mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(file, FileBasicInfo, &mine, sizeof mine)) {
    return win32::LastError();
  }
  return {};
}

// The old file's access list, inherited from the folder or its own, as it was.
Status KeepAccessList(HANDLE file, HANDLE model) {
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetSecurityInfo(model, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &access, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(win32::FromWin32(error));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  error = ::SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, access, nullptr);
  ::LocalFree(descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(win32::FromWin32(error));
  return {};
}

// Renamed by its handle, so that it is this very file that takes the name.
bool RenameOver(HANDLE file, const WideName& name) {
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + sizeof name.text] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(::wcslen(name.text) * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.text, rename->FileNameLength);
  return ::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                      sizeof(FILE_RENAME_INFO) + rename->FileNameLength);
}

// A folder opened for writing can be flushed like a file; that puts its new entries on the disk.
Status SyncFolder() {
  HANDLE opened = ::CreateFileW(L".", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return win32::LastError();
  FileHandle folder(opened);
  if (!::FlushFileBuffers(opened)) return win32::LastError();
  return folder.Close();
}

}  // namespace

TempFile::Result<TempFile> TempFile::Create(const char* name, const DataFile& data) {
  WideName wide(name);
  if (!wide.ok) return Fail(Step::kCreate, std::error_code(ENAMETOOLONG, std::generic_category()));
  auto block = Block::Allocate();
  if (!block) return Fail(Step::kCreate, block.error());
  if (!private_security.Build()) return FailWithLastError(Step::kCreate);

  // From before the file exists until the handler knows of it.
  SignalGuard guard;
  if (auto removed = RemoveLeftover(wide.text, data.opened_.identity); !removed) {
    return Fail(Step::kRemoveLeftover, removed.error());
  }
  // CREATE_NEW fails on any entry of that name, a link included. No sharing: while it is open,
  // nobody else can open, remove or rename it; DELETE access lets us rename or remove it by its
  // handle.
  HANDLE opened = ::CreateFileW(wide.text, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0,
                                &private_security.attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return FailWithLastError(Step::kCreate);
  FileHandle file(opened);
  RemoveOnSignal(name, file);
  return TempFile(name, RecordWriter(std::move(file), std::move(*block)));
}

TempFile::Result<void> TempFile::CommitOver(DataFile& data) {
  HANDLE file = writer_.file().native();
  WideName target(data.name_);
  if (!target.ok) {
    return Fail(Step::kReplace, std::error_code(ENAMETOOLONG, std::generic_category()));
  }
  if (auto flushed = writer_.Flush(); !flushed) return Fail(Step::kWrite, flushed.error());
  if (auto kept = KeepFileAttributes(file, data.reader_.file().native()); !kept) {
    return Fail(Step::kKeepAttributes, kept.error());
  }
  if (auto kept = KeepAccessList(file, data.reader_.file().native()); !kept) {
    return Fail(Step::kKeepPermissions, kept.error());
  }
  if (!::FlushFileBuffers(file)) return FailWithLastError(Step::kWrite);
  // The last moment to find that another program wrote the data file after all, or put another
  // file in its place: the new file would throw its change away.
  auto unchanged = data.IsAsOpened();
  if (!unchanged) return Fail(Step::kReplace, unchanged.error());
  if (!*unchanged) return Fail(Step::kReplace, MakeError(Condition::kChangedByOther));
  // Windows replaces no file that is open, not even by us, so the old file goes first. No other
  // converter can step in: none can open, remove or rename this file while we hold it.
  (void)data.reader_.file().Close();
  {
    SignalGuard guard;
    if (!RenameOver(file, target)) return FailWithLastError(Step::kReplace);
    ForgetOnSignal();
    name_ = nullptr;
  }
  // The data is under the new name now and on the disk; a failure to close cannot take it back.
  (void)writer_.file().Close();
  if (auto synced = SyncFolder(); !synced) return Fail(Step::kFlushFolder, synced.error());
  return {};
}

void TempFile::Rollback() {
  if (name_ == nullptr) return;
  writer_.Discard();
  SignalGuard guard;
  // Marked through our own handle, it goes as the handle closes; nobody else can have opened it.
  (void)MarkForDeletion(writer_.file().native());
  (void)writer_.file().Close();
  ForgetOnSignal();
  name_ = nullptr;
}

}  // namespace platform
