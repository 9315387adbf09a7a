// Converting the data file in the current folder from format 1.0 to format 2.0, in place.
//
// Call ConvertDataFile() once, after the caller has found kDataFileName in the current folder. It
// writes the new file under kTempFileName and then gives it the data file's name in one step, and
// shows one line on the console: the progress line "Converting N quodrels..." with no line end, or,
// for a file that is in format 2.0 already, kAlreadyConvertedMessage with a line end.
//
// Contract, whatever happens (a failed file operation, a crash, an interrupt): kDataFileName keeps
// every byte of the old file until the complete new file replaces it; it is never missing, never
// partial, and never readable by anyone the old file did not let read it. A temporary file that
// this run made does not survive a failure. The result tells which of these the run ended in; a
// failure names the step, the file and the host's reason, for the caller to report.
#pragma once

#include <string_view>
#include <system_error>

namespace datafile {

inline constexpr char kDataFileName[] = "quodrel.doc";
inline constexpr char kTempFileName[] = "tempquod.$$$";
inline constexpr std::string_view kAlreadyConvertedMessage =
    "Quodrel.doc is already in Quodrel 2.0 format.";

enum class Outcome {
  kConverted,         // the data file is in format 2.0 now, safely on disk
  kAlreadyConverted,  // the data file was in format 2.0 and is left as it is
  kFailedUnchanged,   // a step failed; the data file is exactly as it was
  kFailedNotDurable,  // the data file is converted, but the disk may not hold its new name yet
};

struct Conversion {
  Outcome outcome = Outcome::kConverted;
  // For the failures: what could not be done ("cannot write"), to which file, and why.
  std::string_view action = {};
  std::string_view file = {};
  std::error_code reason = {};
};

Conversion ConvertDataFile();

}  // namespace datafile
