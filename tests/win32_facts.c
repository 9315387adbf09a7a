/* For the Windows program's tests: what Windows itself says, for a test to compare with what the
 * converter did or said.
 *
 *   win32_facts state FILE    FILE's attributes (hexadecimal) and its owner and access list
 *                             (SDDL), each on a line of its own: "attributes 00000020",
 *                             "access O:...D:..."; read through a handle that asks for nothing but
 *                             those, which no other program's share mode keeps out
 *   win32_facts private FILE  makes FILE, empty, with an access list that lets the user who runs
 *                             this alone at it, protected from the folder's inheritable entries,
 *                             and says its state as above
 *   win32_facts words N       the system's words for the error number N, without the full stop
 *                             and line end that they end in
 *   win32_facts user          the SID of the user who runs this (S-1-5-...)
 *
 * Exit status 0, or 1 with the reason on standard error. */
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int Failed(const char *what) {
  fprintf(stderr, "win32_facts: %s: error %lu\n", what, GetLastError());
  return 1;
}

static int State(const char *name) {
  HANDLE file =
      CreateFileA(name, READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  if (file == INVALID_HANDLE_VALUE) return Failed("open");
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return Failed("attributes");
  PSECURITY_DESCRIPTOR descriptor = NULL;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD error =
      GetSecurityInfo(file, SE_FILE_OBJECT, what, NULL, NULL, NULL, NULL, &descriptor);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return Failed("security");
  }
  char *text = NULL;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what,
                                                            &text, NULL)) {
    return Failed("SDDL");
  }
  printf("attributes %08lx\naccess %s\n", information.dwFileAttributes, text);
  LocalFree(text);
  LocalFree(descriptor);
  CloseHandle(file);
  return 0;
}

static int UserSid(PSID *sid, unsigned char *buffer, DWORD size) {
  HANDLE token = NULL;
  DWORD got = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, buffer, size, &got)) {
    return 0;
  }
  CloseHandle(token);
  *sid = ((TOKEN_USER *)buffer)->User.Sid;
  return 1;
}

static int Private(const char *name) {
  _Alignas(8) unsigned char user[256];
  _Alignas(8) unsigned char acl[256];
  PSID sid = NULL;
  if (!UserSid(&sid, user, sizeof user)) return Failed("user");
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl((PACL)acl, sizeof acl, ACL_REVISION) ||
      !AddAccessAllowedAce((PACL)acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, (PACL)acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Failed("descriptor");
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  HANDLE file =
      CreateFileA(name, GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return Failed("create");
  CloseHandle(file);
  return State(name);
}

static int Words(const char *number) {
  wchar_t text[512];
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      NULL, strtoul(number, NULL, 10), 0, text, sizeof text / sizeof text[0], NULL);
  if (length == 0) return Failed("words");
  DWORD end = length;
  while (end > 0 && (text[end - 1] == L'.' || text[end - 1] == L' ' || text[end - 1] == L'\r' ||
                     text[end - 1] == L'\n')) {
    --end;
  }
  char bytes[2048];
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, (int)end, bytes, sizeof bytes, NULL, NULL);
  if (size < 0) return Failed("UTF-8");
  fwrite(bytes, 1, (size_t)size, stdout);
  printf("\n");
  return 0;
}

static int User(void) {
  _Alignas(8) unsigned char user[256];
  PSID sid = NULL;
  char *text = NULL;
  if (!UserSid(&sid, user, sizeof user) || !ConvertSidToStringSidA(sid, &text)) {
    return Failed("user");
  }
  printf("%s\n", text);
  LocalFree(text);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "state") == 0) return State(argv[2]);
  if (argc == 3 && strcmp(argv[1], "private") == 0) return Private(argv[2]);
  if (argc == 3 && strcmp(argv[1], "words") == 0) return Words(argv[2]);
  if (argc == 2 && strcmp(argv[1], "user") == 0) return User();
  fprintf(stderr, "usage: win32_facts state|private FILE | words N | user\n");
  return 2;
}
