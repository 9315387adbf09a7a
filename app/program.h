// The run of the converter, from the banner to the exit status.
//
// RunConverter(arguments) looks for the data file in the current directory (app/probe.h) before
// anything is written, so that no text of the program's goes into it; then shows the banner and
// the title, and converts the data file or says that it does not exist. The program takes no
// arguments; any given are named in a note on the error stream and change nothing. It returns the
// exit status: kSuccessStatus for the ordinary ends, kFailureStatus when the data file could not
// be converted (after a one-line diagnostic on the error stream). A signal ends the process with
// its own status (platform/process.h).
#pragma once

#include <span>

namespace app {

inline constexpr int kSuccessStatus = 0;
inline constexpr int kFailureStatus = 1;

int RunConverter(std::span<const char* const> arguments);

// Started from Explorer or a shortcut, the program has a console window of its own that closes as
// it ends: this asks for a key first, so that the user can read what the run said. From a shell, a
// script, with no console, or in a console whose output or input another program takes
// (platform::ConsoleIsOwnWindow), it returns at once. The program's one keyboard read.
void HoldOwnWindow();

}  // namespace app
