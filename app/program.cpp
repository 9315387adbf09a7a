#include "app/program.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/texts.h"
#include "datafile/convert.h"
#include "platform/console_stream.h"
#include "platform/error.h"
#include "platform/filesystem.h"

namespace app {
namespace {

using datafile::Outcome;
using platform::Step;

// What could not be done, and to which file.
struct Action {
  std::string_view text;
  std::string_view file;
};

Action ActionOf(Step step, std::string_view data_file) {
  using datafile::kTempFileName;
  const std::string_view kDataFileName = data_file;
  switch (step) {
    case Step::kOpen:
      return {texts::kCannotOpen, kDataFileName};
    case Step::kLock:
      return {texts::kCannotLock, kDataFileName};
    case Step::kRead:
      return {texts::kCannotRead, kDataFileName};
    case Step::kRemoveLeftover:
      return {texts::kCannotRemoveLeftover, kTempFileName};
    case Step::kCreate:
      return {texts::kCannotCreate, kTempFileName};
    case Step::kWrite:
      return {texts::kCannotWrite, kTempFileName};
    case Step::kKeepOwner:
      return {texts::kCannotKeepOwner, kDataFileName};
    case Step::kKeepGroup:
      return {texts::kCannotKeepGroup, kDataFileName};
    case Step::kKeepSetUserId:
      return {texts::kCannotKeepSetUserId, kDataFileName};
    case Step::kKeepSetGroupId:
      return {texts::kCannotKeepSetGroupId, kDataFileName};
    case Step::kKeepPermissions:
      return {texts::kCannotKeepPermissions, kDataFileName};
    case Step::kKeepAttributes:
      return {texts::kCannotKeepAttributes, kDataFileName};
    case Step::kKeepFlags:
      return {texts::kCannotKeepFlags, kDataFileName};
    case Step::kReplace:
      return {texts::kCannotReplace, kDataFileName};
    case Step::kFlushFolder:
      return {texts::kCannotFlushFolder, kDataFileName};
  }
  return {};
}

std::string Diagnostic() { return std::string(texts::kProgramName).append(": "); }

// The new file that a failure could not remove, and why.
void AppendCopyLeft(std::string& line, const platform::Failure& failure) {
  if (!failure.copy_left) return;
  line.append(texts::kCopyStays).append(datafile::kTempFileName).append("' (");
  line.append(failure.copy_left.message()).append(texts::kRemoveIt);
}

// One line: what went wrong, and what became of the data file, by the name it has.
void ReportFailure(const datafile::Conversion& conversion, std::string_view data_file) {
  const platform::Failure& failure = conversion.failure;
  std::string line = Diagnostic();
  if (conversion.outcome == Outcome::kFailedChangedByOther) {
    line.append(data_file).append(texts::kChangedByOther);
    AppendCopyLeft(line, failure);
    console::WriteErrorLine(line);
    return;
  }
  const Action action = ActionOf(failure.step, data_file);
  if (platform::IsEntryKind(failure.reason)) {
    // The data file's name is not a file to convert: say what it is.
    const bool link = failure.reason == platform::MakeError(platform::Condition::kSymbolicLink);
    line.append(action.file).append(texts::kIs).append(failure.reason.message());
    line.append(link ? texts::kLinkAdvice : texts::kNotADataFile);
  } else if (!failure.runner.empty()) {
    // An owner, a group or a set-ID bit that only its holder or the super-user may give.
    line.append(action.text).append(" ").append(action.file);
    if (!failure.kept.empty()) line.append(" (").append(failure.kept).append(")");
    line.append(texts::kWhenRunBy).append(failure.runner).append("; ");
    const bool owners = failure.step == Step::kKeepOwner || failure.step == Step::kKeepSetUserId;
    line.append(owners ? texts::kRunAsOwner : texts::kRunAsGroupMember);
  } else {
    line.append(action.text).append(" ").append(action.file).append(": ");
    line.append(failure.reason.message());
  }
  line.append("; ").append(data_file);
  line.append(conversion.outcome == Outcome::kFailedNotDurable ? texts::kNotDurable
                                                               : texts::kUnchanged);
  AppendCopyLeft(line, failure);
  console::WriteErrorLine(line);
}

void NoteIgnoredArguments(std::span<const char* const> arguments) {
  if (arguments.empty()) return;
  std::string line = Diagnostic().append(texts::kIgnoredArguments);
  for (const char* argument : arguments) line.append(" ").append(argument);
  console::WriteErrorLine(line);
}

// Where the program looked, for a user who expected a data file there.
void NoteMissingDataFile() {
  const std::string folder = platform::CurrentFolder();
  std::string line = Diagnostic().append(texts::kNo).append(datafile::kDataFileName);
  if (folder.empty()) {
    line.append(texts::kInTheCurrentFolder);
  } else {
    line.append(texts::kIn).append(folder);
  }
  console::WriteErrorLine(line);
}

void ReportSeveralMatches(const FoundEntries& found) {
  std::string line = Diagnostic().append(texts::kSeveralMatch).append(datafile::kDataFileName);
  line.append(":");
  for (const auto& name : found.matches) line.append(" ").append(name);
  line.append(texts::kRenameAllButOne).append(datafile::kDataFileName);
  line.append(texts::kNothingConverted);
  console::WriteErrorLine(line);
}

void ReportSearchFailure(std::error_code error) {
  std::string line = Diagnostic().append(texts::kCannotList).append(" ");
  const std::string folder = platform::CurrentFolder();
  line.append(folder.empty() ? "." : folder).append(": ").append(error.message());
  line.append(texts::kNothingConverted);
  console::WriteErrorLine(line);
}

// As cat refuses to write a file into itself: standard output or standard error that is the data
// file, or any entry that matches its name, would take the program's text into it. Says so, where
// that does no harm, and returns true.
bool RefuseStreamsIntoTheDataFile(const FoundEntries& found) {
  for (const auto& name : found.matches) {
    for (auto stream : {platform::Stream::kConsole, platform::Stream::kErrorStream}) {
      if (!platform::StreamIsFile(stream, name.c_str())) continue;
      std::string line = Diagnostic();
      line.append(stream == platform::Stream::kConsole ? texts::kStandardOutput
                                                       : texts::kStandardError);
      line.append(texts::kIs).append(name).append(texts::kIsItself);
      line.append("; ").append(name).append(texts::kUnchanged);
      if (stream == platform::Stream::kErrorStream) {
        // The error stream cannot take it; the console can, unless it is the data file too.
        if (!platform::StreamIsFile(platform::Stream::kConsole, name.c_str())) {
          console::WriteText(line);
          console::WriteLineEnd();
        }
      } else if (!platform::StreamIsFile(platform::Stream::kErrorStream, name.c_str())) {
        console::WriteErrorLine(line);
      }
      return true;
    }
  }
  return false;
}

// The data file's other names (hard links) still hold the old file.
void NoteOtherNames(const datafile::Conversion& conversion, std::string_view data_file) {
  if (conversion.names <= 1) return;
  console::IntegerDigits digits;
  std::string line = Diagnostic().append(data_file).append(texts::kHas);
  line.append(console::FormatInteger(static_cast<std::int64_t>(conversion.names), digits));
  line.append(texts::kOtherNamesKeepV1);
  console::WriteErrorLine(line);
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

FoundEntries FileExists(const char* name) {
  FoundEntries found;
  auto entries = platform::FolderEntries();
  if (!entries) {
    found.error = entries.error();
    return found;
  }
  for (const auto& entry : *entries) {
    if (SameIgnoringAsciiCase(entry, name)) found.matches.push_back(entry);
  }
  std::sort(found.matches.begin(), found.matches.end());
  for (const auto& match : found.matches) {
    if (match == name) found.chosen = match;
  }
  if (found.chosen.empty() && found.matches.size() == 1) found.chosen = found.matches.front();
  return found;
}

int RunConverter(std::span<const char* const> arguments) {
  // Looked for before anything is written: no text of the program's may go into the data file.
  const FoundEntries data_file = FileExists(datafile::kDataFileName);
  if (RefuseStreamsIntoTheDataFile(data_file)) return kFailureStatus;

  NoteIgnoredArguments(arguments);
  console::WriteText(texts::kBanner);
  console::WriteLineEnd();
  console::WriteLineEnd();
  console::WriteText(texts::kTitle);
  console::WriteLineEnd();
  console::WriteLineEnd();

  if (data_file.error) {
    ReportSearchFailure(data_file.error);
    return kFailureStatus;
  }
  if (data_file.matches.empty()) {
    console::WriteText(texts::kMissingFile);
    console::WriteLineEnd();
    NoteMissingDataFile();
    return kSuccessStatus;
  }
  if (data_file.chosen.empty()) {
    ReportSeveralMatches(data_file);
    return kFailureStatus;
  }

  const datafile::Conversion conversion = datafile::ConvertDataFile(data_file.chosen.c_str());
  switch (conversion.outcome) {
    case Outcome::kConverted:
      NoteOtherNames(conversion, data_file.chosen);
      return kSuccessStatus;
    case Outcome::kAlreadyConverted:
      return kSuccessStatus;
    case Outcome::kFailedUnchanged:
    case Outcome::kFailedChangedByOther:
    case Outcome::kFailedNotDurable:
      ReportFailure(conversion, data_file.chosen);
      return kFailureStatus;
  }
  return kFailureStatus;
}

}  // namespace app
