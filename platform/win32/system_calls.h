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
//                           short: a ReadFile, WriteFile or WriteConsoleW is made for half the
//                           bytes or characters asked;
//                           nothing: a ReadFile, WriteFile or WriteConsoleW reports success and
//                           no byte;
//                           deletepending: a GetFileInformationByHandleEx of FileStandardInfo
//                           says that another program asked for the file's deletion
//   QUODCONV_FAULT_REPEAT=1 ... and each later call of the same line in the log goes wrong too, as
//                           another program's hold or a refusal lasts
//   QUODCONV_FAULT_LOG=PATH first "started", written as the program starts, before its main: a run
//                           without it never ran the program (the emulator failed to start it);
//                           then each counted call's line, in order, "fault LINE" for one that went
//                           wrong: its name, and what it acts on: CreateFileW the name it opens
//                           (the current directory as ".", and CREATE_NEW where it makes the
//                           file), a call on a file that the program opened that file by the same
//                           name, a write to a standard stream "standard output" or "standard
//                           error", CreateMutexW its namespace (Global, Local); a query or a change
//                           of a file's information its class (FileBasicInfo, ...), and a change of
//                           its attributes those attributes, in hexadecimal
//   QUODCONV_FAULT_PAUSE_AT=N  before the Nth call, creates PATH.paused and waits until
//                           PATH.resume exists (which it removes), so that a test can act meanwhile
//   QUODCONV_FAULT_RENAMES_OPEN_FILES=1  the volume says that it renames over open files (POSIX
//                           semantics), whatever it is
//   QUODCONV_FAULT_OWN_WINDOW=1  the program has a console window of its own, whose keyboard and
//                           screen are its standard streams, as Wine never shows: the console has
//                           one process and a window, GetConsoleMode succeeds for the three
//                           streams, and WriteConsoleW writes its text to the stream in UTF-8 where
//                           that is no console
//
// And what Windows 10 does where Wine does not:
//   QUODCONV_FAULT_WINDOWS_10=1  file indexes as NTFS gives them to files in records of its file
//                           table that were used before: all in one record (the low word), told
//                           apart by the record's use (the high word), in the file information
//                           and the file ids; FileRenameInfoEx taken with its flags (without
//                           REPLACE_IF_EXISTS it replaces no file, without POSIX_SEMANTICS no
//                           file that the program holds open), and a plain rename refused (access
//                           denied) where the program holds the target open
//   QUODCONV_FAULT_LINK=NAME,TARGET  NAME is a symbolic link to TARGET: its attributes, by name, by
//                           a handle of it and in a listing, say it is a reparse point, and an
//                           open of it without FILE_FLAG_OPEN_REPARSE_POINT opens TARGET
//   QUODCONV_FAULT_NOT_INDEXED=NAME  NAME has the not-content-indexed attribute, which Wine does
//                           not keep
//   QUODCONV_FAULT_ACCESS_LIST=SDDL  the data file's access list, as Windows keeps it: a query of
//                           it through the program's handle gives it
//   QUODCONV_FAULT_DIRECTORY_ACCESS_LIST=SDDL  the current directory's, whose entries that objects
//                           inherit a new file inherits. With either of these two, the access list
//                           that a file made (CREATE_NEW) or given one (SetSecurityInfo) then has,
//                           as Windows makes it, ends that call's line in SDDL: the one given where
//                           it is protected (P), else the one given without its inherited entries
//                           and then the directory's (AI)
//   QUODCONV_FAULT_ALLOCATION=N  the Nth allocation (operator new) of the program, counted from the
//                           moment it sets its new handler, fails: the new handler runs, as for
//                           memory that cannot be had; 0 fails none, and with either the log ends
//                           in "allocations COUNT" as the program exits
//   QUODCONV_FAULT_EVENT_AT=N  the console event QUODCONV_FAULT_EVENT (default CTRL_C_EVENT, 0)
//                           comes just after the Nth call, on a thread of its own, to the handler
//                           that the program set, as Windows delivers one; that thread has a
//                           moment (a fifth of a second, then a twentieth at each later call) to
//                           end the process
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
