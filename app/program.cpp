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
    case Condition::kFolderLocked:
      return texts::kFolderLocked;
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
    case Condition::kReadOnly:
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
    case Step::kLockFolder:
      return texts::kCannotLockDirectory;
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

// A data file marked read-only, and how to mark it writable on this host. Should the mark have
// gone meanwhile, the plain refusal.
std::string ReadOnlyLine(const char* name, std::string_view file, std::string_view directory) {
  const platform::ReadOnlyMark mark = platform::ReadOnlyMarkOf(name);
  if (mark.attribute) {
    return Fill(texts::kHasReadOnlyAttribute, {{"file", file}, {"directory", directory}});
  }
  if (mark.mode.empty()) {
    return Fill(texts::kCannotOpen,
                {{"file", file},
                 {"directory", directory},
                 {"reason", std::error_code(EACCES, std::generic_category()).message()}});
  }
  return Fill(texts::kIsReadOnly, {{"file", file}, {"directory", directory}, {"mode", mark.mode}});
}

// By the errno condition that the error stands for, so that a host's own error numbers (Windows')
// count as the errno values they mean.
bool IsOneOf(std::error_code error, std::initializer_list<int> numbers) {
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() != std::generic_category()) return false;
  return std::find(numbers.begin(), numbers.end(), condition.value()) != numbers.end();
}

// The one line for a failed conversion of the data file `name`: what went wrong, where, and what
// became of the data file.
std::string FailureLine(const datafile::Conversion& conversion, const char* name,
                        std::string_view file, std::string_view directory) {
  const platform::Failure& failure = conversion.failure;
  // The program's own reasons may name the file, as in a command that helps.
  const std::string reason = Fill(ReasonOf(failure.reason), {{"file", file}});
  const auto fill = [&](std::string_view sentence) {
    return Fill(sentence, {{"file", file}, {"directory", directory}, {"reason", reason}});
  };
  std::string line;
  if (IsOneOf(failure.reason, {ENOMEM})) {
    line = fill(conversion.outcome == Outcome::kFailedNotDurable ? texts::kOutOfMemoryConverted
                                                                 : texts::kOutOfMemoryUnchanged);
  } else if (conversion.outcome == Outcome::kFailedChangedByOther) {
    // Left as the other program made it: a file not converted yet, or no file of that name.
    const FoundEntries now = FileExists(name);
    const bool gone =
        !now.error && std::find(now.matches.begin(), now.matches.end(), name) == now.matches.end();
    line = fill(gone ? texts::kRemovedByOther : texts::kChangedByOther);
  } else if (failure.reason == platform::MakeError(Condition::kSymbolicLink)) {
    const std::string target = platform::LinkTarget(name);
    line = target.empty()
               ? fill(texts::kIsALink)
               : Fill(texts::kIsALinkTo,
                      {{"file", file}, {"directory", directory}, {"target", ForTerminal(target)}});
  } else if (failure.reason == platform::MakeError(Condition::kReadOnly)) {
    line = ReadOnlyLine(name, file, directory);
  } else if (platform::IsEntryKind(failure.reason)) {
    const Condition kind = static_cast<Condition>(failure.reason.value());
    line = Fill(texts::kIsNoDataFile, {{"file", file},
                                       {"directory", directory},
                                       {"kind", kind == Condition::kFifo     ? texts::kFifo
                                                : kind == Condition::kSocket ? texts::kSocket
                                                                             : texts::kDevice}});
  } else if (!failure.kept.empty() && failure.runner.empty()) {
    // Refused to the super-user: by the filesystem, which no other user would change.
    const std::string kept = ForTerminal(failure.kept);
    line = Fill(failure.step == Step::kKeepOwner ? texts::kFilesystemRefusesOwner
                                                 : texts::kFilesystemRefusesGroup,
                {{"file", file},
                 {"directory", directory},
                 {"owner", kept},
                 {"group", kept},
                 {"reason", reason}});
  } else if (!failure.runner.empty()) {
    line = RefusalOf(failure, file, directory);
  } else if (failure.step == Step::kCreate && IsOneOf(failure.reason, {EACCES, EPERM, EROFS})) {
    // Nothing of the data file's own: the directory does not let the new file be made.
    line = fill(texts::kCannotCreateInDirectory);
  } else {
    line = fill(SentenceOf(failure.step));
  }
  if (failure.copy_left) {
    line += Fill(texts::kCopyStays, {{"reason", ReasonOf(failure.copy_left)}});
  }
  return line;
}

// Names the arguments, and what the run does instead of whatever they asked.
void NoteIgnoredArguments(std::span<const char* const> arguments, const FoundEntries& found,
                          std::string_view directory) {
  if (arguments.empty()) return;
  std::string shown;
  for (const char* argument : arguments) {
    if (!shown.empty()) shown += ' ';
    shown += ForTerminal(argument);
  }
  const std::string file = ForTerminal(found.chosen);
  Say(Fill(found.chosen.empty() || found.error ? texts::kIgnoredArgumentsNoChoice
                                               : texts::kIgnoredArguments,
           {{"arguments", shown}, {"file", file}, {"directory", directory}}));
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

// A regular file under the temporary name, which the run removed before it made its own.
void NoteRemovedLeftover(const datafile::Conversion& conversion) {
  if (!conversion.removed_leftover) return;
  if (*conversion.removed_leftover == 1) return Say(texts::kRemovedLeftoverByte);
  console::IntegerDigits digits;
  const auto bytes =
      console::FormatInteger(static_cast<std::int64_t>(*conversion.removed_leftover), digits);
  Say(Fill(texts::kRemovedLeftover, {{"bytes", bytes}}));
}

// The bytes after the last whole record, which the new file does not have.
void NoteDroppedBytes(const datafile::Conversion& conversion, std::string_view file) {
  if (conversion.dropped_bytes == 0) return;
  if (conversion.dropped_bytes == 1) return Say(Fill(texts::kDroppedByte, {{"file", file}}));
  console::IntegerDigits digits;
  const auto bytes =
      console::FormatInteger(static_cast<std::int64_t>(conversion.dropped_bytes), digits);
  Say(Fill(texts::kDroppedBytes, {{"file", file}, {"bytes", bytes}}));
}

// The data file's other names (hard links) still hold the old file.
void NoteOtherNames(const datafile::Conversion& conversion, std::string_view file) {
  if (conversion.names <= 1) return;
  console::IntegerDigits digits;
  const auto names = console::FormatInteger(static_cast<std::int64_t>(conversion.names), digits);
  const std::string inode = std::to_string(conversion.old_file_number);
  Say(Fill(conversion.names == 2 ? texts::kOtherName : texts::kOtherNames,
           {{"file", file}, {"names", names}, {"inode", inode}}));
}

// A whole line of the error stream for a sentence without fields, made as the program is built, so
// that it needs no memory: the notes of a run cut short before the data file is found.
template <std::size_t N>
struct BuiltLine {
  static constexpr std::size_t kPrefix = sizeof texts::kProgramName - 1 + 2;
  char text[kPrefix + N] = {};  // N counts the sentence's end, where the line end goes
  consteval explicit BuiltLine(const char (&sentence)[N]) {
    std::size_t at = 0;
    for (const char c : std::string_view(texts::kProgramName)) text[at++] = c;
    text[at++] = ':';
    text[at++] = ' ';
    for (std::size_t i = 0; i + 1 < N; ++i) text[at++] = sentence[i];
    text[at] = '\n';
  }
  constexpr std::string_view view() const { return {text, sizeof text}; }
};
constexpr BuiltLine kInterruptedUntouchedLine(texts::kInterruptedUntouched);
constexpr BuiltLine kOutOfMemoryUntouchedLine(texts::kOutOfMemoryUntouched);

// The lines that the process writes if a signal or a lack of memory cuts the run short, prepared
// now, before either can come; the process keeps its own copy (platform/process.h). With no file
// yet, they need no memory at all.
void PrepareEndNotes(std::string_view file) {
  if (file.empty()) {
    platform::SetEndNotes({kInterruptedUntouchedLine.view(), kInterruptedUntouchedLine.view()},
                          {kOutOfMemoryUntouchedLine.view(), kOutOfMemoryUntouchedLine.view()});
    return;
  }
  const auto line = [file](std::string_view sentence) {
    return std::string(texts::kProgramName)
        .append(": ")
        .append(Fill(sentence, {{"file", file}}))
        .append("\n");
  };
  platform::SetEndNotes({line(texts::kInterruptedUnchanged), line(texts::kInterruptedConverted)},
                        {line(texts::kOutOfMemoryUnchanged), line(texts::kOutOfMemoryConverted)});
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

namespace {

int Run(std::span<const char* const> arguments) {
  PrepareEndNotes("");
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
