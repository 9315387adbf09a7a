#include "platform/record_file.h"

#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

using win32::Error;
using win32::LastError;
using win32::WideName;

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Attributes that the new file takes over from the old one. Read-only never occurs: such a file is
// refused.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The lock is a byte range far past any real end of file, so that it keeps other converters out
// without stopping anyone from reading the data.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// A security descriptor that lets the current user alone at the file, for the temporary file while
// it is being written. Fixed-size storage; false when the host does not give us the user.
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

}  // namespace

RecordFile::~RecordFile() {
  if (IsOpen()) ::CloseHandle(Native(handle_));
}

Status RecordFile::OpenExisting(const char* name) {
  WideName wide(name);
  if (!wide.ok) return Error(ENAMETOOLONG);
  // Refused the way the POSIX host refuses them, with the same reasons: a folder, and a file with
  // the read-only attribute, which not even an administrator may open for writing here.
  const DWORD attributes = ::GetFileAttributesW(wide.text);
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error(EISDIR);
  if (attributes & FILE_ATTRIBUTE_READONLY) return Error(EACCES);
  // Others may open it too, so that a second converter gets as far as the lock and says so.
  HANDLE handle = ::CreateFileW(wide.text, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  Attach(reinterpret_cast<std::intptr_t>(handle), name, /*writing=*/false);
  return {};
}

Status RecordFile::CreateExclusive(const char* name) {
  WideName wide(name);
  if (!wide.ok) return Error(ENAMETOOLONG);
  if (!private_security.Build()) return LastError();
  // CREATE_NEW fails on any entry of that name, a link included. No sharing: while it is open,
  // nobody else can open, remove or rename it; DELETE access lets us rename it by its handle.
  HANDLE handle = ::CreateFileW(wide.text, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0,
                                &private_security.attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  Attach(reinterpret_cast<std::intptr_t>(handle), name, /*writing=*/true);
  return {};
}

Status RecordFile::Lock(const char* name) {
  OVERLAPPED range = {};
  range.Offset = 0;
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(Native(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &range)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return std::unexpected(MakeError(Condition::kBusy));
    }
    return std::unexpected(win32::FromWin32(error));
  }
  // Another converter may have given its new file the name after we opened the old one.
  WideName wide(name);
  if (!wide.ok) return Error(ENAMETOOLONG);
  HANDLE named = ::CreateFileW(wide.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION held, now;
  const bool got = ::GetFileInformationByHandle(Native(handle_), &held) &&
                   ::GetFileInformationByHandle(named, &now);
  const DWORD error = ::GetLastError();
  ::CloseHandle(named);
  if (!got) return std::unexpected(win32::FromWin32(error));
  if (held.dwVolumeSerialNumber != now.dwVolumeSerialNumber ||
      held.nFileIndexHigh != now.nFileIndexHigh || held.nFileIndexLow != now.nFileIndexLow) {
    return std::unexpected(MakeError(Condition::kReplaced));
  }
  return {};
}

Result<std::uint64_t> RecordFile::Length() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(Native(handle_), &size)) return LastError();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> RecordFile::ReadFromHost(std::span<std::byte> block) {
  DWORD got = 0;
  if (!::ReadFile(Native(handle_), block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
    return LastError();
  }
  return got;
}

Result<std::size_t> RecordFile::WriteToHost(std::span<const std::byte> bytes) {
  DWORD put = 0;
  if (!::WriteFile(Native(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                   nullptr)) {
    return LastError();
  }
  return put;
}

Status RecordFile::Rewind() {
  LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(Native(handle_), start, nullptr, FILE_BEGIN)) return LastError();
  block_start_ = block_end_ = 0;
  return {};
}

Status RecordFile::Sync() {
  if (auto flushed = FlushBlock(); !flushed) return flushed;
  if (!::FlushFileBuffers(Native(handle_))) return LastError();
  return {};
}

Status RecordFile::AdoptPermissionsOf(const RecordFile& model) {
  FILE_BASIC_INFO wanted;
  if (!::GetFileInformationByHandleEx(Native(model.handle_), FileBasicInfo, &wanted,
                                      sizeof wanted)) {
    return LastError();
  }
  FILE_BASIC_INFO mine = {};  // zero times: leave them as they are
  mine.FileAttributes = wanted.FileAttributes & kKeptAttributes;
  if (mine.FileAttributes == 0) mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(Native(handle_), FileBasicInfo, &mine, sizeof mine)) {
    return LastError();
  }

  // The old file's access list, inherited from the folder or its own, as it was.
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetSecurityInfo(Native(model.handle_), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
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
      ::SetSecurityInfo(Native(handle_), SE_FILE_OBJECT, what, nullptr, nullptr, access, nullptr);
  ::LocalFree(descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(win32::FromWin32(error));
  return {};
}

Status RecordFile::TakeNameOf(RecordFile& old_file, const char* name) {
  if (auto flushed = FlushBlock(); !flushed) return flushed;
  WideName wide(name);
  if (!wide.ok) return Error(ENAMETOOLONG);
  // Windows replaces no file that is open, not even by us, so the old file goes first. No other
  // converter can step in: none can open, remove or rename this file while we hold it.
  (void)old_file.Close();
  // From here an interrupt must leave this file alone: once renamed, it is the data file.
  KeepOnInterrupt();
  // Renamed by its handle, so that it is this very file that takes the name.
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + sizeof wide.text] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(::wcslen(wide.text) * sizeof(wchar_t));
  std::memcpy(rename->FileName, wide.text, rename->FileNameLength);
  if (!::SetFileInformationByHandle(Native(handle_), FileRenameInfo, rename,
                                    sizeof(FILE_RENAME_INFO) + rename->FileNameLength)) {
    return LastError();
  }
  // The data is under the new name now; a failure to close cannot take it back.
  (void)Close();
  return {};
}

Status RecordFile::Close() {
  Status flushed = FlushBlock();
  HANDLE handle = Native(handle_);
  handle_ = kNoHandle;
  if (!::CloseHandle(handle) && flushed) return LastError();
  return flushed;
}

}  // namespace platform
