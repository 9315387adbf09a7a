/* For the Windows program's tests: starts the converter beside this program, quodconv.exe, with
 * FOLDER as its current folder, taken as it stands: a name in the \\?\ form, which Windows does not
 * normalise, so that it may end in a space. This program makes it its own current folder, which the
 * converter inherits as it is (the emulator cannot start a program in such a folder from the POSIX
 * side, nor normalise the name that CreateProcess is given without cutting the space). Its standard
 * streams are this program's; ends with its exit status, or 127 when it cannot be started.
 *
 *   start_in FOLDER */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int main(void) {
  int count = 0;
  wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == NULL || count != 2) {
    fprintf(stderr, "usage: start_in FOLDER\n");
    return 127;
  }
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(NULL, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 127;
  wchar_t *name = wcsrchr(program, L'\\');
  if (name == NULL || (size_t)(name + 1 - program) + wcslen(L"quodconv.exe") >= MAX_PATH) {
    return 127;
  }
  wcscpy(name + 1, L"quodconv.exe");

  if (!SetCurrentDirectoryW(arguments[1])) {
    fprintf(stderr, "start_in: cannot change to the folder: error %lu\n", GetLastError());
    return 127;
  }
  STARTUPINFOW start = {0};
  start.cb = sizeof start;
  PROCESS_INFORMATION started;
  wchar_t command[] = L"quodconv";
  if (!CreateProcessW(program, command, NULL, NULL, FALSE, 0, NULL, NULL, &start, &started)) {
    fprintf(stderr, "start_in: cannot start quodconv.exe: error %lu\n", GetLastError());
    return 127;
  }
  CloseHandle(started.hThread);
  DWORD status = 127;
  if (WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(started.hProcess, &status)) {
    status = 127;
  }
  CloseHandle(started.hProcess);
  return (int)status;
}
