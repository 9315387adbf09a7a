// The Win32 calls of the program that can fail, in one table: every such call is made as
// `win32::calls.Name(...)`. Only the conversions of text between UTF-8 and UTF-16 in the program's
// own memory (MultiByteToWideChar, WideCharToMultiByte, FormatMessageW's words for an error), whose
// failure the program meets as text that cannot be shown, the calls that cannot fail (GetLastError,
// GetCurrentProcess, Sleep, the critical section's, SetErrorMode, EqualSid's comparison), and the
// release of the memory that the system handed out (LocalFree), which leaves nothing to do or tell
// when it fails, are made directly.
//
// The shipped program's table holds the system's own functions and nothing else. The test build of
// the program (QUODCONV_FAULT_TABLE) holds counting ones instead, which the environment can set to
// make one call go wrong, so that the tests can see what the program does about each failure:
//
//   QUODCONV_FAULT_AT=N     the Nth counted call goes wrong (1 is the first; 0 or unset: none);
//                           N,M,... (up to four) makes each of those go wrong, in the same way
//   QUODCONV_FAULT_ERROR=E  ... with the Windows error number E (default ERROR_IO_DEVICE, 1117)
//   QUODCONV_FAULT_KIND=K   fail (the default): it fails with E, without being made (CloseHandle
//                           closes all the same);
//                           skip: it reports success without being made (calls returning BOOL);
//                           short: a ReadFile or WriteFile is made for half the bytes asked;
//                           nothing: a ReadFile or WriteFile reports success and no byte;
//                           deletepending: a GetFileInformationByHandleEx of FileStandardInfo
//                           says that another program asked for the file's deletion
//   QUODCONV_FAULT_LOG=PATH first "started", written as the program starts, before its main: a run
//                           without it never ran the program (the emulator failed to start it);
//                           then each counted call's name on a line of its own, in order, "fault
//                           NAME" for the one that went wrong; CreateFileW with the name it opens
//                           (and CREATE_NEW), a write to a standard stream with "standard output"
//                           or "standard error"
//   QUODCONV_FAULT_RENAMES_OPEN_FILES=1  the volume says that it renames over open files (POSIX
//                           semantics), whatever it is
//   QUODCONV_FAULT_OWN_WINDOW=1  the program has a console window of its own, whose keyboard and
//                           screen are its standard input and output, as Wine never shows: the
//                           console has one process and a window, GetConsoleMode succeeds for
//                           those two streams, and WriteConsoleW writes its text to standard
//                           output in UTF-8 where that is no console
#pragma once

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winternl.h>

namespace platform::win32 {

// Each call: its name, and how it says that it failed (kZero: FALSE, a null handle or 0; kMinusOne:
// INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES; kReturnsError: it returns the error number
// itself, leaving the last error alone; kNtStatus: it returns an NTSTATUS, negative for a failure,
// STATUS_IO_DEVICE_ERROR from the table).
#define QUODCONV_SYSTEM_CALLS(CALL)          \
  CALL(CreateFileW, kMinusOne)               \
  CALL(ReadFile, kZero)                      \
  CALL(WriteFile, kZero)                     \
  CALL(WriteConsoleW, kZero)                 \
  CALL(GetStdHandle, kMinusOne)              \
  CALL(GetConsoleMode, kZero)                \
  CALL(SetConsoleMode, kZero)                \
  CALL(GetConsoleProcessList, kZero)         \
  CALL(GetConsoleWindow, kZero)              \
  CALL(FlushConsoleInputBuffer, kZero)       \
  CALL(ReadConsoleInputW, kZero)             \
  CALL(SetConsoleCtrlHandler, kZero)         \
  CALL(GetModuleHandleW, kZero)              \
  CALL(GetProcAddress, kZero)                \
  CALL(FlushFileBuffers, kZero)              \
  CALL(CloseHandle, kZero)                   \
  CALL(GetFileType, kZero)                   \
  CALL(GetFileAttributesW, kMinusOne)        \
  CALL(SetFileAttributesW, kZero)            \
  CALL(GetFileInformationByHandle, kZero)    \
  CALL(GetFileInformationByHandleEx, kZero)  \
  CALL(SetFileInformationByHandle, kZero)    \
  CALL(NtSetInformationFile, kNtStatus)      \
  CALL(ReOpenFile, kMinusOne)                \
  CALL(GetVolumeInformationByHandleW, kZero) \
  CALL(LockFileEx, kZero)                    \
  CALL(FindFirstFileExW, kMinusOne)          \
  CALL(FindNextFileW, kZero)                 \
  CALL(FindClose, kZero)                     \
  CALL(GetDiskFreeSpaceExW, kZero)           \
  CALL(GetCurrentDirectoryW, kZero)          \
  CALL(CreateMutexW, kZero)                  \
  CALL(OpenProcessToken, kZero)              \
  CALL(GetTokenInformation, kZero)           \
  CALL(InitializeAcl, kZero)                 \
  CALL(AddAccessAllowedAce, kZero)           \
  CALL(InitializeSecurityDescriptor, kZero)  \
  CALL(SetSecurityDescriptorDacl, kZero)     \
  CALL(SetSecurityDescriptorControl, kZero)  \
  CALL(GetSecurityDescriptorControl, kZero)  \
  CALL(LookupAccountSidW, kZero)             \
  CALL(ConvertSidToStringSidW, kZero)        \
  CALL(LookupPrivilegeValueW, kZero)         \
  CALL(AdjustTokenPrivileges, kZero)         \
  CALL(GetSecurityInfo, kReturnsError)       \
  CALL(SetSecurityInfo, kReturnsError)

struct SystemCalls {
#define QUODCONV_SYSTEM_CALL_ENTRY(name, failure) decltype(&::name) name;
  QUODCONV_SYSTEM_CALLS(QUODCONV_SYSTEM_CALL_ENTRY)
#undef QUODCONV_SYSTEM_CALL_ENTRY
};

extern const SystemCalls calls;

#if defined(QUODCONV_FAULT_TABLE)
// Reads the settings from the environment again and counts from 0 again: for tests inside the
// process, which set the environment after its first calls.
void ReadFaultSettings();
#endif

}  // namespace platform::win32
