#include "app/failure_line.h"

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include "app/probe.h"
#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "platform/error.h"
#include "platform/failure.h"
#include "platform/filesystem.h"

namespace app {
namespace {

using console::Decimal;
using console::Fill;
using console::ForTerminal;
using datafile::Outcome;
using platform::Condition;
using platform::IsOneOf;
using platform::Step;
namespace facts = platform::facts;

// The program's own words for a condition that a failure gives as its reason; null for those that
// have a sentence of their own, or facts that give the words.
const char* OwnReason(Condition condition) {
  switch (condition) {
    case Condition::kBusy:
      return texts::kBusy;
    case Condition::kDirectoryLocked:
      return texts::kDirectoryLocked;
    case Condition::kLockedByOther:
      return texts::kLockedByOther;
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
    case Condition::kDeletePending:
      return texts::kDeletePending;
    case Condition::kIgnoredByFilesystem:
      return texts::kIgnoredByFilesystem;
    case Condition::kCannotFlushDirectory:  // no failure: the run says so in a note
    case Condition::kEndedEarly:
    case Condition::kOpenForWriting:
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
const char* SentenceOf(Step step) {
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
    case Step::kKeepStrayBytes:
      return texts::kCannotKeepStrayBytes;
    case Step::kReplace:
      return texts::kCannotReplace;
    case Step::kFlushDirectory:
      return texts::kCannotFlushDirectory;
  }
  std::unreachable();
}

const char* KindOf(Condition kind) {
  return kind == Condition::kFifo     ? texts::kFifo
         : kind == Condition::kSocket ? texts::kSocket
                                      : texts::kDevice;
}

// What a disk or a quota without room leaves to say: how much the new file needs and how much was
// free, where that explains it; what else is full, where it does not.
std::string RoomLeft(const facts::NoRoom& room, Step step, std::error_code reason) {
  const std::string needed = Decimal(room.needed);
  if (platform::IsQuotaExceeded(reason)) return Fill(texts::kNeeds, {{"needed", needed}});
  if (room.free_inodes && *room.free_inodes == 0) return texts::kNoInodesLeft;
  if (!room.free_bytes) return Fill(texts::kNeeds, {{"needed", needed}});
  if (*room.free_bytes < room.needed) {
    return Fill(texts::kNeedsAndFree, {{"needed", needed}, {"free", Decimal(*room.free_bytes)}});
  }
  return step == Step::kCreate ? texts::kDirectoryFull : texts::kFullBeneath;
}

// What follows a failure line when the file of the stray bytes could not be removed after it.
std::string StrayCopyStays(const std::string& name, std::error_code left) {
  return Fill(texts::kStrayCopyStays,
              {{"stray_file", ForTerminal(name)}, {"reason", ReasonOf(left)}});
}

// The line for each kind of failure, from its facts.
class LineOf {
 public:
  LineOf(const platform::Failure& failure, std::string_view file, std::string_view directory)
      : failure_(failure), file_(file), directory_(directory) {}

  // A step that failed for its reason alone.
  std::string operator()(std::monostate) const {
    const std::error_code reason = failure_.reason;
    if (reason == platform::MakeError(Condition::kMountPoint)) return Say(texts::kIsAMountPoint);
    if (platform::IsEntryKind(reason)) {
      return Fill(texts::kIsNoDataFile, {{"file", file_},
                                         {"directory", directory_},
                                         {"kind", KindOf(static_cast<Condition>(reason.value()))}});
    }
    // Nothing of the data file's own: the directory does not let the new file be made.
    if (failure_.step == Step::kCreate && IsOneOf(reason, {EACCES, EPERM, EROFS})) {
      return Say(texts::kCannotCreateInDirectory);
    }
    return Say(SentenceOf(failure_.step));
  }

  std::string operator()(const facts::ReadOnlyMode& read_only) const {
    return Fill(texts::kIsReadOnly,
                {{"file", file_}, {"directory", directory_}, {"mode", read_only.mode}});
  }

  std::string operator()(const facts::ReadOnlyFilesystem& read_only) const {
    if (!read_only.mount_point) {
      return Fill(texts::kOnReadOnlyFilesystemUnknownMount,
                  {{"file", file_}, {"directory", directory_}});
    }
    return Fill(texts::kOnReadOnlyFilesystem,
                {{"file", file_},
                 {"directory", directory_},
                 {"mount_point", ForTerminal(*read_only.mount_point)}});
  }

  // In a window of its own, the program was started from Explorer, where the attribute is cleared
  // too; otherwise from a command line.
  std::string operator()(facts::ReadOnlyAttribute read_only) const {
    return Fill(
        read_only.own_window ? texts::kHasReadOnlyAttributeInWindow : texts::kHasReadOnlyAttribute,
        {{"file", file_}, {"directory", directory_}});
  }

  // Where the link leads; where that is a data file in another directory, the directory to run
  // the program in.
  std::string operator()(const facts::SymbolicLink& link) const {
    const std::string& target = link.target;
    if (target.empty()) return Fill(texts::kIsALink, {{"file", file_}, {"directory", directory_}});
    const std::string shown = ForTerminal(target);
    const std::size_t slash = target.find_last_of('/');
    if (slash == std::string::npos ||
        !MatchesTheDataFile(std::string_view(target).substr(slash + 1))) {
      return Fill(texts::kIsALinkTo,
                  {{"file", file_}, {"directory", directory_}, {"target", shown}});
    }
    const std::size_t end = target.find_last_not_of('/', slash);
    const std::string target_directory =
        ForTerminal(end == std::string::npos ? "/" : target.substr(0, end + 1));
    return Fill(texts::kIsALinkToADataFile, {{"file", file_},
                                             {"directory", directory_},
                                             {"target", shown},
                                             {"target_directory", target_directory}});
  }

  std::string operator()(const facts::OthersFile& others) const {
    return Fill(texts::kCannotOpenOthersFile, {{"file", file_},
                                               {"directory", directory_},
                                               {"reason", Reason()},
                                               {"owner", ForTerminal(others.owner)}});
  }

  // fuser shows an ordinary user only that user's own programs.
  std::string operator()(const facts::OpenForWriting& open) const {
    const std::string reason = Fill(
        open.sees_every_users_programs ? texts::kOpenForWriting : texts::kOpenForWritingAskRoot,
        {{"file", file_}});
    return Say(SentenceOf(failure_.step), reason);
  }

  // What the process may not give the new file for want of a capability: an owner, a group, a
  // set-group-ID bit, the permissions of a file it does not own.
  std::string operator()(const facts::LacksCapability& lacking) const {
    const Step step = failure_.step;
    const char* sentence = step == Step::kKeepOwner        ? texts::kCannotKeepOwner
                           : step == Step::kKeepGroup      ? texts::kCannotKeepGroup
                           : step == Step::kKeepSetGroupId ? texts::kCannotKeepSetGroupId
                                                           : texts::kCannotKeepPermissionsOfOther;
    const std::string kept = ForTerminal(lacking.kept);
    return Fill(sentence, {{"file", file_},
                           {"directory", directory_},
                           {"owner", kept},
                           {"group", kept},
                           {"user", ForTerminal(lacking.runner)},
                           {"capability", lacking.capability}});
  }

  // Refused to a process that had the capability: by the filesystem, which no other user would
  // change.
  std::string operator()(const facts::FilesystemRefused& refused) const {
    const std::string kept = ForTerminal(refused.kept);
    return Fill(failure_.step == Step::kKeepOwner ? texts::kFilesystemRefusesOwner
                : refused.to_member               ? texts::kFilesystemRefusesGroupToMember
                                                  : texts::kFilesystemRefusesGroup,
                {{"file", file_},
                 {"directory", directory_},
                 {"owner", kept},
                 {"group", kept},
                 {"reason", Reason()}});
  }

  // A Windows owner that the new file could not be given, and why.
  std::string operator()(const facts::OwnerNotKept& owner) const {
    return Fill(owner.may_give_away ? texts::kFilesystemGivesAnotherOwner
                                    : texts::kCannotGiveAwayWithoutPrivilege,
                {{"file", file_},
                 {"directory", directory_},
                 {"owner", ForTerminal(owner.owner)},
                 {"user", ForTerminal(owner.runner)}});
  }

  // Taken by the filesystem and not made: what the old file has, and what the new one would have.
  std::string operator()(const facts::Ignored& ignored) const {
    const Step step = failure_.step;
    const char* sentence = step == Step::kKeepOwner   ? texts::kFilesystemIgnoresOwner
                           : step == Step::kKeepGroup ? texts::kFilesystemIgnoresGroup
                           : step == Step::kKeepExtendedAttributes
                               ? texts::kFilesystemIgnoresAttribute
                           : ignored.kept.empty() ? texts::kFilesystemIgnoresAccessList
                                                  : texts::kFilesystemIgnoresMode;
    const std::string kept = ForTerminal(ignored.kept);
    return Fill(sentence, {{"file", file_},
                           {"directory", directory_},
                           {"owner", kept},
                           {"group", kept},
                           {"mode", kept},
                           {"attribute", kept},
                           {"found", ForTerminal(ignored.found)}});
  }

  // A project ID that the directory would not let the new file keep, with the directory's own.
  std::string operator()(const facts::ProjectRefused& project) const {
    return Fill(texts::kCannotKeepProject,
                {{"file", file_},
                 {"directory", directory_},
                 {"project", Decimal(project.project)},
                 {"directory_project", Decimal(project.directory_project)}});
  }

  std::string operator()(const facts::NoRoom& room) const {
    return Say(SentenceOf(failure_.step),
               Reason() + RoomLeft(room, failure_.step, failure_.reason));
  }

  // The file of the bytes after the last whole record, by the name it was tried under; or a look
  // at the data file that failed while it was given what the data file has.
  std::string operator()(const facts::StrayBytesFile& stray) const {
    std::string line = failure_.step == Step::kRead ? Say(texts::kCannotRead)
                                                    : Fill(texts::kCannotKeepStrayBytes,
                                                           {{"file", file_},
                                                            {"directory", directory_},
                                                            {"stray_file", ForTerminal(stray.name)},
                                                            {"reason", Reason()}});
    if (stray.left) line += StrayCopyStays(stray.name, stray.left);
    return line;
  }

  // Left as the other program made it: a file not converted yet, or no file of that name.
  std::string operator()(const facts::ChangedByOther& changed) const {
    return Say(changed.directory_gone ? texts::kRemovedWithItsDirectory
               : changed.name_gone    ? texts::kRemovedByOther
                                      : texts::kChangedByOther);
  }

  std::string operator()(const facts::NamesLeftExchanged& exchanged) const {
    return Fill(texts::kNamesLeftExchanged, {{"file", file_},
                                             {"directory", directory_},
                                             {"reason", Reason()},
                                             {"undo", ReasonOf(exchanged.undo)}});
  }

 private:
  // The reason, where the program's own words may name the file, as in a command that helps.
  std::string Reason() const { return Fill(ReasonOf(failure_.reason), {{"file", file_}}); }

  std::string Say(std::string_view sentence) const { return Say(sentence, Reason()); }
  std::string Say(std::string_view sentence, std::string_view reason) const {
    return Fill(sentence, {{"file", file_}, {"directory", directory_}, {"reason", reason}});
  }

  const platform::Failure& failure_;
  std::string_view file_;
  std::string_view directory_;
};

}  // namespace

std::string ReasonOf(std::error_code error) {
  if (error.category() == platform::Category()) {
    if (const char* own = OwnReason(static_cast<Condition>(error.value()))) return own;
  }
  return error.message();
}

std::string FailureLine(const datafile::Conversion& conversion, std::string_view file,
                        std::string_view directory) {
  const platform::Failure& failure = conversion.failure;
  std::string line;
  if (IsOneOf(failure.reason, {ENOMEM})) {
    line = Fill(conversion.outcome == Outcome::kFailedNotDurable ? texts::kOutOfMemoryConverted
                                                                 : texts::kOutOfMemoryUnchanged,
                {{"file", file}});
  } else {
    line = std::visit(LineOf(failure, file, directory), failure.facts);
  }
  if (failure.copy_left) {
    line += Fill(texts::kCopyStays, {{"reason", ReasonOf(failure.copy_left)}});
  }
  if (conversion.stray_bytes_left) {
    line += StrayCopyStays(conversion.stray_bytes_file, conversion.stray_bytes_left);
  }
  return line;
}

}  // namespace app
