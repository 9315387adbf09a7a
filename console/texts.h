// Every text the program shows, on the console and on the error stream, in one place, so that a
// reader finds them together and a change of wording is one edit.
#pragma once

#include <string_view>

namespace texts {

// The console. The console writer adds the CR LF line ends.
//
// The banner starts with a carriage return, so that it begins at the left edge of the screen, and
// ends in five blanks with no line end of its own.
inline constexpr std::string_view kBanner =
    "\rQuodrel Version 2.0 - data file converter, by the Quodrel developers     ";
inline constexpr std::string_view kTitle = "Quodrel 1.0 to Quodrel 2.0 file converter.";
inline constexpr std::string_view kMissingFile = "Quodrel.doc file does not exist.";
inline constexpr std::string_view kAlreadyConverted =
    "Quodrel.doc is already in Quodrel 2.0 format.";
// "Converting N quodrels...", with no line end.
inline constexpr std::string_view kProgressStart = "Converting ";
inline constexpr std::string_view kProgressEnd = " quodrels...";

// The error stream: one line a message, "quodconv: " first. A failure names what could not be
// done, to which file, and why, and ends with what became of the data file, for example
//   quodconv: cannot write tempquod.$$$: No space left on device; quodrel.doc is unchanged
inline constexpr std::string_view kProgramName = "quodconv";

// Notes that change nothing of the run:
//   quodconv: takes no arguments; ignored: --help
//   quodconv: no quodrel.doc in /home/me/data
//   quodconv: quodrel.doc has 2 names; the other names keep the format 1.0 file
inline constexpr std::string_view kIgnoredArguments = "takes no arguments; ignored:";
inline constexpr std::string_view kNo = "no ";
inline constexpr std::string_view kIn = " in ";
inline constexpr std::string_view kInTheCurrentFolder = " in the current folder";
inline constexpr std::string_view kHas = " has ";
inline constexpr std::string_view kOtherNamesKeepV1 =
    " names; the other names keep the format 1.0 file";

// A standard stream that is the data file itself, which the program's text would go into:
//   quodconv: standard output is quodrel.doc itself; quodrel.doc is unchanged
inline constexpr std::string_view kStandardOutput = "standard output";
inline constexpr std::string_view kStandardError = "standard error";
inline constexpr std::string_view kIsItself = " itself";

// Names that match the data file's only without regard to case, and more than one of them:
//   quodconv: several entries match quodrel.doc: QUODREL.DOC Quodrel.doc; rename all but one to
//   quodrel.doc; nothing was converted
inline constexpr std::string_view kSeveralMatch = "several entries match ";
inline constexpr std::string_view kRenameAllButOne = "; rename all but one to ";
inline constexpr std::string_view kNothingConverted = "; nothing was converted";
inline constexpr std::string_view kCannotList = "cannot list the entries of";

// What could not be done: the action, followed by the file's name.
inline constexpr std::string_view kCannotOpen = "cannot open";
inline constexpr std::string_view kCannotLock = "cannot lock";
inline constexpr std::string_view kCannotRead = "cannot read";
inline constexpr std::string_view kCannotRemoveLeftover = "cannot remove the leftover";
inline constexpr std::string_view kCannotCreate = "cannot create";
inline constexpr std::string_view kCannotWrite = "cannot write";
inline constexpr std::string_view kCannotKeepOwner = "cannot keep the owner of";
inline constexpr std::string_view kCannotKeepGroup = "cannot keep the group of";
inline constexpr std::string_view kCannotKeepPermissions = "cannot keep the permissions of";
inline constexpr std::string_view kCannotKeepAttributes = "cannot keep the extended attributes of";
inline constexpr std::string_view kCannotKeepFlags = "cannot keep the inode flags of";
inline constexpr std::string_view kCannotKeepSetUserId = "cannot keep the set-user-ID bit of";
inline constexpr std::string_view kCannotKeepSetGroupId = "cannot keep the set-group-ID bit of";
inline constexpr std::string_view kCannotReplace = "cannot replace";
inline constexpr std::string_view kCannotFlushFolder = "cannot flush the folder of";

// An owner or a group that only someone else may give the new file:
//   cannot keep the owner of quodrel.doc (root) when run by nobody; run quodconv as its owner or
//   as root
inline constexpr std::string_view kWhenRunBy = " when run by ";
inline constexpr std::string_view kRunAsOwner = "run quodconv as its owner or as root";
inline constexpr std::string_view kRunAsGroupMember =
    "run quodconv as a member of its group or as root";

// A data file name that is not a regular file: "quodrel.doc is a FIFO, not a data file".
inline constexpr std::string_view kIs = " is ";
inline constexpr std::string_view kLinkAdvice = "; convert the file it points to in its own folder";
inline constexpr std::string_view kNotADataFile = ", not a data file";

// What became of the data file, after its name.
inline constexpr std::string_view kUnchanged = " is unchanged";
inline constexpr std::string_view kNotDurable = " was converted but may not be on disk yet";
// ... and of the new file, when it could not be removed after the failure:
//   ...; quodrel.doc is unchanged; a copy stays as 'tempquod.$$$' (Operation not permitted): remove
//   it
inline constexpr std::string_view kCopyStays = "; a copy stays as '";
inline constexpr std::string_view kRemoveIt = "): remove it";
inline constexpr std::string_view kChangedByOther =
    " changed while it was being converted; it was left as the other program made it";

// The reasons that the program finds itself, where the host's own reason would say nothing.
inline constexpr std::string_view kEndedEarly = "the file ended before its last record";
inline constexpr std::string_view kBusy = "another quodconv is converting in this directory";
inline constexpr std::string_view kLockedByOther = "it is locked by another program";
inline constexpr std::string_view kOpenForWriting = "another program has it open for writing";
inline constexpr std::string_view kLeasedByOther = "another program holds a lease on it";
inline constexpr std::string_view kOpenByOther = "another program has it open";
inline constexpr std::string_view kReplaced = "it was replaced while being opened";
inline constexpr std::string_view kIsTheDataFile = "it is the data file under another name";
inline constexpr std::string_view kChanged = "another program changed it";
inline constexpr std::string_view kTempReplaced = "tempquod.$$$ was replaced by another program";
inline constexpr std::string_view kSymbolicLink = "a symbolic link";
inline constexpr std::string_view kFifo = "a FIFO";
inline constexpr std::string_view kSocket = "a socket";
inline constexpr std::string_view kDevice = "a device";

}  // namespace texts
