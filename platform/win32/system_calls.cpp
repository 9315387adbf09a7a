#include "platform/win32/system_calls.h"

#if defined(QUODCONV_FAULT_TABLE)
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#endif

namespace platform::win32 {

#if !defined(QUODCONV_FAULT_TABLE)

const SystemCalls calls = {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) .name = &::name,
    QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

#else

namespace {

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
enum class Kind { kFail, kSkip, kShort, kNothing, kDeletePending };

// The environment's settings, read at the first call. The console's control handler runs on a
// thread of its own, so the count is atomic.
struct Settings {
  // The calls that go wrong, in the order they come; 0 for none.
  long fault_at[4] = {};
  DWORD error = ERROR_IO_DEVICE;
  Kind kind = Kind::kFail;
  bool renames_open_files = false;
  bool own_window = false;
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
    const char* renames = std::getenv("QUODCONV_FAULT_RENAMES_OPEN_FILES");
    renames_open_files = renames != nullptr && std::strcmp(renames, "1") == 0;
    const char* window = std::getenv("QUODCONV_FAULT_OWN_WINDOW");
    own_window = window != nullptr && std::strcmp(window, "1") == 0;
    if (const char* path = std::getenv("QUODCONV_FAULT_LOG")) {
      wchar_t wide[MAX_PATH];
      if (::MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH) != 0) {
        log = ::CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      }
      constexpr char kStarted[] = "started\n";
      DWORD put = 0;
      if (log != INVALID_HANDLE_VALUE)
        ::WriteFile(log, kStarted, sizeof kStarted - 1, &put, nullptr);
    }
  }
};

Settings& Configured() {
  static Settings settings;
  return settings;
}

// Read, and the log begun, as the program starts, before its main.
[[maybe_unused]] const Settings& started = Configured();

std::atomic<long> counted{0};

// How a CreateFileW's line names what it opens: the name, and CREATE_NEW for the one call that
// makes a file; the current directory, which is opened by its full name, as "." (so that the lines
// of runs in two folders compare). A write's line, and GetStdHandle's, name the standard stream,
// if any.
std::string Detail(const wchar_t* name, DWORD disposition) {
  wchar_t current[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
  const wchar_t* unprefixed = std::wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
  const bool is_current = length > 0 && length < MAX_PATH && std::wcscmp(unprefixed, current) == 0;
  char bytes[MAX_PATH * 3];
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, name, -1, bytes, sizeof bytes, nullptr, nullptr);
  std::string detail(1, ' ');
  detail.append(is_current ? "." : size > 0 ? bytes : "?");
  if (disposition == CREATE_NEW) detail.append(" CREATE_NEW");
  return detail;
}

// Counts the call and logs it; true when it is the one to go wrong. The last error is left as the
// caller set it.
bool IsTheFault(Call call, const std::string& detail = {}) {
  Settings& settings = Configured();
  const DWORD last_error = ::GetLastError();
  const long number = ++counted;
  const bool fault = std::find(std::begin(settings.fault_at), std::end(settings.fault_at),
                               number) != std::end(settings.fault_at);
  if (settings.log != INVALID_HANDLE_VALUE) {
    std::string line = fault ? "fault " : "";
    line.append(kNames[static_cast<int>(call)]).append(detail).append("\n");
    DWORD put = 0;
    ::WriteFile(settings.log, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  }
  ::SetLastError(last_error);
  return fault;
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
    if (handle != ::GetStdHandle(STD_INPUT_HANDLE) && handle != ::GetStdHandle(STD_OUTPUT_HANDLE)) {
      return std::nullopt;
    }
    *std::get<1>(all) = ENABLE_PROCESSED_INPUT | ENABLE_PROCESSED_OUTPUT;
    return TRUE;
  } else if constexpr (call == Call::WriteConsoleW) {
    DWORD mode = 0;
    if (::GetConsoleMode(std::get<0>(all), &mode)) return std::nullopt;
    const int length = static_cast<int>(std::get<2>(all));
    char bytes[1024];
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, static_cast<const wchar_t*>(std::get<1>(all)), length,
                              bytes, sizeof bytes, nullptr, nullptr);
    DWORD put = 0;
    if (size <= 0 ||
        !::WriteFile(std::get<0>(all), bytes, static_cast<DWORD>(size), &put, nullptr)) {
      return FALSE;
    }
    if (std::get<3>(all) != nullptr) *std::get<3>(all) = static_cast<DWORD>(length);
    return TRUE;
  } else {
    return std::nullopt;
  }
}

template <Call call, auto function, Failure failure>
struct Counted;

template <Call call, typename R, typename... A, R(WINAPI* function)(A...), Failure failure>
struct Counted<call, function, failure> {
  static R WINAPI Run(A... arguments) {
    std::string detail;
    if constexpr (call == Call::CreateFileW) {
      auto all = std::tie(arguments...);
      detail = Detail(std::get<0>(all), std::get<4>(all));
    }
    if constexpr (call == Call::GetStdHandle) {
      const DWORD stream = std::get<0>(std::tie(arguments...));
      detail = stream == STD_OUTPUT_HANDLE  ? " standard output"
               : stream == STD_ERROR_HANDLE ? " standard error"
                                            : " standard input";
    }
    if constexpr (call == Call::WriteFile || call == Call::WriteConsoleW) {
      const HANDLE handle = std::get<0>(std::tie(arguments...));
      if (handle == ::GetStdHandle(STD_OUTPUT_HANDLE)) detail = " standard output";
      if (handle == ::GetStdHandle(STD_ERROR_HANDLE)) detail = " standard error";
    }
    if (!IsTheFault(call, detail)) {
      if (Configured().own_window) {
        if (auto shown = AsOwnWindow<call, R>(arguments...)) return *shown;
      }
      R result = function(arguments...);
      if constexpr (call == Call::GetVolumeInformationByHandleW) {
        // The volume's mark that it renames with POSIX semantics.
        constexpr DWORD kSupportsPosixUnlinkRename = 0x00000400;
        auto flags = std::get<5>(std::tie(arguments...));
        if (result && flags != nullptr && Configured().renames_open_files) {
          *flags |= kSupportsPosixUnlinkRename;
        }
      }
      return result;
    }
    const Settings& settings = Configured();
    if constexpr (call == Call::GetFileInformationByHandleEx) {
      auto all = std::tie(arguments...);
      if (settings.kind == Kind::kDeletePending && std::get<1>(all) == FileStandardInfo) {
        const R result = function(arguments...);
        if (result) static_cast<FILE_STANDARD_INFO*>(std::get<2>(all))->DeletePending = TRUE;
        return result;
      }
    }
    if constexpr (call == Call::ReadFile || call == Call::WriteFile) {
      auto all = std::tie(arguments...);
      DWORD* done = std::get<3>(all);
      if (settings.kind == Kind::kShort && std::get<2>(all) > 1) {
        std::get<2>(all) /= 2;
        return function(arguments...);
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
    if constexpr (call == Call::CloseHandle) function(arguments...);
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

}  // namespace

void ReadFaultSettings() {
  Settings& settings = Configured();
  if (settings.log != INVALID_HANDLE_VALUE) ::CloseHandle(settings.log);
  settings = Settings();
  counted = 0;
}

const SystemCalls calls = {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) \
  .name = &Counted<Call::name, &::name, failure>::Run,
    QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

#endif

}  // namespace platform::win32
