#include "platform/console_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "platform/linux/identity.h"

namespace platform {
namespace {

// Set while a line of the error stream has been written in part only, so that a note written by
// a handler meanwhile starts a line of its own.
volatile std::sig_atomic_t error_line_cut = 0;

// Only async-signal-safe calls: the handlers of platform/process.h write through it. `cut`, where
// given, is set while the bytes have been written in part only.
Status WriteAll(int stream, std::string_view bytes, volatile std::sig_atomic_t* cut = nullptr) {
  while (!bytes.empty()) {
    ssize_t put = ::write(stream, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing and says nothing: a device that is full in its own way.
    if (put == 0) return std::unexpected(NothingWritten());
    if (put < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    bytes.remove_prefix(static_cast<std::size_t>(put));
    if (cut != nullptr) *cut = bytes.empty() ? 0 : 1;
  }
  return {};
}

}  // namespace

Status WriteToConsole(std::string_view bytes) { return WriteAll(STDOUT_FILENO, bytes); }

void WriteToErrorStream(std::string_view bytes) {
  if (error_line_cut != 0) {
    (void)WriteAll(STDERR_FILENO, "\n");
    error_line_cut = 0;
  }
  (void)WriteAll(STDERR_FILENO, bytes, &error_line_cut);
}

bool ShellReadsAsItIs(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./,+:@%=").find(c) != std::string_view::npos;
}

bool StreamIsFile(Stream stream, const char* name) {
  struct stat opened, named;
  const int descriptor = stream == Stream::kConsole ? STDOUT_FILENO : STDERR_FILENO;
  return ::fstat(descriptor, &opened) == 0 && ::lstat(name, &named) == 0 &&
         linux_host::IdentityOf(opened) == linux_host::IdentityOf(named);
}

bool StreamsShareOnePlace() {
  struct stat output, errors;
  if (::fstat(STDOUT_FILENO, &output) != 0 || ::fstat(STDERR_FILENO, &errors) != 0) return false;
  if (linux_host::IdentityOf(output) == linux_host::IdentityOf(errors)) return true;
  // One terminal under two names, as /dev/tty and /dev/pts/3 are.
  return S_ISCHR(output.st_mode) && S_ISCHR(errors.st_mode) && output.st_rdev == errors.st_rdev &&
         ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

// A terminal's window belongs to the shell, which stays.
bool ConsoleIsOwnWindow() { return false; }

void WaitForKey() {}

}  // namespace platform
