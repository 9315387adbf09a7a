#include "platform/console_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/identity.h"

namespace platform {
namespace {

void WriteAll(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(stream, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // see the header: console output is never a reason to stop
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

void WriteToConsole(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }

void WriteToErrorStream(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

bool StreamIsFile(Stream stream, const char* name) {
  struct stat opened, named;
  const int descriptor = stream == Stream::kConsole ? STDOUT_FILENO : STDERR_FILENO;
  return ::fstat(descriptor, &opened) == 0 && ::lstat(name, &named) == 0 &&
         linux_host::IdentityOf(opened) == linux_host::IdentityOf(named);
}

// A terminal's window belongs to the shell, which stays.
bool ConsoleIsOwnWindow() { return false; }

void WaitForKey() {}

}  // namespace platform
