// Every text the program shows, on the console and on the error stream, each a whole sentence in
// one place, so that a reader finds them together, grep finds each as the user sees it, and a
// change of wording is one edit. Fields in braces are filled in by console::Fill
// (console/format.h): {file} is the data file by the name it has in the directory, {directory}
// the current directory's absolute path, {reason} the system's description of an error or one of
// the program's own below; names are shown by console::ForTerminal.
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
// With no line end: the last text of a conversion.
inline constexpr std::string_view kProgress = "Converting {count} quodrels...";

// The error stream: one line a message, and kProgramName and ": " before each.
inline constexpr std::string_view kProgramName = "quodconv";

// Notes, which change nothing of the run.
inline constexpr std::string_view kIgnoredArguments = "takes no arguments; ignored: {arguments}";
inline constexpr std::string_view kNoDataFile = "no quodrel.doc in {directory}";
inline constexpr std::string_view kOtherNames =
    "{file} has {names} names; the other names keep the format 1.0 file";

// Stopped before the data file was opened.
inline constexpr std::string_view kCannotList =
    "cannot list the entries of {directory}: {reason}; nothing was converted";
inline constexpr std::string_view kSeveralMatch =
    "several entries match quodrel.doc in {directory}: {names}; keep one of them and rename or "
    "remove the others; nothing was converted";
inline constexpr std::string_view kOutputIsTheDataFile =
    "standard output is {file} itself; {file} is unchanged";
inline constexpr std::string_view kErrorStreamIsTheDataFile =
    "standard error is {file} itself; {file} is unchanged";

// What stands under the data file's name is no data file.
inline constexpr std::string_view kIsALink =
    "{file} in {directory} is a symbolic link; convert the file it points to in its own "
    "directory; {file} is unchanged";
inline constexpr std::string_view kIsNoDataFile =
    "{file} in {directory} is {kind}, not a data file; {file} is unchanged";
inline constexpr std::string_view kFifo = "a FIFO";
inline constexpr std::string_view kSocket = "a socket";
inline constexpr std::string_view kDevice = "a device";

// A step failed; the data file is as it was.
inline constexpr std::string_view kCannotOpen =
    "cannot open {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotLock =
    "cannot lock {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotRead =
    "cannot read {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotRemoveLeftover =
    "cannot remove the leftover tempquod.$$$ in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotCreateInDirectory =
    "cannot create a file in {directory}: {reason}; the directory must let you create and rename "
    "files; {file} is unchanged";
inline constexpr std::string_view kCannotCreate =
    "cannot create tempquod.$$$ in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotWrite =
    "cannot write tempquod.$$$ in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotKeepOwner =
    "cannot keep the owner of {file} in {directory} ({owner}) when run by {user}; run quodconv as "
    "its owner or as root; {file} is unchanged";
inline constexpr std::string_view kCannotKeepGroup =
    "cannot keep the group of {file} in {directory} ({group}) when run by {user}; run quodconv as "
    "a member of its group or as root; {file} is unchanged";
inline constexpr std::string_view kCannotKeepSetUserId =
    "cannot keep the set-user-ID bit of {file} in {directory} when run by {user}; run quodconv as "
    "its owner or as root; {file} is unchanged";
inline constexpr std::string_view kCannotKeepSetGroupId =
    "cannot keep the set-group-ID bit of {file} in {directory} when run by {user}; run quodconv "
    "as a member of its group or as root; {file} is unchanged";
inline constexpr std::string_view kCannotKeepOwnerBecause =
    "cannot keep the owner of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotKeepGroupBecause =
    "cannot keep the group of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotKeepPermissions =
    "cannot keep the permissions of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotKeepAttributes =
    "cannot keep the extended attributes of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotKeepFlags =
    "cannot keep the inode flags of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr std::string_view kCannotReplace =
    "cannot replace {file} in {directory}: {reason}; {file} is unchanged";

// Another program changed the data file while it was converted.
inline constexpr std::string_view kChangedByOther =
    "{file} in {directory} changed while it was being converted; it was left as the other program "
    "made it";

// The data file is converted, but the disk may not hold its new name yet.
inline constexpr std::string_view kCannotFlushDirectory =
    "cannot flush the directory {directory}: {reason}; {file} was converted but may not be on "
    "disk yet";

// Follows any failure line above when the new file could not be removed after it.
inline constexpr std::string_view kCopyStays =
    "; a copy stays as 'tempquod.$$$' ({reason}): remove it";

// The end of a run that a signal or a lack of memory cut short, by what became of the data file.
inline constexpr std::string_view kInterruptedUntouched = "interrupted; nothing was converted";
inline constexpr std::string_view kInterruptedUnchanged = "interrupted; {file} is unchanged";
inline constexpr std::string_view kInterruptedConverted = "interrupted; {file} was converted";
inline constexpr std::string_view kOutOfMemoryUntouched = "out of memory; nothing was converted";
inline constexpr std::string_view kOutOfMemoryUnchanged = "out of memory; {file} is unchanged";
inline constexpr std::string_view kOutOfMemoryConverted = "out of memory; {file} was converted";

// Where the current directory's name cannot be had.
inline constexpr std::string_view kCurrentDirectory = "the current directory";

// The reasons that the program finds itself, where the system's own would say nothing.
inline constexpr std::string_view kEndedEarly = "the file ended before its last record";
inline constexpr std::string_view kBusy = "another quodconv is converting in this directory";
inline constexpr std::string_view kLockedByOther = "it is locked by another program";
inline constexpr std::string_view kOpenForWriting = "another program has it open for writing";
inline constexpr std::string_view kLeasedByOther = "another program holds a lease on it";
inline constexpr std::string_view kOpenByOther = "another program has it open";
inline constexpr std::string_view kReplaced = "it was replaced while being opened";
inline constexpr std::string_view kIsTheDataFile = "it is the data file under another name";
inline constexpr std::string_view kTempReplaced = "tempquod.$$$ was replaced by another program";

}  // namespace texts
