/*
 * Finds the data file's entry in the current directory: the platform's directory listing is
 * filtered by name in any ASCII letter case, and one match is then chosen for conversion, or none.
 */
#include "app/probe.h"

#include <algorithm>

#include "datafile/convert.h"
#include "platform/filesystem.h"

namespace app {
namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Changes only A to Z, whatever the locale, so bytes outside ASCII must be equal to match.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool MatchesTheDataFile(std::string_view name) {
  return SameIgnoringAsciiCase(name, datafile::kDataFileName);
}

DirectoryListing FileExists(const char* name) {
  DirectoryListing found;
  // Only the data file's name is ever looked for; the directory's other entries are not kept.
  auto entries = platform::DirectoryEntries(MatchesTheDataFile);
  if (!entries) {
    found.search_error = entries.error();
    return found;
  }
  found.matching_names = std::move(*entries);
  // The notes that name these entries then list them in the same order, however the directory
  // returns them.
  std::sort(found.matching_names.begin(), found.matching_names.end());
  for (const auto& match : found.matching_names) {
    if (match == name) found.name_to_convert = match;
  }
  // With QUODREL.DOC alone, that entry is chosen; with Quodrel.doc beside it the name stays empty,
  // and the run stops without converting either.
  if (found.name_to_convert.empty() && found.matching_names.size() == 1)
    found.name_to_convert = found.matching_names.front();
  return found;
}

}  // namespace app
