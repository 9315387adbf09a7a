#include "app/program.h"

#include <cerrno>
#include <string>

#include "app/failure_line.h"
#include "app/notes.h"
#include "app/probe.h"
#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "core/end_notes.h"
#include "datafile/convert.h"
#include "platform/console_stream.h"
#include "platform/error.h"
#include "platform/filesystem.h"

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

int Run(std::span<const char* const> arguments) {
  // Looked for before anything is written: no text of the program's may go into the data file.
  const DirectoryListing data_file = FileExists(datafile::kDataFileName);
  if (RefuseStreamsIntoTheDataFile(data_file)) return kFailureStatus;

  const std::string directory = Directory();
  NoteIgnoredArguments(arguments, data_file, directory);
  NoteOtherCases(data_file, directory);
  console::WriteText(texts::kBanner);
  console::WriteLineEnd();
  console::WriteLineEnd();
  console::WriteText(texts::kTitle);
  console::WriteLineEnd();
  console::WriteLineEnd();

  if (data_file.search_error) {
    Say(platform::IsOneOf(data_file.search_error, {ENOMEM})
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
  switch (conversion.outcome) {
    case Outcome::kConverted:
      NoteDroppedBytes(conversion, file);
      NoteOtherNames(conversion, file);
      NoteUnflushedDirectory(conversion, file, directory);
      return kSuccessStatus;
    case Outcome::kAlreadyConverted:
      NoteTailsNotZero(conversion, file);
      return kSuccessStatus;
    case Outcome::kFailedNotDurable:
      // Converted all the same, only not certainly on the disk yet: what the conversion left out
      // and left behind is so too.
      NoteDroppedBytes(conversion, file);
      NoteOtherNames(conversion, file);
      Say(FailureLine(conversion, file, directory));
      return kFailureStatus;
    case Outcome::kFailedUnchanged:
    case Outcome::kFailedChangedByOther:
      Say(FailureLine(conversion, file, directory));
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
  core::SetEndNotes({}, {});
  console::WriteLine(texts::kPressAnyKey);
  platform::WaitForKey();
}

}  // namespace app
