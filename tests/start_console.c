/* For the Windows program's tests: starts the converter beside this program, quodconv.exe, in the
 * current folder in a console of its own whose output this program takes, as an IDE, a scheduler
 * or a front end does, and ends with its exit status; with 124 when it is still running 30 s later
 * (it is then ended), or 127 when it cannot be started.
 *
 *   start_console nowindow|newconsole
 *
 *   nowindow    a console without a window (CREATE_NO_WINDOW)
 *   newconsole  a console of its own (CREATE_NEW_CONSOLE)
 *
 * Either way the converter's standard input, output and error are this program's own, so that the
 * test reads what it wrote. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "nowindow") != 0 && strcmp(argv[1], "newconsole") != 0)) {
    fprintf(stderr, "usage: start_console nowindow|newconsole\n");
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

  STARTUPINFOW start = {0};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const HANDLE streams[] = {start.hStdInput, start.hStdOutput, start.hStdError};
  for (int i = 0; i < 3; ++i) {
    if (!SetHandleInformation(streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return 127;
  }
  const DWORD flags = strcmp(argv[1], "nowindow") == 0 ? CREATE_NO_WINDOW : CREATE_NEW_CONSOLE;
  PROCESS_INFORMATION started;
  wchar_t command[] = L"quodconv";
  if (!CreateProcessW(program, command, NULL, NULL, TRUE, flags, NULL, NULL, &start, &started)) {
    fprintf(stderr, "start_console: cannot start quodconv.exe: error %lu\n", GetLastError());
    return 127;
  }
  CloseHandle(started.hThread);
  DWORD status = 127;
  const DWORD waited = WaitForSingleObject(started.hProcess, 30000);
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(started.hProcess, 124);
    WaitForSingleObject(started.hProcess, INFINITE);
    status = 124;
  } else if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(started.hProcess, &status)) {
    status = 127;
  }
  CloseHandle(started.hProcess);
  return (int)status;
}
