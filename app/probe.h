// The existence probe for the data file: a search of the current directory for its name, matched
// as DOS matches names, without regard to ASCII letter case, over entries of every kind (files
// hidden, system or read-only alike, directories, links). It opens none of them.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace app {

// What the search lists for a name.
struct DirectoryListing {
  std::vector<std::string> matching_names;  // every entry whose name matches, sorted
  // The entry to convert: the one named exactly so, else the only match; empty when there is none,
  // or several and none exactly so.
  std::string name_to_convert;
  std::error_code search_error;  // the search itself failed, and listed nothing
};

// Lists the current directory's entries and keeps those that match `name`.
DirectoryListing FileExists(const char* name);

// Whether `name` is the data file's name as DOS matches names: in any ASCII letter case.
bool MatchesTheDataFile(std::string_view name);

}  // namespace app
