/* For the Windows program's tests: another Windows program that holds a file open, or locked, while
 * the converter runs.
 *
 *   hold_file lock|nodelete|readwrite FILE
 *
 *   lock       opens FILE for reading, shared with all, and locks its first 100 bytes
 *   nodelete   opens FILE for reading, sharing reading and writing but not deleting
 *   readwrite  opens FILE for reading and writing, shared with all
 *
 * Once it holds the file it creates FILE.held; it lets go when FILE.release appears, or after a
 * minute. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: hold_file lock|nodelete|readwrite FILE\n");
    return 2;
  }
  const char *how = argv[1];
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (strcmp(how, "lock") == 0) access = GENERIC_READ;
  if (strcmp(how, "nodelete") == 0) {
    access = GENERIC_READ;
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  HANDLE file = CreateFileA(argv[2], access, share, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  if (strcmp(how, "lock") == 0) {
    OVERLAPPED start = {0};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &start)) {
      return 1;
    }
  }
  char marker[MAX_PATH];
  snprintf(marker, sizeof marker, "%s.held", argv[2]);
  HANDLE held = CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (held == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(held);
  snprintf(marker, sizeof marker, "%s.release", argv[2]);
  for (int waited = 0; waited < 600 && GetFileAttributesA(marker) == INVALID_FILE_ATTRIBUTES;
       ++waited) {
    Sleep(100);
  }
  CloseHandle(file);
  return 0;
}
