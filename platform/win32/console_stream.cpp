#include "platform/console_stream.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/win32/win32_error.h"

namespace platform {
namespace {

// A console takes the text as UTF-16, whatever its code page; a file or a pipe takes the bytes as
// they are, in UTF-8, with no translation of line ends.
void WriteAll(DWORD stream, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    std::wstring text(bytes.size(), L'\0');
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                              static_cast<int>(text.size()));
    for (int done = 0; done < length;) {
      DWORD put = 0;
      if (!::WriteConsoleW(handle, text.data() + done, static_cast<DWORD>(length - done), &put,
                           nullptr) ||
          put == 0) {
        return;  // see the header: console output is never a reason to stop
      }
      done += static_cast<int>(put);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) ||
        put == 0) {
      return;  // see the header: console output is never a reason to stop
    }
    bytes.remove_prefix(put);
  }
}

}  // namespace

void WriteToConsole(std::string_view bytes) { WriteAll(STD_OUTPUT_HANDLE, bytes); }

void WriteToErrorStream(std::string_view bytes) { WriteAll(STD_ERROR_HANDLE, bytes); }

// By the file ids that the system gives both handles. Wine gives a standard handle that it took
// over from the POSIX side no volume, so there the file id alone must do.
bool StreamIsFile(Stream stream, const char* name) {
  HANDLE handle = ::GetStdHandle(stream == Stream::kConsole ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  FILE_ID_INFO opened, named;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      ::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandleEx(handle, FileIdInfo, &opened, sizeof opened)) {
    return false;
  }
  win32::WideName wide(name);
  if (!wide.ok) return false;
  HANDLE entry = ::CreateFileW(
      wide.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  const bool known = ::GetFileInformationByHandleEx(entry, FileIdInfo, &named, sizeof named);
  ::CloseHandle(entry);
  return known && std::memcmp(&opened.FileId, &named.FileId, sizeof opened.FileId) == 0 &&
         (opened.VolumeSerialNumber == 0 || opened.VolumeSerialNumber == named.VolumeSerialNumber);
}

bool ConsoleIsOwnWindow() {
  DWORD processes[2];
  return IsOwnWindow(::GetConsoleProcessList(processes, 2));
}

// From the console's own input, whatever standard input is. Keys pressed during the run do not
// count, and Ctrl-C comes as a key rather than as an interrupt: the run is over.
void WaitForKey() {
  HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode)) ::SetConsoleMode(input, mode & ~ENABLE_PROCESSED_INPUT);
  ::FlushConsoleInputBuffer(input);
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &got) || got == 0) break;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
  ::SetConsoleMode(input, mode);
  ::CloseHandle(input);
}

}  // namespace platform
