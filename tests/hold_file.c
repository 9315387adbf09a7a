/* For the Windows program's tests: another Windows program that holds a file open, or locked, or
 * acts on it, while the converter runs.
 *
 *   hold_file read|lock|nodelete|readwrite|sharenone|shareread|attributes|directory|
 *             briefnone|brief|briefwrite|briefoverwrite|delete|latereader FILE
 *   hold_file lockat FILE OFFSET
 *
 *   read       opens FILE for reading, shared with all
 *   lock       opens FILE for reading, shared with all, and locks its first 100 bytes
 *   lockat     as lock, but the 100 bytes from OFFSET (a decimal number, which may be past 4 GiB
 *              and past the file's end)
 *   nodelete   opens FILE for reading, sharing reading and writing but not deleting
 *   readwrite  opens FILE for reading and writing, shared with all
 *   sharenone  opens FILE for reading, shared with nobody
 *   shareread  opens FILE for reading, sharing reading alone
 *   attributes opens FILE to read its attributes alone, shared with nobody
 *   directory  opens FILE, a directory, for reading, sharing reading alone
 *   briefnone  as sharenone, and lets go 200 ms after the converter has opened quodrel.doc
 *   brief      opens FILE for reading, shared with all, as a scanner does, and closes it 200 ms
 *              after the converter has closed FILE for its rename
 *   briefwrite as brief, and meanwhile appends "written" to FILE as soon as it can open it for
 *              writing (when the converter has closed it)
 *   briefoverwrite as briefwrite, but writes "written" over FILE's first 7 bytes, so that its
 *              length stays, and gives it back its last-write time but for the low word's lowest
 *              bit
 *   delete     deletes FILE as soon as the converter's new file appears; fails if it cannot
 *   latereader once the converter holds quodrel.doc, opens FILE for reading, sharing reading and
 *              writing but not deleting; succeeds if that open is refused for its sharing, fails
 *              (1) if it is let in
 *
 * Once it holds the file (or, for delete, is ready) it creates FILE.held; those that do not say
 * when they let go do so when FILE.release appears, or after a minute. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* The converter's new file and its data file, in the current folder. */
static const char kNewFile[] = "tempquod.$$$";
static const char kDataFile[] = "quodrel.doc";

static int Exists(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

/* Polls for `name` for up to a minute. */
static int AwaitFile(const char *name) {
  for (int waited = 0; waited < 60000; ++waited) {
    if (Exists(name)) return 1;
    Sleep(1);
  }
  return 0;
}

/* Polls for up to a minute until the converter holds its data file: it shares no writing. */
static int AwaitConverter(void) {
  for (int waited = 0; waited < 60000; ++waited) {
    HANDLE probe = CreateFileA(kDataFile, GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) return 1;
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    Sleep(1);
  }
  return 0;
}

static int MarkHeld(const char *file) {
  char marker[MAX_PATH];
  snprintf(marker, sizeof marker, "%s.held", file);
  HANDLE held = CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (held == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(held);
  return 1;
}

int main(int argc, char **argv) {
  const int lock_at = argc == 4 && strcmp(argv[1], "lockat") == 0;
  if (argc != 3 && !lock_at) {
    fprintf(stderr,
            "usage: hold_file read|lock|nodelete|readwrite|sharenone|shareread|attributes|"
            "directory|briefnone|brief|briefwrite|briefoverwrite|delete|latereader FILE\n"
            "       hold_file lockat FILE OFFSET\n");
    return 2;
  }
  const char *how = lock_at ? "lock" : argv[1];
  const char *name = argv[2];
  if (strcmp(how, "latereader") == 0) {
    if (!MarkHeld(name) || !AwaitConverter()) return 2;
    HANDLE reader = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (reader == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 2;
    CloseHandle(reader);
    return 1;
  }
  if (strcmp(how, "delete") == 0) {
    if (!MarkHeld(name) || !AwaitFile(kNewFile)) return 1;
    return DeleteFileA(name) ? 0 : 1;
  }
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const int overwrites = strcmp(how, "briefoverwrite") == 0;
  const int writes = strcmp(how, "briefwrite") == 0 || overwrites;
  if (strcmp(how, "read") == 0 || strcmp(how, "lock") == 0 || strcmp(how, "brief") == 0 || writes) {
    access = GENERIC_READ;
  }
  if (strcmp(how, "nodelete") == 0) {
    access = GENERIC_READ;
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  const int brief_none = strcmp(how, "briefnone") == 0;
  if (strcmp(how, "sharenone") == 0 || brief_none) {
    access = GENERIC_READ;
    share = 0;
  }
  if (strcmp(how, "shareread") == 0 || strcmp(how, "directory") == 0) {
    access = GENERIC_READ;
    share = FILE_SHARE_READ;
  }
  if (strcmp(how, "attributes") == 0) {
    access = FILE_READ_ATTRIBUTES;
    share = 0;
  }
  const DWORD flags = strcmp(how, "directory") == 0 ? FILE_FLAG_BACKUP_SEMANTICS : 0;
  HANDLE file = CreateFileA(name, access, share, NULL, OPEN_EXISTING, flags, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  if (brief_none) {
    if (!MarkHeld(name) || !AwaitConverter()) return 1;
    Sleep(200);
    CloseHandle(file);
    return 0;
  }
  if (strcmp(how, "lock") == 0) {
    OVERLAPPED start = {0};
    if (lock_at) {
      const unsigned long long offset = _strtoui64(argv[3], NULL, 10);
      start.Offset = (DWORD)offset;
      start.OffsetHigh = (DWORD)(offset >> 32);
    }
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &start)) {
      return 1;
    }
  }
  FILETIME written_at = {0};
  if ((access != FILE_READ_ATTRIBUTES && !GetFileTime(file, NULL, NULL, &written_at)) ||
      !MarkHeld(name)) {
    return 1;
  }
  if (strcmp(how, "brief") == 0 || writes) {
    if (!AwaitFile(kNewFile)) return 1;
    if (writes) {
      HANDLE writer = INVALID_HANDLE_VALUE;
      for (int waited = 0; waited < 10000 && writer == INVALID_HANDLE_VALUE; ++waited) {
        writer =
            CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        NULL, OPEN_EXISTING, 0, NULL);
        if (writer == INVALID_HANDLE_VALUE) Sleep(1);
      }
      DWORD put = 0;
      if (writer == INVALID_HANDLE_VALUE ||
          SetFilePointer(writer, 0, NULL, overwrites ? FILE_BEGIN : FILE_END) ==
              INVALID_SET_FILE_POINTER ||
          !WriteFile(writer, "written", 7, &put, NULL) || put != 7) {
        return 1;
      }
      written_at.dwLowDateTime ^= 1;
      if (overwrites && !SetFileTime(writer, NULL, NULL, &written_at)) return 1;
      CloseHandle(writer);
    }
    if (!writes) {
      /* Held on from the moment the converter has closed the data file and begun its rename, so
         that the hold is as brief as it says, however long the copy took. */
      HANDLE probe = INVALID_HANDLE_VALUE;
      for (int waited = 0; waited < 10000 && probe == INVALID_HANDLE_VALUE; ++waited) {
        probe =
            CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        NULL, OPEN_EXISTING, 0, NULL);
        if (probe == INVALID_HANDLE_VALUE) Sleep(1);
      }
      if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    }
    Sleep(200);
    CloseHandle(file);
    return 0;
  }
  char marker[MAX_PATH];
  snprintf(marker, sizeof marker, "%s.release", name);
  for (int waited = 0; waited < 600 && !Exists(marker); ++waited) Sleep(100);
  CloseHandle(file);
  return 0;
}
