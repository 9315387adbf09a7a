#include "platform/console_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/identity.h"

namespace platform {
namespace {

// Only async-signal-safe calls: the handlers of platform/process.h write through it.
Status WriteAll(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(stream, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing and says nothing: a device that is full in its own way.
    if (put == 0) return std::unexpected(NothingWritten());
    if (put < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace

Status WriteToConsole(std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes); }

void WriteToErrorStream(std::string_view bytes) { (void)WriteAll(STDERR_FILENO, bytes); }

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
