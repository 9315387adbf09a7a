#include "platform/win32/system_calls.h"

#if defined(QUODCONV_FAULT_TABLE)
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>
#endif

namespace platform::win32 {

#if !defined(QUODCONV_FAULT_TABLE)

// Designated initializers must follow the order in which the members are declared, so the list's
// order has to match the struct's.
const SystemCalls calls = {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) .name = &::name,
    QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

#else

namespace {

// A value is the call's position in the list, which is also its index in kNames.
enum class Call {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) name,
  QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

constexpr const char* kNames[] = {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) #name,
    QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

enum Failure { kZero, kMinusOne, kReturnsError, kNtStatus };
// A kind that does not suit the chosen call ends as kFail: kShort on CloseHandle, for example,
// reports the configured error.
enum class Kind { kFail, kSkip, kShort, kNothing, kDeletePending };

// Newer than what MinGW-w64's headers declare, as in host.cpp: the rename that takes flags, and the
// volume's mark that it renames with POSIX semantics.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kSupportsPosixUnlinkRename = 0x00000400;

// A file index as NTFS gives it to a file whose record in the master file table was used before:
// the sequence number of the record's reuse in the high word, the record in the low one. The
// files' own indexes (as the emulator gives them) become the high words, under one record.
constexpr DWORD kReusedRecord = 0x00000005;

// The environment's settings, read at the first call. The console's control handler runs on a
// thread of its own, so the counts are atomic, and what the table knows of the open files is
// guarded.
struct Settings {
  // The calls that go wrong, in the order they come; 0 for none.
  long fault_at[4] = {};
  DWORD error = ERROR_IO_DEVICE;
  Kind kind = Kind::kFail;
  bool repeat = false;
  bool renames_open_files = false;
  bool own_window = false;
  bool windows_10 = false;
  long pause_at = 0;
  long event_at = 0;
  DWORD event = CTRL_C_EVENT;
  // The allocation that fails; 0 to count them alone, -1 (unset) for neither.
  long allocation = -1;
  std::wstring link, link_target, not_indexed;
  bool emulates_access_lists = false;
  std::wstring access_list, directory_access_list;
  std::wstring log_path;
  HANDLE log = INVALID_HANDLE_VALUE;

  Settings() {
    if (const char* at = std::getenv("QUODCONV_FAULT_AT")) {
      char* next = const_cast<char*>(at);
      for (long& call : fault_at) {
        call = std::strtol(next, &next, 10);
        if (*next != ',') break;
        ++next;
      }
    }
    if (const char* number = std::getenv("QUODCONV_FAULT_ERROR")) {
      error = static_cast<DWORD>(std::strtoul(number, nullptr, 10));
    }
    if (const char* kind_name = std::getenv("QUODCONV_FAULT_KIND")) {
      const std::string name = kind_name;
      kind = name == "skip"            ? Kind::kSkip
             : name == "short"         ? Kind::kShort
             : name == "nothing"       ? Kind::kNothing
             : name == "deletepending" ? Kind::kDeletePending
                                       : Kind::kFail;
    }
    repeat = IsSet("QUODCONV_FAULT_REPEAT");
    renames_open_files = IsSet("QUODCONV_FAULT_RENAMES_OPEN_FILES");
    own_window = IsSet("QUODCONV_FAULT_OWN_WINDOW");
    windows_10 = IsSet("QUODCONV_FAULT_WINDOWS_10");
    pause_at = Number("QUODCONV_FAULT_PAUSE_AT", 0);
    event_at = Number("QUODCONV_FAULT_EVENT_AT", 0);
    event = static_cast<DWORD>(Number("QUODCONV_FAULT_EVENT", CTRL_C_EVENT));
    allocation = Number("QUODCONV_FAULT_ALLOCATION", -1);
    if (const wchar_t* link_setting = ::_wgetenv(L"QUODCONV_FAULT_LINK")) {
      const std::wstring both = link_setting;
      const std::size_t comma = both.find(L',');
      link = both.substr(0, comma);
      if (comma != std::wstring::npos) link_target = both.substr(comma + 1);
    }
    if (const wchar_t* name = ::_wgetenv(L"QUODCONV_FAULT_NOT_INDEXED")) not_indexed = name;
    const wchar_t* file_list = ::_wgetenv(L"QUODCONV_FAULT_ACCESS_LIST");
    const wchar_t* directory_list = ::_wgetenv(L"QUODCONV_FAULT_DIRECTORY_ACCESS_LIST");
    emulates_access_lists = file_list != nullptr || directory_list != nullptr;
    if (file_list != nullptr) access_list = file_list;
    if (directory_list != nullptr) directory_access_list = directory_list;
    if (const wchar_t* path = ::_wgetenv(L"QUODCONV_FAULT_LOG")) {
      log_path = path;
      log = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      Log("started");
    }
  }

  void Log(const std::string& text) const {
    if (log == INVALID_HANDLE_VALUE) return;
    const std::string line = text + "\n";
    DWORD put = 0;
    ::WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  }

 private:
  static bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
  }
  static long Number(const char* name, long otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtol(value, nullptr, 10) : otherwise;
  }
};

// Set while the table itself runs, on the thread it runs on: its own allocations are not the
// program's.
thread_local int in_table = 0;

struct InTable {
  InTable() { ++in_table; }
  ~InTable() { --in_table; }
  InTable(const InTable&) = delete;
  InTable& operator=(const InTable&) = delete;
};

Settings& Configured() {
  static Settings settings;
  return settings;
}

std::atomic<long> counted{0};
std::atomic<long> allocations{0};

// The number of allocations, once the run is over, where they are counted
// (QUODCONV_FAULT_ALLOCATION set).
void LogAllocations() {
  InTable inside;
  Configured().Log("allocations " + std::to_string(allocations.load()));
}

// Read, and the log begun, as the program starts, before its main.
[[maybe_unused]] const bool started = [] {
  InTable inside;
  if (Configured().allocation >= 0) std::atexit(LogAllocations);
  return true;
}();

std::string Utf8Of(const std::wstring& wide) {
  char bytes[MAX_PATH * 3];
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, bytes, sizeof bytes, nullptr, nullptr);
  return size > 0 ? std::string(bytes) : std::string("?");
}

bool SameName(const std::wstring& one, const wchar_t* other) {
  return !one.empty() && other != nullptr && ::_wcsicmp(one.c_str(), other) == 0;
}

// What the table knows of a file that the program has open: the name it was opened by, and as the
// log shows it; whether the handle is that of a link itself (QUODCONV_FAULT_LINK); and, where the
// table keeps access lists as Windows does, its access list.
struct OpenFile {
  HANDLE handle = nullptr;
  std::wstring name;
  std::string shown;
  bool is_link = false;
  std::optional<std::wstring> access_list;
};

class OpenFiles {
 public:
  OpenFiles() { ::InitializeCriticalSection(&guard_); }

  void Add(OpenFile file) {
    Lock locked(guard_);
    for (OpenFile& slot : files_) {
      if (slot.handle == nullptr) {
        slot = std::move(file);
        return;
      }
    }
  }
  void Remove(HANDLE handle) {
    Lock locked(guard_);
    for (OpenFile& slot : files_) {
      if (slot.handle == handle) slot = OpenFile();
    }
  }
  std::optional<OpenFile> Find(HANDLE handle) {
    Lock locked(guard_);
    for (const OpenFile& slot : files_) {
      if (handle != nullptr && slot.handle == handle) return slot;
    }
    return std::nullopt;
  }
  bool IsOpen(const wchar_t* name) {
    Lock locked(guard_);
    for (const OpenFile& slot : files_) {
      if (slot.handle != nullptr && SameName(slot.name, name)) return true;
    }
    return false;
  }
  void SetAccessList(HANDLE handle, const std::wstring& list) {
    Lock locked(guard_);
    for (OpenFile& slot : files_) {
      if (slot.handle == handle) slot.access_list = list;
    }
  }

 private:
  struct Lock {
    explicit Lock(CRITICAL_SECTION& section) : section_(section) {
      ::EnterCriticalSection(&section_);
    }
    ~Lock() { ::LeaveCriticalSection(&section_); }
    CRITICAL_SECTION& section_;
  };
  CRITICAL_SECTION guard_;
  OpenFile files_[32];
};

OpenFiles& Opened() {
  static OpenFiles files;
  return files;
}

// How a CreateFileW's line names what it opens: the name, and CREATE_NEW for the one call that
// makes a file; the current directory, which is opened by its full name, as "." (so that the lines
// of runs in two folders compare). A write's line, and GetStdHandle's, name the standard stream,
// if any; a call on a file that the program opened, the file, by the name it was opened by.
std::string Shown(const wchar_t* name) {
  wchar_t current[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
  const wchar_t* unprefixed = std::wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
  const bool is_current = length > 0 && length < MAX_PATH && std::wcscmp(unprefixed, current) == 0;
  return is_current ? "." : Utf8Of(name);
}

std::string StandardStreamOf(HANDLE handle) {
  if (handle == ::GetStdHandle(STD_OUTPUT_HANDLE)) return " standard output";
  if (handle == ::GetStdHandle(STD_ERROR_HANDLE)) return " standard error";
  return {};
}

std::string FileOf(HANDLE handle) {
  const auto file = Opened().Find(handle);
  return file ? " " + file->shown : std::string();
}

const char* ClassName(FILE_INFO_BY_HANDLE_CLASS information) {
  switch (static_cast<int>(information)) {
    case FileBasicInfo:
      return "FileBasicInfo";
    case FileStandardInfo:
      return "FileStandardInfo";
    case FileRenameInfo:
      return "FileRenameInfo";
    case FileDispositionInfo:
      return "FileDispositionInfo";
    case FileAttributeTagInfo:
      return "FileAttributeTagInfo";
    case FileIdInfo:
      return "FileIdInfo";
    case kFileRenameInfoEx:
      return "FileRenameInfoEx";
    default:
      return "FileInfoClass";
  }
}

// Access lists as Windows keeps them, where the emulator keeps only what a file's POSIX mode can
// hold (QUODCONV_FAULT_ACCESS_LIST, QUODCONV_FAULT_DIRECTORY_ACCESS_LIST): a list's entries, and
// whether it is protected from the directory's inheritable entries.
using Entry = std::vector<BYTE>;  // an entry of an access list, as its bytes
struct AccessList {
  bool null = false;
  bool is_protected = false;
  std::vector<Entry> entries;
};

std::vector<Entry> EntriesOf(PACL list) {
  std::vector<Entry> entries;
  if (list == nullptr) return entries;
  for (DWORD index = 0; index < list->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(list, index, &entry)) break;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    const auto* bytes = static_cast<const BYTE*>(entry);
    entries.emplace_back(bytes, bytes + header->AceSize);
  }
  return entries;
}

// The list of a security descriptor, as the program hands it to the system.
AccessList AccessListOf(PSECURITY_DESCRIPTOR descriptor) {
  AccessList list;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (descriptor == nullptr ||
      !::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present) {
    return list;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.null = acl == nullptr;
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  list.entries = EntriesOf(acl);
  return list;
}

AccessList Parsed(const std::wstring& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return {};
  }
  AccessList list = AccessListOf(descriptor);
  ::LocalFree(descriptor);
  return list;
}

// What a file gets of its directory's list: the entries that objects inherit, marked inherited.
std::vector<Entry> InheritedByAFile() {
  std::vector<Entry> inherited;
  for (auto entry : Parsed(Configured().directory_access_list).entries) {
    auto* header = reinterpret_cast<ACE_HEADER*>(entry.data());
    if ((header->AceFlags & OBJECT_INHERIT_ACE) == 0) continue;
    header->AceFlags = INHERITED_ACE;
    inherited.push_back(std::move(entry));
  }
  return inherited;
}

// A list that is not protected: its own entries, and then those that the file inherits.
AccessList Inheriting(AccessList list) {
  std::erase_if(list.entries, [](const Entry& entry) {
    return (reinterpret_cast<const ACE_HEADER*>(entry.data())->AceFlags & INHERITED_ACE) != 0;
  });
  for (auto& entry : InheritedByAFile()) list.entries.push_back(std::move(entry));
  return list;
}

// Built in memory that the caller frees with LocalFree, as GetSecurityInfo's is.
PSECURITY_DESCRIPTOR DescriptorOf(const AccessList& list) {
  DWORD size = sizeof(ACL);
  for (const auto& entry : list.entries) size += static_cast<DWORD>(entry.size());
  const DWORD total = sizeof(SECURITY_DESCRIPTOR) + size;
  auto* memory = static_cast<BYTE*>(::LocalAlloc(LPTR, total));
  if (memory == nullptr) return nullptr;
  auto* descriptor = reinterpret_cast<SECURITY_DESCRIPTOR*>(memory);
  auto* acl = reinterpret_cast<PACL>(memory + sizeof(SECURITY_DESCRIPTOR));
  ::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::InitializeAcl(acl, size, ACL_REVISION);
  for (const auto& entry : list.entries) {
    ::AddAce(acl, ACL_REVISION, MAXDWORD, const_cast<BYTE*>(entry.data()),
             static_cast<DWORD>(entry.size()));
  }
  ::SetSecurityDescriptorDacl(descriptor, TRUE, list.null ? nullptr : acl, FALSE);
  // Windows marks a list that it built by inheritance, and one protected after, as inherited.
  ::SetSecurityDescriptorControl(
      descriptor, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
      static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_DACL_AUTO_INHERITED |
                                               (list.is_protected ? SE_DACL_PROTECTED : 0)));
  return descriptor;
}

std::wstring TextOf(const AccessList& list) {
  PSECURITY_DESCRIPTOR descriptor = DescriptorOf(list);
  wchar_t* text = nullptr;
  std::wstring shown = L"?";
  if (descriptor != nullptr &&
      ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    shown = text;
    ::LocalFree(text);
  }
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return shown;
}

// The list that a file made with `attributes` has: the one given, where it is protected; else the
// one given and then what it inherits; with none given, what it inherits alone.
std::wstring ListOfNewFile(const SECURITY_ATTRIBUTES* attributes) {
  PSECURITY_DESCRIPTOR descriptor =
      attributes != nullptr ? attributes->lpSecurityDescriptor : nullptr;
  AccessList given = AccessListOf(descriptor);
  return TextOf(given.is_protected || given.null ? given : Inheriting(given));
}

// The list that SetSecurityInfo gives `file`: protected, the list given; unprotected, the list
// given without its inherited entries, and then what the file inherits; neither said, protected
// or not as the file's list was.
std::optional<std::wstring> ListSet(HANDLE file, SECURITY_INFORMATION what, PACL list) {
  if (!Configured().emulates_access_lists || (what & DACL_SECURITY_INFORMATION) == 0) {
    return std::nullopt;
  }
  AccessList set;
  set.null = list == nullptr;
  set.entries = EntriesOf(list);
  if (what & PROTECTED_DACL_SECURITY_INFORMATION) {
    set.is_protected = true;
  } else if (what & UNPROTECTED_DACL_SECURITY_INFORMATION) {
    set.is_protected = false;
  } else {
    const auto opened = Opened().Find(file);
    set.is_protected = opened && opened->access_list && Parsed(*opened->access_list).is_protected;
  }
  return TextOf(set.is_protected || set.null ? set : Inheriting(set));
}

// Before the Nth call (QUODCONV_FAULT_PAUSE_AT): says so with LOG.paused, and waits for
// LOG.resume, which it removes.
void Pause() {
  const Settings& settings = Configured();
  if (settings.log_path.empty()) return;
  const std::wstring paused = settings.log_path + L".paused";
  const std::wstring resume = settings.log_path + L".resume";
  HANDLE marker = ::CreateFileW(paused.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) ::CloseHandle(marker);
  while (::GetFileAttributesW(resume.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(1);
  ::DeleteFileW(resume.c_str());
}

struct Counting {
  long number;
  bool fault;
};

// The line that went wrong first, where each same call goes wrong again (QUODCONV_FAULT_REPEAT).
std::string repeated;

// Counts the call and logs it; says whether it is one to go wrong. The last error is left as the
// caller set it.
Counting Count(Call call, const std::string& detail) {
  Settings& settings = Configured();
  const DWORD last_error = ::GetLastError();
  const long number = ++counted;
  const std::string line = kNames[static_cast<int>(call)] + detail;
  bool fault = std::find(std::begin(settings.fault_at), std::end(settings.fault_at), number) !=
               std::end(settings.fault_at);
  if (settings.repeat) {
    if (fault && repeated.empty()) repeated = line;
    fault = fault || (!repeated.empty() && line == repeated);
  }
  settings.Log(fault ? "fault " + line : line);
  if (number == settings.pause_at) Pause();
  ::SetLastError(last_error);
  return {number, fault};
}

// The console's control handler, as the program set it, for the event that the table delivers
// (QUODCONV_FAULT_EVENT_AT); the thread that runs it, as Windows runs one.
PHANDLER_ROUTINE control_handler = nullptr;
bool event_delivered = false;
HANDLE event_thread = nullptr;
DWORD event_thread_id = 0;

DWORD WINAPI DeliverEvent(void*) {
  control_handler(Configured().event);
  return 0;
}

// After each call: the event, just after the call it comes after, on a thread of its own, as the
// system delivers it. That thread is given a moment, there and at each later call of the program's
// own thread, to end the process: while the program holds its guard, the handler waits for it.
void AfterCall(long number) {
  DWORD moment = 50;
  if (number == Configured().event_at && control_handler != nullptr && !event_delivered) {
    event_delivered = true;
    event_thread = ::CreateThread(nullptr, 0, DeliverEvent, nullptr, 0, &event_thread_id);
    moment = 200;
  }
  if (event_thread == nullptr || ::GetCurrentThreadId() == event_thread_id) return;
  // A handler that returns leaves the event to the system, and the run goes on.
  if (::WaitForSingleObject(event_thread, moment) == WAIT_OBJECT_0) {
    ::CloseHandle(event_thread);
    event_thread = nullptr;
  }
}

// Whether `name` is QUODCONV_FAULT_LINK's link (while the file that stands for it is there), or
// QUODCONV_FAULT_NOT_INDEXED's file.
bool IsLink(const wchar_t* name) {
  return SameName(Configured().link, name) &&
         ::GetFileAttributesW(Configured().link.c_str()) != INVALID_FILE_ATTRIBUTES;
}
bool IsNotIndexed(const wchar_t* name) { return SameName(Configured().not_indexed, name); }

// The attributes that Windows shows for the file `name` (or, with `handle`, the file that it
// holds), beyond what the emulator shows.
DWORD AttributesBeyond(const wchar_t* name, HANDLE handle = nullptr) {
  DWORD extra = 0;
  std::wstring opened_as;
  bool is_link = false;
  if (handle != nullptr) {
    if (auto file = Opened().Find(handle)) {
      opened_as = file->name;
      is_link = file->is_link;
    }
    name = opened_as.c_str();
  } else {
    is_link = IsLink(name);
  }
  if (is_link) extra |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (IsNotIndexed(name)) extra |= FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  return extra;
}

// A file index of the emulator's (the whole of it) as NTFS gives one (QUODCONV_FAULT_WINDOWS_10).
std::uint64_t LargeIndex(std::uint64_t index) {
  return (static_cast<std::uint64_t>(static_cast<DWORD>(index)) << 32) | kReusedRecord;
}

// A console window of the program's own (QUODCONV_FAULT_OWN_WINDOW): what `call` answers then,
// where that is not what the system answers.
template <Call call, typename R, typename... A>
std::optional<R> AsOwnWindow(A... arguments) {
  auto all = std::tie(arguments...);
  if constexpr (call == Call::GetConsoleProcessList) {
    if (std::get<1>(all) >= 1) std::get<0>(all)[0] = ::GetCurrentProcessId();
    return 1;
  } else if constexpr (call == Call::GetConsoleWindow) {
    static char window;  // any address: the program only asks whether there is one
    return reinterpret_cast<HWND>(&window);
  } else if constexpr (call == Call::GetConsoleMode) {
    const HANDLE handle = std::get<0>(all);
    if (handle != ::GetStdHandle(STD_INPUT_HANDLE) && handle != ::GetStdHandle(STD_OUTPUT_HANDLE) &&
        handle != ::GetStdHandle(STD_ERROR_HANDLE)) {
      return std::nullopt;
    }
    *std::get<1>(all) = ENABLE_PROCESSED_INPUT | ENABLE_PROCESSED_OUTPUT;
    return TRUE;
  } else if constexpr (call == Call::WriteConsoleW) {
    DWORD mode = 0;
    if (::GetConsoleMode(std::get<0>(all), &mode)) return std::nullopt;
    const int length = static_cast<int>(std::get<2>(all));
    char bytes[1024];
    const int size = length == 0 ? 0
                                 : ::WideCharToMultiByte(
                                       CP_UTF8, 0, static_cast<const wchar_t*>(std::get<1>(all)),
                                       length, bytes, sizeof bytes, nullptr, nullptr);
    DWORD put = 0;
    if (size < 0 || (size == 0 && length > 0) ||
        !::WriteFile(std::get<0>(all), bytes, static_cast<DWORD>(size), &put, nullptr)) {
      return FALSE;
    }
    if (std::get<3>(all) != nullptr) *std::get<3>(all) = static_cast<DWORD>(length);
    return TRUE;
  } else {
    return std::nullopt;
  }
}

// A rename as Windows 10 makes it (QUODCONV_FAULT_WINDOWS_10), where the emulator refuses
// FileRenameInfoEx and replaces a file that the program holds open: FileRenameInfoEx with its
// flags (without REPLACE_IF_EXISTS no target is replaced; without POSIX_SEMANTICS no open one),
// made as the emulator's plain rename; the plain rename replaces no open file. Nothing where the
// emulator is to make the call as it stands.
std::optional<BOOL> RenameAsWindows10(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information,
                                      void* buffer, DWORD size) {
  if (!Configured().windows_10 ||
      (information != FileRenameInfo && information != kFileRenameInfoEx)) {
    return std::nullopt;
  }
  const auto* rename = static_cast<const FILE_RENAME_INFO*>(buffer);
  if (size < offsetof(FILE_RENAME_INFO, FileName) ||
      size < offsetof(FILE_RENAME_INFO, FileName) + rename->FileNameLength) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
  const bool exists = ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool open = Opened().IsOpen(target.c_str());
  if (information == FileRenameInfo) {
    if (exists && rename->ReplaceIfExists && open) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return std::nullopt;
  }
  const DWORD flags = rename->Flags;
  if (exists && (flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) == 0) {
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (exists && open && (flags & FILE_RENAME_FLAG_POSIX_SEMANTICS) == 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::vector<BYTE> plain(size);
  std::memcpy(plain.data(), buffer, size);
  auto* as_plain = reinterpret_cast<FILE_RENAME_INFO*>(plain.data());
  as_plain->Flags = 0;
  as_plain->ReplaceIfExists = (flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0;
  if (!exists || !open)
    return ::SetFileInformationByHandle(file, FileRenameInfo, plain.data(), size);
  // The emulator replaces no open file: the target goes aside under a name of its own, to go
  // once its last handle is closed, as POSIX semantics leave it, and the file takes the name.
  const std::wstring aside = target + L".replaced";
  if (!::MoveFileExW(target.c_str(), aside.c_str(), 0)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!::SetFileInformationByHandle(file, FileRenameInfo, plain.data(), size)) {
    const DWORD error = ::GetLastError();
    ::MoveFileExW(aside.c_str(), target.c_str(), 0);
    ::SetLastError(error);
    return FALSE;
  }
  HANDLE replaced =
      ::CreateFileW(aside.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (replaced != INVALID_HANDLE_VALUE) ::CloseHandle(replaced);
  return TRUE;
}

template <Call call, auto function, Failure failure>
struct Counted;

template <Call call, typename R, typename... A, R(WINAPI* function)(A...), Failure failure>
struct Counted<call, function, failure> {
  static R WINAPI Run(A... arguments) {
    InTable inside;
    const Counting counting = Count(call, Detail(arguments...));
    const R result = counting.fault ? Faulty(arguments...) : Made(arguments...);
    AfterCall(counting.number);
    return result;
  }

 private:
  // What the call's line says beyond its name.
  static std::string Detail(A... arguments) {
    auto all = std::tie(arguments...);
    std::string detail;
    if constexpr (call == Call::CreateFileW) {
      const DWORD disposition = std::get<4>(all);
      detail = " " + Shown(std::get<0>(all));
      if (disposition == CREATE_NEW) {
        detail += " CREATE_NEW";
        if (Configured().emulates_access_lists) {
          detail += " " + Utf8Of(ListOfNewFile(std::get<3>(all)));
        }
      }
    } else if constexpr (call == Call::GetStdHandle) {
      const DWORD stream = std::get<0>(all);
      detail = stream == STD_OUTPUT_HANDLE  ? " standard output"
               : stream == STD_ERROR_HANDLE ? " standard error"
                                            : " standard input";
    } else if constexpr (call == Call::WriteFile || call == Call::WriteConsoleW) {
      detail = StandardStreamOf(std::get<0>(all));
      if (detail.empty()) detail = FileOf(std::get<0>(all));
    } else if constexpr (call == Call::CreateMutexW) {
      // The namespace alone: the rest of the name is the directory's, and so each run's own.
      if (const wchar_t* name = std::get<2>(all)) {
        const std::wstring full = name;
        detail = " " + Utf8Of(full.substr(0, full.find(L'\\')));
      }
    } else if constexpr (sizeof...(A) > 0) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(std::get<0>(all))>, HANDLE>) {
        detail = FileOf(std::get<0>(all));
      }
    }
    if constexpr (call == Call::GetFileInformationByHandleEx ||
                  call == Call::SetFileInformationByHandle) {
      detail += std::string(" ") + ClassName(std::get<1>(all));
    }
    if constexpr (call == Call::SetFileInformationByHandle) {
      if (std::get<1>(all) == FileBasicInfo) {
        char attributes[32];
        std::snprintf(attributes, sizeof attributes, " attributes %08lx",
                      static_cast<const FILE_BASIC_INFO*>(std::get<2>(all))->FileAttributes);
        detail += attributes;
      }
    }
    if constexpr (call == Call::SetSecurityInfo) {
      if (auto list = ListSet(std::get<0>(all), std::get<2>(all), std::get<5>(all))) {
        detail += " " + Utf8Of(*list);
      }
    }
    return detail;
  }

  // The call made, and answered as Windows would answer where the settings say.
  static R Made(A... arguments) {
    auto all = std::tie(arguments...);
    const Settings& settings = Configured();
    if (settings.own_window) {
      if (auto shown = AsOwnWindow<call, R>(arguments...)) return *shown;
    }
    if constexpr (call == Call::CreateFileW) {
      const wchar_t* name = std::get<0>(all);
      const bool opens_link = IsLink(name) && (std::get<5>(all) & FILE_FLAG_OPEN_REPARSE_POINT);
      // Windows follows a link that is not opened as one.
      if (IsLink(name) && !opens_link) std::get<0>(all) = settings.link_target.c_str();
      const R opened = function(arguments...);
      if (opened != INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        OpenFile file{opened, name, Shown(name), opens_link, std::nullopt};
        if (std::get<4>(all) == CREATE_NEW && settings.emulates_access_lists) {
          file.access_list = ListOfNewFile(std::get<3>(all));
        }
        Opened().Add(std::move(file));
        ::SetLastError(error);
      }
      return opened;
    } else if constexpr (call == Call::ReOpenFile) {
      const R opened = function(arguments...);
      if (opened != INVALID_HANDLE_VALUE) {
        if (auto original = Opened().Find(std::get<0>(all))) {
          original->handle = opened;
          original->access_list.reset();
          Opened().Add(std::move(*original));
        }
      }
      return opened;
    } else if constexpr (call == Call::CloseHandle) {
      Opened().Remove(std::get<0>(all));
      return function(arguments...);
    } else if constexpr (call == Call::SetConsoleCtrlHandler) {
      const R result = function(arguments...);
      if (result && std::get<1>(all)) control_handler = std::get<0>(all);
      return result;
    } else if constexpr (call == Call::GetFileAttributesW) {
      const R attributes = function(arguments...);
      if (attributes == INVALID_FILE_ATTRIBUTES) return attributes;
      return attributes | AttributesBeyond(std::get<0>(all));
    } else if constexpr (call == Call::GetFileInformationByHandle) {
      const R result = function(arguments...);
      BY_HANDLE_FILE_INFORMATION* information = std::get<1>(all);
      if (!result) return result;
      information->dwFileAttributes |= AttributesBeyond(nullptr, std::get<0>(all));
      if (settings.windows_10) {
        const std::uint64_t index =
            LargeIndex((static_cast<std::uint64_t>(information->nFileIndexHigh) << 32) |
                       information->nFileIndexLow);
        information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
        information->nFileIndexLow = static_cast<DWORD>(index);
      }
      return result;
    } else if constexpr (call == Call::GetFileInformationByHandleEx) {
      const R result = function(arguments...);
      if (!result) return result;
      const DWORD extra = AttributesBeyond(nullptr, std::get<0>(all));
      void* buffer = std::get<2>(all);
      if (std::get<1>(all) == FileBasicInfo) {
        static_cast<FILE_BASIC_INFO*>(buffer)->FileAttributes |= extra;
      } else if (std::get<1>(all) == FileAttributeTagInfo) {
        auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(buffer);
        tag->FileAttributes |= extra;
        if (extra & FILE_ATTRIBUTE_REPARSE_POINT) tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
      } else if (std::get<1>(all) == FileIdInfo && settings.windows_10) {
        auto* id = static_cast<FILE_ID_INFO*>(buffer);
        std::uint64_t index = 0;
        std::memcpy(&index, id->FileId.Identifier, sizeof index);
        index = LargeIndex(index);
        std::memset(id->FileId.Identifier, 0, sizeof id->FileId.Identifier);
        std::memcpy(id->FileId.Identifier, &index, sizeof index);
      }
      return result;
    } else if constexpr (call == Call::FindFirstFileExW || call == Call::FindNextFileW) {
      const R result = function(arguments...);
      WIN32_FIND_DATAW* found;
      if constexpr (call == Call::FindFirstFileExW) {
        if (result == INVALID_HANDLE_VALUE) return result;
        found = static_cast<WIN32_FIND_DATAW*>(std::get<2>(all));
      } else {
        if (!result) return result;
        found = std::get<1>(all);
      }
      const DWORD extra = AttributesBeyond(found->cFileName);
      found->dwFileAttributes |= extra;
      if (extra & FILE_ATTRIBUTE_REPARSE_POINT) found->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
      return result;
    } else if constexpr (call == Call::SetFileInformationByHandle) {
      if (auto renamed = RenameAsWindows10(std::get<0>(all), std::get<1>(all), std::get<2>(all),
                                           std::get<3>(all))) {
        return *renamed;
      }
      return function(arguments...);
    } else if constexpr (call == Call::GetVolumeInformationByHandleW) {
      const R result = function(arguments...);
      auto flags = std::get<5>(all);
      if (result && flags != nullptr && settings.renames_open_files) {
        *flags |= kSupportsPosixUnlinkRename;
      }
      return result;
    } else if constexpr (call == Call::GetSecurityInfo) {
      const auto file = Opened().Find(std::get<0>(all));
      const bool data_file = file && SameName(file->name, L"quodrel.doc");
      if (!settings.emulates_access_lists || settings.access_list.empty() || !data_file ||
          std::get<2>(all) != DACL_SECURITY_INFORMATION) {
        return function(arguments...);
      }
      PSECURITY_DESCRIPTOR descriptor = DescriptorOf(Parsed(settings.access_list));
      if (descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      BOOL present = FALSE, defaulted = FALSE;
      PACL acl = nullptr;
      ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
      if (std::get<5>(all) != nullptr) *std::get<5>(all) = acl;
      *std::get<7>(all) = descriptor;
      return ERROR_SUCCESS;
    } else if constexpr (call == Call::SetSecurityInfo) {
      if (auto list = ListSet(std::get<0>(all), std::get<2>(all), std::get<5>(all))) {
        Opened().SetAccessList(std::get<0>(all), *list);
      }
      return function(arguments...);
    } else {
      return function(arguments...);
    }
  }

  // The call gone wrong, as QUODCONV_FAULT_KIND says.
  static R Faulty(A... arguments) {
    const Settings& settings = Configured();
    if constexpr (call == Call::GetFileInformationByHandleEx) {
      auto all = std::tie(arguments...);
      if (settings.kind == Kind::kDeletePending && std::get<1>(all) == FileStandardInfo) {
        const R result = function(arguments...);
        if (result) static_cast<FILE_STANDARD_INFO*>(std::get<2>(all))->DeletePending = TRUE;
        return result;
      }
    }
    if constexpr (call == Call::ReadFile || call == Call::WriteFile ||
                  call == Call::WriteConsoleW) {
      auto all = std::tie(arguments...);
      DWORD* done = std::get<3>(all);
      if (settings.kind == Kind::kShort && std::get<2>(all) > 1) {
        std::get<2>(all) /= 2;
        return Made(arguments...);
      }
      if (settings.kind == Kind::kNothing) {
        if (done != nullptr) *done = 0;
        return TRUE;
      }
    }
    if constexpr (std::is_same_v<R, BOOL>) {
      if (settings.kind == Kind::kSkip) return TRUE;
    }
    // A handle that fails to close is closed all the same, as the system does.
    if constexpr (call == Call::CloseHandle) Made(arguments...);
    if constexpr (failure == kReturnsError) {
      return static_cast<R>(settings.error);
    } else if constexpr (failure == kNtStatus) {
      constexpr R kStatusIoDeviceError = static_cast<R>(0xC0000185);
      return kStatusIoDeviceError;
    } else {
      ::SetLastError(settings.error);
      if constexpr (std::is_pointer_v<R>) {
        return failure == kMinusOne ? reinterpret_cast<R>(static_cast<std::intptr_t>(-1)) : nullptr;
      } else {
        return failure == kMinusOne ? static_cast<R>(-1) : R{};
      }
    }
  }
};

// Whether this allocation of the program's is the one to fail (QUODCONV_FAULT_ALLOCATION): counted
// once the program has set its new handler, and never the table's own.
bool AllocationFails() {
  if (in_table > 0 || std::get_new_handler() == nullptr) return false;
  InTable inside;
  const Settings& settings = Configured();
  if (settings.allocation < 0) return false;
  const long number = ++allocations;
  if (number != settings.allocation) return false;
  settings.Log("fault allocation " + std::to_string(number));
  return true;
}

// As the system's operator new does: the new handler, while there is one, until memory is had.
void* Allocate(std::size_t size) {
  for (;;) {
    if (!AllocationFails()) {
      if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void ReadFaultSettings() {
  InTable inside;
  Settings& settings = Configured();
  if (settings.log != INVALID_HANDLE_VALUE) ::CloseHandle(settings.log);
  settings = Settings();
  counted = 0;
  allocations = 0;
  repeated.clear();
}

const SystemCalls calls = {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) \
  .name = &Counted<Call::name, &::name, failure>::Run,
    QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

}  // namespace platform::win32

// The program's allocations, through the table's count (QUODCONV_FAULT_ALLOCATION).
void* operator new(std::size_t size) { return platform::win32::Allocate(size); }
void* operator new[](std::size_t size) { return platform::win32::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return platform::win32::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return platform::win32::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace platform::win32 {

#endif

}  // namespace platform::win32
