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

FoundEntries FileExists(const char* name) {
  FoundEntries found;
  // Only the data file's name is ever looked for; the directory's other entries are not kept.
  auto entries = platform::DirectoryEntries(MatchesTheDataFile);
  if (!entries) {
    found.error = entries.error();
    return found;
  }
  found.matches = std::move(*entries);
  std::sort(found.matches.begin(), found.matches.end());
  for (const auto& match : found.matches) {
    if (match == name) found.chosen = match;
  }
  if (found.chosen.empty() && found.matches.size() == 1) found.chosen = found.matches.front();
  return found;
}

namespace {

int Run(std::span<const char* const> arguments) {
  // Looked for before anything is written: no text of the program's may go into the data file.
  const FoundEntries data_file = FileExists(datafile::kDataFileName);
  if (RefuseStreamsIntoTheDataFile(data_file)) return kFailureStatus;

  const std::string directory = Directory();
  NoteIgnoredArguments(arguments, data_file, directory);
  console::WriteText(texts::kBanner);
  console::WriteLineEnd();
  console::WriteLineEnd();
  console::WriteText(texts::kTitle);
  console::WriteLineEnd();
  console::WriteLineEnd();

  if (data_file.error) {
    Say(IsOneOf(data_file.error, {ENOMEM})
            ? std::string(texts::kOutOfMemoryUntouched)
            : Fill(texts::kCannotList,
                   {{"directory", directory}, {"reason", ReasonOf(data_file.error)}}));
    return kFailureStatus;
  }
  if (data_file.matches.empty()) {
    console::WriteText(texts::kMissingFile);
    console::WriteLineEnd();
    Say(Fill(texts::kNoDataFile, {{"directory", directory}}));
    return kSuccessStatus;
  }
  if (data_file.chosen.empty()) {
    ReportSeveralMatches(data_file, directory);
    return kFailureStatus;
  }

  const std::string file = ForTerminal(data_file.chosen);
  PrepareEndNotes(file);
  const datafile::Conversion conversion = datafile::ConvertDataFile(data_file.chosen.c_str());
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
      Say(FailureLine(conversion, data_file.chosen.c_str(), file, directory));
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
