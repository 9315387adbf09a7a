// Converting the data file in the current directory from format 1.0 to format 2.0, in place.
//
// Calling sequence: ConvertDataFile(name) once, with the name under which the caller found the
// data file: kDataFileName, or the same in other letter case, as DOS matched names. It
//   1. locks the directory against other converters (platform/directory_lock.h);
//   2. opens the data file, checked and locked (core/data_file.h);
//   3. leaves a file in format 2.0 as it is, with texts::kAlreadyConverted and a line end, whether
//      or not the user may write it (and counts its records that do not end in a zero byte);
//   4. refuses a file that the user may not write (core/data_file.h);
//   5. shows the progress line "Converting N quodrels..." with no line end;
//   6. writes the new file under kTempFileName, and the bytes after the last whole record, where
//      there are any, to a file of their own beside it under kStrayBytesFileName, or that name
//      with .2, .3, ... where it is taken (core/stray_bytes.h); then gives the new file the data
//      file's name in one step (core/temp_file.h). Where the data file is not replaced, the file
//      of its stray bytes goes again, as the new file does: the data file still has them.
//
// Whatever happens (a failed file operation, a crash, an interrupt), the data file keeps every byte
// of the old file until the complete new file replaces it: never partial, never readable by anyone
// the old file did not let read it, and never missing but where the host cannot replace an open
// file in one step (core/temp_file.h's gaps). The new file has what the old one has before it
// takes the name: on Linux its owner, group, permissions, access list, extended attributes and
// inode flags; on Windows its attributes and access list. A change that another program makes to
// the data file meanwhile is never thrown away (see core/data_file.h for what no check can see). A
// temporary file that this run made does not survive a failure unless its directory lets nothing
// be removed (the failure's copy_left says why).
//
// The result says which outcome the run ended in; a failure names the step, the reason and its
// facts, for the caller to report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/failure.h"

namespace datafile {

inline constexpr char kDataFileName[] = "quodrel.doc";
inline constexpr char kTempFileName[] = "tempquod.$$$";
inline constexpr char kStrayBytesFileName[] = "quodrel.doc.dropped";

enum class Outcome {
  kConverted,             // the data file is in format 2.0 now, safely on disk
  kAlreadyConverted,      // the data file was in format 2.0 and is left as it is
  kFailedUnchanged,       // a step failed; the data file is exactly as it was
  kFailedChangedByOther,  // another program changed the data file meanwhile; it is left so
  kFailedNotDurable,      // the data file is converted, but the disk may not hold its new name yet
};

struct Conversion {
  Outcome outcome = Outcome::kConverted;
  // For the failures: the step that failed, the host's reason or the program's own, and its facts.
  platform::Failure failure = {platform::Step::kOpen, {}};
  // Once the data file is open: how many names it had, its own included (the others, hard links,
  // keep the old file), its number on its filesystem (its inode), by which they can be found, and
  // where that filesystem is mounted, where it has others and the host can say.
  std::uint64_t link_count = 1;
  std::uint64_t old_file_number = 0;
  std::optional<std::string> mount_point = {};
  // The bytes after the last whole record, which belong to no record and are not carried over...
  std::uint64_t dropped_bytes = 0;
  // ... but kept in a file of their own under this name, once the data file is replaced; empty
  // where it was not, unless that file could not be removed again: stray_bytes_left then says why.
  std::string stray_bytes_file = {};
  std::error_code stray_bytes_left = {};
  // For a data file left as format 2.0: its length, and how many of its records do not end in a
  // zero byte, as a converted file's all do (only where its length alone decided: such a length
  // may also be a 1.0 file's with stray bytes).
  std::uint64_t length = 0;
  std::uint64_t tails_not_zero = 0;
  // The length of a regular file under the temporary name that the run removed, whatever the
  // outcome: a leftover of an earlier run, most likely, but the user's all the same.
  std::optional<std::uint64_t> removed_leftover = {};
  // Converted, on a filesystem that cannot flush a directory: it puts the new name on its disk in
  // its own time.
  bool directory_flushed = true;
};

Conversion ConvertDataFile(const char* name);

}  // namespace datafile
