/* Runs a program as a user who is a member of many supplementary groups, more than a fixed table of
 * 1,024 holds, as a directory service can make a user. Started as root:
 *
 *   many_groups UID GID FIRST COUNT PROGRAM [ARGUMENT...]
 *
 * The process takes the groups FIRST to FIRST + COUNT - 1 as its supplementary groups, then GID and
 * UID, and runs PROGRAM, looked for in PATH when it names no folder (an emulator, say, in front
 * of the program). Exit status 127 when it cannot. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: many_groups UID GID FIRST COUNT PROGRAM [ARGUMENT...]\n");
    return 127;
  }
  const uid_t user = (uid_t)strtoul(argv[1], NULL, 10);
  const gid_t group = (gid_t)strtoul(argv[2], NULL, 10);
  const gid_t first = (gid_t)strtoul(argv[3], NULL, 10);
  const size_t count = strtoul(argv[4], NULL, 10);
  gid_t *groups = calloc(count, sizeof *groups);
  if (groups == NULL) return 127;
  for (size_t i = 0; i < count; ++i) groups[i] = first + (gid_t)i;
  if (setgroups(count, groups) != 0) {
    perror("setgroups");
    return 127;
  }
  if (setgid(group) != 0 || setuid(user) != 0) {
    perror("setgid, setuid");
    return 127;
  }
  execvp(argv[5], argv + 5);
  perror("execvp");
  return 127;
}
