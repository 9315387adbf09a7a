// Converting the data file in the current folder from format 1.0 to format 2.0, in place.
//
// Call ConvertDataFile(name) once, with the name under which the caller found the data file in the
// current folder: kDataFileName, or the same in other letter case, as DOS matched names. It writes
// the new file under kTempFileName and then gives it the data file's name in one step, and
// shows one line on the console: the progress line "Converting N quodrels..." with no line end, or,
// for a file that is in format 2.0 already, texts::kAlreadyConverted with a line end.
//
// Contract, whatever happens (a failed file operation, a crash, an interrupt): the data file keeps
// every byte of the old file until the complete new file replaces it; it is never missing, never
// partial, and never readable by anyone the old file did not let read it; the new file has its
// owner, group, permissions, access list, extended attributes and inode flags before it takes the
// name. A change that another program makes to the data file meanwhile is never thrown away (see
// platform/data_file.h for the one gap). A temporary file that this run made does not survive a
// failure, unless its folder lets nothing be removed: the failure's copy_left then says why. The
// result tells which of these the run ended in; a failure names the step and the reason, for the
// caller to report.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.h"

namespace datafile {

inline constexpr char kDataFileName[] = "quodrel.doc";
inline constexpr char kTempFileName[] = "tempquod.$$$";

enum class Outcome {
  kConverted,             // the data file is in format 2.0 now, safely on disk
  kAlreadyConverted,      // the data file was in format 2.0 and is left as it is
  kFailedUnchanged,       // a step failed; the data file is exactly as it was
  kFailedChangedByOther,  // another program changed the data file meanwhile; it is left so
  kFailedNotDurable,      // the data file is converted, but the disk may not hold its new name yet
};

struct Conversion {
  Outcome outcome = Outcome::kConverted;
  // For the failures: the step that failed, and the host's reason or the program's own.
  platform::Failure failure = {platform::Step::kOpen, {}};
  // How many names the data file had, its own included: the others (hard links) keep the old file.
  std::uint64_t names = 1;
  // The old file's number on its filesystem (its inode), by which its other names can be found.
  std::uint64_t old_file_number = 0;
  // The bytes after the last whole record, which belong to no record and are not carried over.
  std::uint64_t dropped_bytes = 0;
  // The new file's whole length, once the data file is read: what a full disk failed to hold.
  std::uint64_t new_file_bytes = 0;
  // The length of a regular file under the temporary name that the run removed, whatever the
  // outcome: a leftover of an earlier run, most likely, but the user's all the same.
  std::optional<std::uint64_t> removed_leftover = {};
};

Conversion ConvertDataFile(const char* name);

}  // namespace datafile
