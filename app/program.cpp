#include "app/program.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "app/failure_line.h"
#include "app/notes.h"
#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "datafile/convert.h"
#include "platform/console_stream.h"
#include "platform/end_notes.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace app {
namespace {

using console::Fill;
using console::ForTerminal;
using datafile::Outcome;

// The current directory, as the messages name it: every failure line says where it happened.
std::string Directory() {
  const std::string directory = platform::CurrentDirectory();
  return directory.empty() ? std::string(texts::kCurrentDirectory) : ForTerminal(directory);
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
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

EntriesFound FileExists(const char* name) {
  EntriesFound found;
  // Only the data file's name is ever looked for; the directory's other entries are not kept.
  auto entries = platform::DirectoryEntries(MatchesTheDataFile);
  if (!entries) {
    found.search_error = entries.error();
    return found;
  }
  found.matching_names = std::move(*entries);
  std::sort(found.matching_names.begin(), found.matching_names.end());
  for (const auto& match : found.matching_names) {
    if (match == name) found.name_to_convert = match;
  }
  if (found.name_to_convert.empty() && found.matching_names.size() == 1)
    found.name_to_convert = found.matching_names.front();
  return found;
}

namespace {

int Run(std::span<const char* const> arguments) {
  // Looked for before anything is written: no text of the program's may go into the data file.
  const EntriesFound data_file = FileExists(datafile::kDataFileName);
  if (RefuseStreamsIntoTheDataFile(data_file)) return kFailureStatus;

  const std::string directory = Directory();
  NoteIgnoredArguments(arguments, data_file, directory);
  console::WriteText(texts::kBanner);
  console::WriteLineEnd();
  console::WriteLineEnd();
  console::WriteText(texts::kTitle);
  console::WriteLineEnd();
  console::WriteLineEnd();

  if (data_file.search_error) {
    Say(IsOneOf(data_file.search_error, {ENOMEM})
            ? std::string(texts::kOutOfMemoryUntouched)
            : Fill(texts::kCannotList,
                   {{"directory", directory}, {"reason", ReasonOf(data_file.search_error)}}));
    return kFailureStatus;
  }
  if (data_file.matching_names.empty()) {
    console::WriteText(texts::kMissingFile);
    console::WriteLineEnd();
    Say(Fill(texts::kNoDataFile, {{"directory", directory}}));
    return kSuccessStatus;
  }
  if (data_file.name_to_convert.empty()) {
    ReportSeveralMatches(data_file, directory);
    return kFailureStatus;
  }

  const std::string file = ForTerminal(data_file.name_to_convert);
  PrepareEndNotes(file);
  const datafile::Conversion conversion =
      datafile::ConvertDataFile(data_file.name_to_convert.c_str());
  NoteRemovedLeftover(conversion);
  NoteDroppedBytes(conversion, file);
  switch (conversion.outcome) {
    case Outcome::kConverted:
      NoteOtherNames(conversion, file);
      return kSuccessStatus;
    case Outcome::kAlreadyConverted:
      return kSuccessStatus;
    case Outcome::kFailedUnchanged:
    case Outcome::kFailedChangedByOther:
    case Outcome::kFailedNotDurable:
      Say(FailureLine(conversion, data_file.name_to_convert.c_str(), file, directory));
      return kFailureStatus;
  }
  return kFailureStatus;
}

}  // namespace

int RunConverter(std::span<const char* const> arguments) {
  console::StartConsole();
  const int status = Run(arguments);
  // The text that the console lost is said once, as the run ends; the run is as it was.
  if (const std::error_code lost = console::LostConsoleText()) {
    Say(Fill(texts::kCannotWriteConsole, {{"reason", ReasonOf(lost)}}));
  }
  return status;
}

void HoldOwnWindow() {
  if (!platform::ConsoleIsOwnWindow()) return;
  // Nothing more is said if the window is closed meanwhile: the run is over.
  platform::SetEndNotes({}, {});
  console::WriteLine(texts::kPressAnyKey);
  platform::WaitForKey();
}

}  // namespace app
