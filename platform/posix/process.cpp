#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// Read by the signal handler; a lock-free atomic pointer is safe to read there.
std::atomic<const char*> file_to_remove{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
  // Only async-signal-safe calls here.
  if (const char* name = file_to_remove.load()) ::unlink(name);
  ::_exit(kInterruptedStatus);
}

}  // namespace

// sigaction and signal fail only for an invalid signal or handler, which these are not.
void StartProcess() {
  // A standard stream that the caller closed would be handed out again by the next open, to the
  // data file, and the console's text would be written into the data. Hold its place with
  // /dev/null; if even that fails, stop before touching anything.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != stream) {
      ::_exit(kNoStandardStreamsStatus);
    }
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  // A reader of the console that goes away must not end the conversion half way.
  signal(SIGPIPE, SIG_IGN);
}

void RemoveOnInterrupt(const RecordFile&, const char* name) { file_to_remove.store(name); }

void KeepOnInterrupt() { file_to_remove.store(nullptr); }

void EndProcess(int status) { std::exit(status); }

}  // namespace platform
