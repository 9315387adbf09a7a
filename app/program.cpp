#include "app/program.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "datafile/convert.h"
#include "platform/console_stream.h"
#include "platform/error.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace app {
namespace {

using console::Fill;
using console::ForTerminal;
using datafile::Outcome;
using platform::Condition;
using platform::Step;

// Writes `sentence` as a message on the error stream: one line, the program's name first.
void Say(std::string_view sentence) {
  console::WriteErrorLine(std::string(texts::kProgramName).append(": ").append(sentence));
}

// The current directory, as the messages name it: every failure line says where it happened.
std::string Directory() {
  const std::string directory = platform::CurrentDirectory();
  return directory.empty() ? std::string(texts::kCurrentDirectory) : ForTerminal(directory);
}

// The program's own words for a condition that a failure gives as its reason; null for those that
// have a sentence of their own.
const char* OwnReason(Condition condition) {
  switch (condition) {
    case Condition::kEndedEarly:
      return texts::kEndedEarly;
    case Condition::kBusy:
      return texts::kBusy;
    case Condition::kLockedByOther:
      return texts::kLockedByOther;
    case Condition::kOpenForWriting:
      return texts::kOpenForWriting;
    case Condition::kLeasedByOther:
      return texts::kLeasedByOther;
    case Condition::kOpenByOther:
      return texts::kOpenByOther;
    case Condition::kReplaced:
      return texts::kReplaced;
    case Condition::kIsTheDataFile:
      return texts::kIsTheDataFile;
    case Condition::kTempReplaced:
      return texts::kTempReplaced;
    case Condition::kChangedByOther:
    case Condition::kSymbolicLink:
    case Condition::kFifo:
    case Condition::kSocket:
    case Condition::kDevice:
      break;
  }
  return nullptr;
}

// The reason a failure gives: one of the program's own, or the system's words for its error.
std::string ReasonOf(std::error_code error) {
  if (error.category() == platform::Category()) {
    if (const char* own = OwnReason(static_cast<Condition>(error.value()))) return own;
  }
  return error.message();
}

// The sentence for a step that failed with a reason.
std::string_view SentenceOf(Step step) {
  switch (step) {
    case Step::kOpen:
      return texts::kCannotOpen;
    case Step::kLock:
      return texts::kCannotLock;
    case Step::kRead:
      return texts::kCannotRead;
    case Step::kRemoveLeftover:
      return texts::kCannotRemoveLeftover;
    case Step::kCreate:
      return texts::kCannotCreate;
    case Step::kWrite:
      return texts::kCannotWrite;
    case Step::kKeepOwner:
      return texts::kCannotKeepOwnerBecause;
    case Step::kKeepGroup:
      return texts::kCannotKeepGroupBecause;
    case Step::kKeepSetUserId:
    case Step::kKeepSetGroupId:
    case Step::kKeepPermissions:
      return texts::kCannotKeepPermissions;
    case Step::kKeepAttributes:
      return texts::kCannotKeepAttributes;
    case Step::kKeepFileAttributes:
      return texts::kCannotKeepFileAttributes;
    case Step::kKeepFlags:
      return texts::kCannotKeepFlags;
    case Step::kReplace:
      return texts::kCannotReplace;
    case Step::kFlushFolder:
      return texts::kCannotFlushDirectory;
  }
  return texts::kCannotOpen;
}

// An owner, a group or a set-ID bit that only its holder or the super-user may give.
std::string RefusalOf(const platform::Failure& failure, std::string_view file,
                      std::string_view directory) {
  const std::string kept = ForTerminal(failure.kept);
  const std::string user = ForTerminal(failure.runner);
  const auto fill = [&](std::string_view sentence) {
    return Fill(sentence, {{"file", file},
                           {"directory", directory},
                           {"owner", kept},
                           {"group", kept},
                           {"user", user}});
  };
  switch (failure.step) {
    case Step::kKeepOwner:
      return fill(texts::kCannotKeepOwner);
    case Step::kKeepGroup:
      return fill(texts::kCannotKeepGroup);
    case Step::kKeepSetUserId:
      return fill(texts::kCannotKeepSetUserId);
    default:
      return fill(texts::kCannotKeepSetGroupId);
  }
}

// By the errno condition that the error stands for, so that a host's own error numbers (Windows')
// count as the errno values they mean.
bool IsOneOf(std::error_code error, std::initializer_list<int> numbers) {
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() != std::generic_category()) return false;
  return std::find(numbers.begin(), numbers.end(), condition.value()) != numbers.end();
}

// The one line for a failed conversion: what went wrong, where, and what became of the data file.
std::string FailureLine(const datafile::Conversion& conversion, std::string_view file,
                        std::string_view directory) {
  const platform::Failure& failure = conversion.failure;
  const std::string reason = ReasonOf(failure.reason);
  const auto fill = [&](std::string_view sentence) {
    return Fill(sentence, {{"file", file}, {"directory", directory}, {"reason", reason}});
  };
  std::string line;
  if (IsOneOf(failure.reason, {ENOMEM})) {
    line = fill(conversion.outcome == Outcome::kFailedNotDurable ? texts::kOutOfMemoryConverted
                                                                 : texts::kOutOfMemoryUnchanged);
  } else if (conversion.outcome == Outcome::kFailedChangedByOther) {
    line = fill(texts::kChangedByOther);
  } else if (failure.reason == platform::MakeError(Condition::kSymbolicLink)) {
    line = fill(texts::kIsALink);
  } else if (platform::IsEntryKind(failure.reason)) {
    const Condition kind = static_cast<Condition>(failure.reason.value());
    line = Fill(texts::kIsNoDataFile, {{"file", file},
                                       {"directory", directory},
                                       {"kind", kind == Condition::kFifo     ? texts::kFifo
                                                : kind == Condition::kSocket ? texts::kSocket
                                                                             : texts::kDevice}});
  } else if (!failure.runner.empty()) {
    line = RefusalOf(failure, file, directory);
  } else if (failure.step == Step::kCreate && IsOneOf(failure.reason, {EACCES, EPERM, EROFS})) {
    // Nothing of the data file's own: the directory does not let the new file be made.
    line = fill(texts::kCannotCreateInDirectory);
  } else {
    line = fill(SentenceOf(failure.step));
  }
  if (failure.copy_left) {
    line += Fill(texts::kCopyStays, {{"reason", failure.copy_left.message()}});
  }
  return line;
}

void NoteIgnoredArguments(std::span<const char* const> arguments) {
  if (arguments.empty()) return;
  std::string shown;
  for (const char* argument : arguments) {
    if (!shown.empty()) shown += ' ';
    shown += ForTerminal(argument);
  }
  Say(Fill(texts::kIgnoredArguments, {{"arguments", shown}}));
}

void ReportSeveralMatches(const FoundEntries& found, std::string_view directory) {
  std::string names;
  for (const auto& name : found.matches) {
    if (!names.empty()) names += ' ';
    names += ForTerminal(name);
  }
  Say(Fill(texts::kSeveralMatch, {{"directory", directory}, {"names", names}}));
}

// As cat refuses to write a file into itself: standard output or standard error that is the data
// file, or any entry that matches its name, would take the program's text into it. Says so, where
// that does no harm, and returns true.
bool RefuseStreamsIntoTheDataFile(const FoundEntries& found) {
  using platform::Stream;
  for (const auto& name : found.matches) {
    const bool console = platform::StreamIsFile(Stream::kConsole, name.c_str());
    const bool errors = platform::StreamIsFile(Stream::kErrorStream, name.c_str());
    if (!console && !errors) continue;
    const std::string file = ForTerminal(name);
    if (console && !errors) {
      Say(Fill(texts::kOutputIsTheDataFile, {{"file", file}}));
    } else if (!console) {
      // The error stream cannot take the line; the console can.
      console::WriteText(std::string(texts::kProgramName)
                             .append(": ")
                             .append(Fill(texts::kErrorStreamIsTheDataFile, {{"file", file}})));
      console::WriteLineEnd();
    }
    return true;
  }
  return false;
}

// The data file's other names (hard links) still hold the old file.
void NoteOtherNames(const datafile::Conversion& conversion, std::string_view file) {
  if (conversion.names <= 1) return;
  console::IntegerDigits digits;
  const auto names = console::FormatInteger(static_cast<std::int64_t>(conversion.names), digits);
  Say(Fill(texts::kOtherNames, {{"file", file}, {"names", names}}));
}

// The lines that the process writes if a signal or a lack of memory cuts the run short, prepared
// now, before either can come. They stay valid until the next call.
void PrepareEndNotes(std::string_view file) {
  static std::string notes[4];
  const auto line = [](std::string_view sentence, std::string_view file) {
    return std::string(texts::kProgramName)
        .append(": ")
        .append(Fill(sentence, {{"file", file}}))
        .append("\n");
  };
  if (file.empty()) {
    notes[0] = notes[1] = line(texts::kInterruptedUntouched, file);
    notes[2] = notes[3] = line(texts::kOutOfMemoryUntouched, file);
  } else {
    notes[0] = line(texts::kInterruptedUnchanged, file);
    notes[1] = line(texts::kInterruptedConverted, file);
    notes[2] = line(texts::kOutOfMemoryUnchanged, file);
    notes[3] = line(texts::kOutOfMemoryConverted, file);
  }
  platform::SetEndNotes({notes[0], notes[1]}, {notes[2], notes[3]});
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

bool MatchesTheDataFile(std::string_view name) {
  return SameIgnoringAsciiCase(name, datafile::kDataFileName);
}

}  // namespace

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

int RunConverter(std::span<const char* const> arguments) {
  PrepareEndNotes("");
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

  const std::string directory = Directory();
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
  switch (conversion.outcome) {
    case Outcome::kConverted:
      NoteOtherNames(conversion, file);
      return kSuccessStatus;
    case Outcome::kAlreadyConverted:
      return kSuccessStatus;
    case Outcome::kFailedUnchanged:
    case Outcome::kFailedChangedByOther:
    case Outcome::kFailedNotDurable:
      Say(FailureLine(conversion, file, directory));
      return kFailureStatus;
  }
  return kFailureStatus;
}

void HoldOwnWindow() {
  if (!platform::ConsoleIsOwnWindow()) return;
  // Nothing more is said if the window is closed meanwhile: the run is over.
  platform::SetEndNotes({}, {});
  console::WriteLine(texts::kPressAnyKey);
  platform::WaitForKey();
}

}  // namespace app
