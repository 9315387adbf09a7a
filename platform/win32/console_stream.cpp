#include "platform/console_stream.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32/system_calls.h"
#include "platform/win32/win32_error.h"

namespace platform {
namespace {

// Set while a line of the error stream has been written in part only, so that a note that the
// console's handler writes meanwhile starts a line of its own.
volatile LONG error_line_cut = 0;

// A console takes the text as UTF-16, whatever its code page; a file or a pipe takes the bytes as
// they are, in UTF-8, with no translation of line ends. A process started with no console at all
// has no handle (null), and nothing to tell; a handle that the system cannot give is a failed
// write. The conversion uses a buffer of its own, in pieces cut between characters: the notes of a
// run that ran out of memory come this way too. `cut`, where given, is set while the bytes have
// been written in part only.
Status WriteAll(DWORD stream, std::string_view bytes, volatile LONG* cut = nullptr) {
  const auto mark = [&](bool done) {
    if (cut != nullptr) *cut = done ? 0 : 1;
  };
  HANDLE handle = win32::calls.GetStdHandle(stream);
  if (handle == nullptr) return {};
  if (handle == INVALID_HANDLE_VALUE) return win32::LastError();
  DWORD mode = 0;
  if (win32::calls.GetConsoleMode(handle, &mode)) {
    constexpr std::size_t kPiece = 256;
    wchar_t text[kPiece];
    while (!bytes.empty()) {
      std::size_t piece = std::min(bytes.size(), kPiece);
      // Never between the bytes of one character.
      while (piece < bytes.size() && piece > 0 &&
             (static_cast<unsigned char>(bytes[piece]) & 0xC0) == 0x80) {
        --piece;
      }
      if (piece == 0) piece = std::min(bytes.size(), kPiece);
      const int length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(piece),
                                               text, static_cast<int>(kPiece));
      for (int done = 0; done < length;) {
        DWORD put = 0;
        if (!win32::calls.WriteConsoleW(handle, text + done, static_cast<DWORD>(length - done),
                                        &put, nullptr)) {
          return win32::LastError();
        }
        if (put == 0) return std::unexpected(NothingWritten());
        done += static_cast<int>(put);
        mark(done == length && piece == bytes.size());
      }
      bytes.remove_prefix(piece);
    }
    return {};
  }
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!win32::calls.WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                                nullptr)) {
      return win32::LastError();
    }
    if (put == 0) return std::unexpected(NothingWritten());
    bytes.remove_prefix(put);
    mark(bytes.empty());
  }
  return {};
}

}  // namespace

Status WriteToConsole(std::string_view bytes) { return WriteAll(STD_OUTPUT_HANDLE, bytes); }

void WriteToErrorStream(std::string_view bytes) {
  if (error_line_cut != 0) {
    (void)WriteAll(STD_ERROR_HANDLE, kErrorLineEnd);
    error_line_cut = 0;
  }
  (void)WriteAll(STD_ERROR_HANDLE, bytes, &error_line_cut);
}

bool ShellReadsAsItIs(char c) { return c >= 0x20 && c < 0x7f; }

// By the file ids that the system gives both handles. Wine gives a standard handle that it took
// over from the POSIX side no volume, so there the file id alone must do.
bool StreamIsFile(Stream stream, const char* name) {
  HANDLE handle =
      win32::calls.GetStdHandle(stream == Stream::kConsole ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  FILE_ID_INFO opened, named;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      win32::calls.GetFileType(handle) != FILE_TYPE_DISK ||
      !win32::calls.GetFileInformationByHandleEx(handle, FileIdInfo, &opened, sizeof opened)) {
    return false;
  }
  win32::WideName wide(name);
  if (!wide.ok) return false;
  HANDLE entry = win32::calls.CreateFileW(
      wide.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  const bool known =
      win32::calls.GetFileInformationByHandleEx(entry, FileIdInfo, &named, sizeof named);
  win32::calls.CloseHandle(entry);
  return known && std::memcmp(&opened.FileId, &named.FileId, sizeof opened.FileId) == 0 &&
         (opened.VolumeSerialNumber == 0 || opened.VolumeSerialNumber == named.VolumeSerialNumber);
}

// A process has one console at most, so two console handles show the same one. Otherwise by the
// kernel object (a pipe, or a file handed on as one handle), or by the file ids of a file opened
// twice. CompareObjectHandles is looked up, since older Windows lacks it.
bool StreamsShareOnePlace() {
  HANDLE output = win32::calls.GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE errors = win32::calls.GetStdHandle(STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE || errors == nullptr ||
      errors == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD mode = 0;
  const bool output_console = win32::calls.GetConsoleMode(output, &mode);
  const bool errors_console = win32::calls.GetConsoleMode(errors, &mode);
  if (output_console || errors_console) return output_console && errors_console;
  if (output == errors) return true;
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  if (HMODULE kernel = win32::calls.GetModuleHandleW(L"kernelbase.dll")) {
    const auto compare = reinterpret_cast<Compare>(
        reinterpret_cast<void (*)()>(win32::calls.GetProcAddress(kernel, "CompareObjectHandles")));
    if (compare != nullptr && compare(output, errors)) return true;
  }
  // Wine gives each standard handle that it took over from the POSIX side an object of its own,
  // and its file ids for pipes too.
  FILE_ID_INFO output_id, errors_id;
  return win32::calls.GetFileInformationByHandleEx(output, FileIdInfo, &output_id,
                                                   sizeof output_id) &&
         win32::calls.GetFileInformationByHandleEx(errors, FileIdInfo, &errors_id,
                                                   sizeof errors_id) &&
         std::memcmp(&output_id.FileId, &errors_id.FileId, sizeof output_id.FileId) == 0 &&
         output_id.VolumeSerialNumber == errors_id.VolumeSerialNumber;
}

namespace {

// Each as the system answers; a call that fails says no.
ConsoleSeen SeenNow() {
  DWORD processes[2];
  DWORD mode = 0;
  const HANDLE input = win32::calls.GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = win32::calls.GetStdHandle(STD_OUTPUT_HANDLE);
  return {
      .attached = win32::calls.GetConsoleProcessList(processes, 2),
      .has_window = win32::calls.GetConsoleWindow() != nullptr,
      .input_is_console = input != INVALID_HANDLE_VALUE && input != nullptr &&
                          win32::calls.GetConsoleMode(input, &mode),
      .output_is_console = output != INVALID_HANDLE_VALUE && output != nullptr &&
                           win32::calls.GetConsoleMode(output, &mode),
  };
}

}  // namespace

bool ConsoleIsOwnWindow() {
  static const bool own = IsPersonsOwnWindow(SeenNow());
  return own;
}

// From the console's own input, whatever standard input is. Keys pressed during the run do not
// count, and Ctrl-C comes as a key rather than as an interrupt: the run is over.
void WaitForKey() {
  HANDLE input = win32::calls.CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  const bool moded = win32::calls.GetConsoleMode(input, &mode);
  if (moded) (void)win32::calls.SetConsoleMode(input, mode & ~ENABLE_PROCESSED_INPUT);
  // Keys left from before the prompt do not count; where they cannot be dropped, they may.
  (void)win32::calls.FlushConsoleInputBuffer(input);
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!win32::calls.ReadConsoleInputW(input, &record, 1, &got) || got == 0) break;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
  if (moded) (void)win32::calls.SetConsoleMode(input, mode);
  win32::calls.CloseHandle(input);
}

}  // namespace platform
