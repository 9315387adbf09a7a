#include "app/failure_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "app/program.h"
#include "console/format.h"
#include "console/texts.h"
#include "platform/error.h"
#include "platform/filesystem.h"

namespace app {
namespace {

using console::Fill;
using console::ForTerminal;
using datafile::Outcome;
using platform::Condition;
using platform::Step;

// The program's own words for a condition that a failure gives as its reason; null for those that
// have a sentence of their own.
const char* OwnReason(Condition condition) {
  switch (condition) {
    case Condition::kEndedEarly:
      return texts::kEndedEarly;
    case Condition::kBusy:
      return texts::kBusy;
    case Condition::kDirectoryLocked:
      return texts::kDirectoryLocked;
    case Condition::kLockedByOther:
      return texts::kLockedByOther;
    case Condition::kOpenForWriting:
      return platform::SeesEveryUsersOpenFiles() ? texts::kOpenForWriting
                                                 : texts::kOpenForWritingAskRoot;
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
    case Condition::kMountPoint:
    case Condition::kSymbolicLink:
    case Condition::kFifo:
    case Condition::kSocket:
    case Condition::kDevice:
      break;
  }
  return nullptr;
}

// The sentence for a step that failed with a reason.
std::string_view SentenceOf(Step step) {
  switch (step) {
    case Step::kLockDirectory:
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
      return texts::kFilesystemDropsSetUserId;
    case Step::kKeepSetGroupId:
      return texts::kFilesystemDropsSetGroupId;
    case Step::kKeepPermissions:
      return texts::kCannotKeepPermissions;
    case Step::kKeepExtendedAttributes:
      return texts::kCannotKeepExtendedAttributes;
    case Step::kKeepFileAttributes:
      return texts::kCannotKeepFileAttributes;
    case Step::kKeepFlags:
      return texts::kCannotKeepFlags;
    case Step::kKeepProject:
      return texts::kCannotKeepProjectBecause;
    case Step::kReplace:
      return texts::kCannotReplace;
    case Step::kFlushDirectory:
      return texts::kCannotFlushDirectory;
  }
  return texts::kCannotOpen;
}

// What the process may not give the new file for want of a capability: an owner, a group, a
// set-group-ID bit, the permissions of a file it does not own.
std::string RefusalOf(const platform::Failure& failure, std::string_view file,
                      std::string_view directory) {
  const std::string kept = ForTerminal(failure.kept);
  const std::string user = ForTerminal(failure.runner);
  const auto fill = [&](std::string_view sentence) {
    return Fill(sentence, {{"file", file},
                           {"directory", directory},
                           {"owner", kept},
                           {"group", kept},
                           {"user", user},
                           {"capability", failure.lacking}});
  };
  switch (failure.step) {
    case Step::kKeepOwner:
      return fill(texts::kCannotKeepOwner);
    case Step::kKeepGroup:
      return fill(texts::kCannotKeepGroup);
    case Step::kKeepSetGroupId:
      return fill(texts::kCannotKeepSetGroupId);
    case Step::kKeepPermissions:
    // No other step is refused for a capability that the process lacks.
    case Step::kLockDirectory:
    case Step::kOpen:
    case Step::kLock:
    case Step::kRead:
    case Step::kRemoveLeftover:
    case Step::kCreate:
    case Step::kWrite:
    case Step::kKeepSetUserId:
    case Step::kKeepExtendedAttributes:
    case Step::kKeepFileAttributes:
    case Step::kKeepFlags:
    case Step::kKeepProject:
    case Step::kReplace:
    case Step::kFlushDirectory:
      break;
  }
  return fill(texts::kCannotKeepPermissionsOfOther);
}

// A project ID that the directory would not let the new file keep, with the directory's own.
std::string ProjectRefusalOf(const platform::Failure& failure, std::string_view file,
                             std::string_view directory) {
  return Fill(texts::kCannotKeepProject, {{"file", file},
                                          {"directory", directory},
                                          {"project", failure.kept},
                                          {"directory_project", failure.directory_project}});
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

// For a disk or a quota too small for the new file: how much it needs, and how much is free now
// that the run has removed what it wrote; "" for any other failure.
std::string SpaceWanted(const datafile::Conversion& conversion) {
  const bool full = IsOneOf(conversion.failure.reason, {ENOSPC});
  if (conversion.new_file_bytes == 0 ||
      (!full && !platform::IsQuotaExceeded(conversion.failure.reason))) {
    return {};
  }
  const std::string needed = std::to_string(conversion.new_file_bytes);
  const std::optional<std::uint64_t> free = full ? platform::FreeBytesHere() : std::nullopt;
  if (!free) return Fill(texts::kNeeds, {{"needed", needed}});
  return Fill(texts::kNeedsAndFree, {{"needed", needed}, {"free", std::to_string(*free)}});
}

// A symbolic link under the data file's name, and where it leads; where that is a data file in
// another directory, the directory to run the program in.
std::string LinkLine(const char* name, std::string_view file, std::string_view directory) {
  const std::string target = platform::LinkTarget(name);
  if (target.empty()) return Fill(texts::kIsALink, {{"file", file}, {"directory", directory}});
  const std::string shown = ForTerminal(target);
  const std::size_t slash = target.find_last_of('/');
  if (slash == std::string::npos ||
      !MatchesTheDataFile(std::string_view(target).substr(slash + 1))) {
    return Fill(texts::kIsALinkTo, {{"file", file}, {"directory", directory}, {"target", shown}});
  }
  const std::size_t end = target.find_last_not_of('/', slash);
  const std::string target_directory =
      ForTerminal(end == std::string::npos ? "/" : target.substr(0, end + 1));
  return Fill(texts::kIsALinkToADataFile, {{"file", file},
                                           {"directory", directory},
                                           {"target", shown},
                                           {"target_directory", target_directory}});
}

}  // namespace

// The reason a failure gives: one of the program's own, or the system's words for its error.
std::string ReasonOf(std::error_code error) {
  if (error.category() == platform::Category()) {
    if (const char* own = OwnReason(static_cast<Condition>(error.value()))) return own;
  }
  return error.message();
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
  const std::string reason =
      Fill(ReasonOf(failure.reason), {{"file", file}}) + SpaceWanted(conversion);
  const auto fill = [&](std::string_view sentence) {
    return Fill(sentence, {{"file", file}, {"directory", directory}, {"reason", reason}});
  };
  std::string line;
  if (IsOneOf(failure.reason, {ENOMEM})) {
    line = fill(conversion.outcome == Outcome::kFailedNotDurable ? texts::kOutOfMemoryConverted
                                                                 : texts::kOutOfMemoryUnchanged);
  } else if (conversion.outcome == Outcome::kFailedChangedByOther) {
    // Left as the other program made it: a file not converted yet, or no file of that name.
    const EntriesFound now = FileExists(name);
    const bool gone = !now.search_error &&
                      std::find(now.matching_names.begin(), now.matching_names.end(), name) ==
                          now.matching_names.end();
    line = fill(gone ? texts::kRemovedByOther : texts::kChangedByOther);
  } else if (failure.reason == platform::MakeError(Condition::kSymbolicLink)) {
    line = LinkLine(name, file, directory);
  } else if (failure.reason == platform::MakeError(Condition::kReadOnly)) {
    line = ReadOnlyLine(name, file, directory);
  } else if (failure.reason == platform::MakeError(Condition::kMountPoint)) {
    line = fill(texts::kIsAMountPoint);
  } else if (!failure.directory_project.empty()) {
    line = ProjectRefusalOf(failure, file, directory);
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
  } else if (!failure.lacking.empty()) {
    line = RefusalOf(failure, file, directory);
  } else if (const std::string owner =
                 failure.step == Step::kOpen && IsOneOf(failure.reason, {EACCES})
                     ? platform::OtherOwnerOf(name)
                     : std::string();
             !owner.empty()) {
    line = Fill(texts::kCannotOpenOthersFile, {{"file", file},
                                               {"directory", directory},
                                               {"reason", reason},
                                               {"owner", ForTerminal(owner)}});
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

}  // namespace app
