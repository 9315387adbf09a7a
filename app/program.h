// The run of the converter, from the banner to the exit status.
//
// RunConverter(arguments) shows the banner and the title, looks for the data file in the current
// directory, and converts it or says that it does not exist. The program takes no arguments; any
// given are named in a note on the error stream and change nothing. It returns the exit status:
// kSuccessStatus for the ordinary ends, kFailureStatus when the data file could not be converted
// (after a one-line diagnostic on the error stream). A signal ends the process with its own status
// (platform/process.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace app {

inline constexpr int kSuccessStatus = 0;
inline constexpr int kFailureStatus = 1;

int RunConverter(std::span<const char* const> arguments);

// Started from Explorer or a shortcut, the program has a console window of its own that closes as
// it ends: this asks for a key first, so that the user can read what the run said. From a shell, a
// script, or with no console, it returns at once. The program's one keyboard read.
void HoldOwnWindow();

// What a search of the current directory finds for a name, matched as DOS matches names: without
// regard to ASCII letter case, over entries of every kind (files hidden, system or read-only
// alike, directories, links).
struct EntriesFound {
  std::vector<std::string> matching_names;  // every entry whose name matches, sorted
  // The entry to convert: the one named exactly so, else the only match; empty when there is none,
  // or several and none exactly so.
  std::string name_to_convert;
  std::error_code search_error;  // the search itself failed, and found nothing
};

// Lists the current directory's entries and keeps those that match `name`; opens none of them.
EntriesFound FileExists(const char* name);

// Whether `name` is the data file's name as DOS matches names: in any ASCII letter case.
bool MatchesTheDataFile(std::string_view name);

}  // namespace app
