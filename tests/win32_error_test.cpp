// The Windows error category: which errno condition each system error stands for, the system's
// own words for it, and the reasons that the program gives itself beside them.

#include "platform/win32/win32_error.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "console/console.h"
#include "console/texts.h"
#include "platform/console_stream.h"
#include "platform/error.h"
#include "platform/win32/console_events.h"
#include "platform/win32/system_calls.h"

namespace {

using platform::win32::FromWin32;

struct ErrorCase {
  const char* name;
  DWORD error;
  std::errc condition;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Win32Error : public testing::TestWithParam<ErrorCase> {};

// The program's checks of a reason compare errno conditions; the user reads the system's words.
TEST_P(Win32Error, StandsForItsConditionInTheSystemsWords) {
  const std::error_code error = FromWin32(GetParam().error);
  EXPECT_EQ(error, GetParam().condition);
  EXPECT_EQ(error.default_error_condition(), std::make_error_condition(GetParam().condition));

  wchar_t text[512];
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       GetParam().error, 0, text, sizeof text / sizeof text[0], nullptr);
  ASSERT_GT(length, 0u) << "the system has no words for error " << GetParam().error;
  std::string words = platform::win32::Utf8(text, static_cast<int>(length));
  const std::string message = error.message();
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message.back(), '.') << message;
  EXPECT_NE(message.back(), '\n') << message;
  EXPECT_EQ(words.rfind(message, 0), 0u)
      << "'" << message << "' is not the start of '" << words << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Win32Error,
    testing::Values(
        ErrorCase{"DiskFull", ERROR_DISK_FULL, std::errc::no_space_on_device},
        ErrorCase{"HandleDiskFull", ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
        ErrorCase{"SharingViolation", ERROR_SHARING_VIOLATION, std::errc::permission_denied},
        ErrorCase{"AccessDenied", ERROR_ACCESS_DENIED, std::errc::permission_denied},
        ErrorCase{"FileNotFound", ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        ErrorCase{"FileExists", ERROR_FILE_EXISTS, std::errc::file_exists},
        ErrorCase{"NotEnoughMemory", ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
        // A device's own trouble is an input/output error, whatever its number says.
        ErrorCase{"OutOfPaper", ERROR_OUT_OF_PAPER, std::errc::io_error},
        ErrorCase{"Crc", ERROR_CRC, std::errc::io_error}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The reasons that the program finds itself are errno values, whose words are the C library's;
// they meet the system's errors in the same conditions.
TEST(ProgramsOwnReason, AWriteThatTakesNothingIsAFullDevice) {
  const std::error_code nothing = platform::NothingWritten();
  EXPECT_EQ(nothing, std::errc::no_space_on_device);
  EXPECT_EQ(nothing.message(), std::generic_category().message(ENOSPC));
  EXPECT_EQ(nothing.default_error_condition(),
            FromWin32(ERROR_DISK_FULL).default_error_condition());
}

// The console written to a file (here, a scratch file) whose write takes no byte: the reason is a
// full device, never the system's error of the same number.
TEST(ProgramsOwnReason, IsWhatTheConsoleGivesForAWriteThatTakesNothing) {
  wchar_t folder[MAX_PATH], path[MAX_PATH];
  ASSERT_NE(::GetTempPathW(MAX_PATH, folder), 0u);
  ASSERT_NE(::GetTempFileNameW(folder, L"qct", 0, path), 0u);
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_OUTPUT_HANDLE, file));
  // The write is the third call through the table: the stream's handle and its console mode (which
  // a file has not) are asked for first.
  ASSERT_EQ(_putenv_s("QUODCONV_FAULT_AT", "3"), 0);
  ASSERT_EQ(_putenv_s("QUODCONV_FAULT_KIND", "nothing"), 0);
  platform::win32::ReadFaultSettings();

  const platform::Status written = platform::WriteToConsole("converted\r\n");

  (void)_putenv_s("QUODCONV_FAULT_AT", "0");
  platform::win32::ReadFaultSettings();
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  ::CloseHandle(file);
  ASSERT_FALSE(written.has_value()) << "a write that took nothing was taken as done";
  EXPECT_EQ(written.error(), std::errc::no_space_on_device) << written.error().message();
  EXPECT_EQ(written.error().message(), std::generic_category().message(ENOSPC));
}

// The lines of the error stream end in CR LF, as Windows' text does: those made as the program is
// built for a run cut short, and those made as it runs.
TEST(ErrorStreamLines, EndInCrLf) {
  constexpr console::BuiltErrorLine kBuilt(texts::kInterruptedUntouched);
  EXPECT_EQ(kBuilt.view(), "quodconv: interrupted; nothing was converted\r\n");
  EXPECT_EQ(console::ErrorLine("no quodrel.doc in C:\\Data"),
            "quodconv: no quodrel.doc in C:\\Data\r\n");
}

// Ctrl-Break ends the run as Ctrl-C does (the emulator cannot send it to a program, so the table is
// tested here); so do the console's close and the session's end, which the system follows with the
// process's end whatever it does.
TEST(ConsoleEvents, ThoseThatEndTheProcessEndTheRun) {
  const struct {
    DWORD event;
    bool ends;
  } cases[] = {{CTRL_C_EVENT, true},
               {CTRL_BREAK_EVENT, true},
               {CTRL_CLOSE_EVENT, true},
               {CTRL_LOGOFF_EVENT, true},
               {CTRL_SHUTDOWN_EVENT, true},
               {3, false},
               {4, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::win32::EndsTheRun(c.event), c.ends) << "event " << c.event;
  }
}

}  // namespace
