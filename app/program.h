// The run of the converter, from the banner to the exit status.
//
// RunConverter() shows the banner and the title, looks for the data file in the current folder, and
// converts it or says that it does not exist. It returns the exit status: kSuccessStatus for both
// ordinary ends, kFailureStatus when the conversion failed (after a one-line diagnostic on the
// error stream). An interrupt ends the process with its own status (platform/process.h).
#pragma once

namespace app {

inline constexpr int kSuccessStatus = 0;
inline constexpr int kFailureStatus = 1;

int RunConverter();

// True when the current folder holds an entry called `name`, of any kind: a file, hidden, system or
// read-only alike, or a folder. Looks and nothing more; any error of the search means false.
bool FileExists(const char* name);

}  // namespace app
