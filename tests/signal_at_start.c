/* Preloaded into the program: the user's interrupt comes the moment the program's handler for it
 * is in place, before the program has done anything else, as a Ctrl-C typed with the command
 * would. Kept free of the sanitizers, like the fault library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>

int sigaction(int number, const struct sigaction *action, struct sigaction *old) {
  static int (*real)(int, const struct sigaction *, struct sigaction *);
  if (real == NULL)
    real =
        (int (*)(int, const struct sigaction *, struct sigaction *))dlsym(RTLD_NEXT, "sigaction");
  const int result = real(number, action, old);
  if (result == 0 && number == SIGINT && action != NULL && action->sa_handler != SIG_DFL &&
      action->sa_handler != SIG_IGN) {
    raise(SIGINT);
  }
  return result;
}
