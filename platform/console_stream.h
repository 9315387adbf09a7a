// The two output streams: the console (standard output) and the error stream (standard error).
//
// Each call hands all its bytes to the host before it returns, so nothing waits in a buffer. The
// console is for the user's eyes only: a failure to write it never stops or fails the work on the
// data file, and its reason is returned only so that the user can be told once (console/console.h).
// The error stream has no one else to tell.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// How each line of the error stream ends: as the host's own text does, CR LF on Windows (whose
// editors and `type` expect it, as its console's lines have it), LF elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view kErrorLineEnd = "\r\n";
#else
inline constexpr std::string_view kErrorLineEnd = "\n";
#endif

Status WriteToConsole(std::string_view bytes);
// One whole line or more, each ending in kErrorLineEnd: a line that a call before could write in
// part only (a signal's handler writing meanwhile) is ended first, so that each starts a line of
// its own.
void WriteToErrorStream(std::string_view bytes);

// Whether standard output and standard error go to one place, where the user reads their lines as
// one text: the same terminal or console, or the same file or pipe (as after `2>&1`). Anywhere
// else, a note on the error stream cannot run into the console's open line.
bool StreamsShareOnePlace();

// Whether the host's shell reads `c`, a printable ASCII character, as itself in a name that is not
// quoted: on Linux only letters, digits and -_./,+:@%= (blanks, quotes, $, *, ; and the like are
// the shell's); on Windows every one, since its names hold \ and : and its shell quotes otherwise.
bool ShellReadsAsItIs(char c);

enum class Stream { kConsole, kErrorStream };

// True when `stream` is the file that `name` in the current directory refers to, as after
// `quodconv >> quodrel.doc`: text written to it would go into that file.
bool StreamIsFile(Stream stream, const char* name);

// Whether the console is a window of the program's own, which closes the moment the program ends
// (started from Explorer or a shortcut, not from a shell or a script): `attached` is how many
// processes share the console, as Windows counts them, 0 when there is none or it cannot tell.
constexpr bool IsOwnWindow(unsigned long attached) { return attached == 1; }

// What tells whether a person sees the program's console and can answer it.
struct ConsoleSeen {
  unsigned long attached = 0;      // as IsOwnWindow takes it
  bool has_window = false;         // a console made without one (CREATE_NO_WINDOW) shows nothing
  bool input_is_console = false;   // standard input is that console's keyboard
  bool output_is_console = false;  // standard output is that console's screen
};
// A console of the program's own, shown in a window, whose keyboard and screen are its standard
// input and output: not one that another program made for it only to capture its output (an IDE,
// a scheduler, a front end), whose window, if any, nobody reads.
constexpr bool IsPersonsOwnWindow(const ConsoleSeen& seen) {
  return IsOwnWindow(seen.attached) && seen.has_window && seen.input_is_console &&
         seen.output_is_console;
}

// On Windows, IsPersonsOwnWindow for the program's console as it was when the process started
// (StartProcess takes it then, and it is not looked at again); false on other hosts.
bool ConsoleIsOwnWindow();

// Waits for a key pressed on the console's keyboard, Ctrl-C included; returns at once where there
// is none.
void WaitForKey();

}  // namespace platform
