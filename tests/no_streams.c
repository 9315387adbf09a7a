/* For the Windows program's tests: starts the converter beside this program, quodconv.exe, in the
 * current folder with no standard handles at all and no console, as a program started from a
 * service or a scheduler may be, and ends with its exit status (or 127 if it cannot be started).
 *
 *   no_streams
 *
 * Windows hands out no handle under a number that a closed stream left free, so this is what a
 * program without standard streams is there. Under Wine, closing the Unix descriptors instead is
 * no stand-in: with them closed, the Wine server at times stops the process on a protocol error
 * ("partial recvmsg") in the middle of its run. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int main(void) {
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
  start.hStdInput = start.hStdOutput = start.hStdError = NULL;
  PROCESS_INFORMATION started;
  wchar_t command[] = L"quodconv";
  if (!CreateProcessW(program, command, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL, &start,
                      &started)) {
    fprintf(stderr, "no_streams: cannot start quodconv.exe: error %lu\n", GetLastError());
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
