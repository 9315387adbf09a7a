// Every text the program shows, on the console and on the error stream, each a whole sentence in
// one place (as character arrays, which keep their own ends in the program), so that a reader finds
// them together, grep finds each as the user sees it, and a change of wording is one edit. Fields
// in braces are filled in by console::Fill (console/format.h): {file} is the data file by the name
// it has in the directory, {directory} the current directory's absolute path, {reason} the system's
// description of an error or one of the program's own below; names are shown by
// console::ForTerminal.
#pragma once

namespace texts {

// The console. The console writer adds the CR LF line ends.
//
// The banner starts with a carriage return, so that it begins at the left edge of the screen, and
// ends in five blanks with no line end of its own.
inline constexpr char kBanner[] =
    "\rQuodrel Version 2.0 - data file converter, by the Quodrel developers     ";
inline constexpr char kTitle[] = "Quodrel 1.0 to Quodrel 2.0 file converter.";
inline constexpr char kMissingFile[] = "Quodrel.doc file does not exist.";
inline constexpr char kAlreadyConverted[] = "Quodrel.doc is already in Quodrel 2.0 format.";
// With no line end: the last text of a conversion.
inline constexpr char kProgress[] = "Converting {count} quodrels...";

// The last line in a console window of the program's own, which closes as the program ends.
inline constexpr char kPressAnyKey[] = "Press any key to close this window.";

// The error stream: one line a message, each after this (console::ErrorLine).
inline constexpr char kLinePrefix[] = "quodconv: ";

// Notes, which change nothing of the run.
// What comes next is said too, so that no one takes an argument for a file named.
inline constexpr char kIgnoredArguments[] =
    "takes no arguments; ignored: {arguments}; converting {file} in {directory}";
inline constexpr char kIgnoredArgumentsNoChoice[] =
    "takes no arguments; ignored: {arguments}; it converts only quodrel.doc in {directory}";
inline constexpr char kNoDataFile[] = "no quodrel.doc in {directory}";
// Beside the entry named exactly quodrel.doc, which is the data file, the others that match its
// name as DOS matches names.
inline constexpr char kOtherCaseLeft[] =
    "{names} in {directory} also matches quodrel.doc, in another letter case, and is left as it "
    "is: the data file is the entry named exactly quodrel.doc";
inline constexpr char kOtherCasesLeft[] =
    "{names} in {directory} also match quodrel.doc, in other letter cases, and are left as they "
    "are: the data file is the entry named exactly quodrel.doc";
// The data file's name holds the new file now: the old one is found by its inode number, on the
// filesystem mounted at {mount_point}, wherever in it the other names are.
inline constexpr char kOtherName[] =
    "{file} had 2 names; the other name keeps the format 1.0 file; find {mount_point} -xdev -inum "
    "{inode} lists it";
inline constexpr char kOtherNames[] =
    "{file} had {names} names; the other names keep the format 1.0 file; find {mount_point} -xdev "
    "-inum {inode} lists them";
// Where it cannot be found where the filesystem is mounted: no search that might miss them.
inline constexpr char kOtherNameUnsearched[] =
    "{file} had 2 names; the other name keeps the format 1.0 file (inode {inode}); where its "
    "filesystem is mounted cannot be found here, so no command to find it is given";
inline constexpr char kOtherNamesUnsearched[] =
    "{file} had {names} names; the other names keep the format 1.0 file (inode {inode}); where its "
    "filesystem is mounted cannot be found here, so no command to find them is given";
// Where the host's shell has no such search (Windows).
inline constexpr char kOtherNameKept[] =
    "{file} had 2 names; the other name keeps the format 1.0 file";
inline constexpr char kOtherNamesKept[] =
    "{file} had {names} names; the other names keep the format 1.0 file";

// Notes on what the run removed or left out, which change nothing of it either.
// They are in a file of their own, {stray_file}, beside the data file.
inline constexpr char kDroppedBytes[] =
    "the last {bytes} bytes of {file} make no whole record and were moved to {stray_file}";
inline constexpr char kDroppedByte[] =
    "the last byte of {file} makes no whole record and was moved to {stray_file}";
inline constexpr char kRemovedLeftover[] =
    "removed a leftover tempquod.$$$ ({bytes} bytes) from an earlier run";
inline constexpr char kRemovedLeftoverByte[] =
    "removed a leftover tempquod.$$$ (1 byte) from an earlier run";
// The directory's flush, which its filesystem cannot do (some FUSE and network filesystems).
inline constexpr char kDirectoryNotFlushed[] =
    "the directory {directory} cannot be flushed on its filesystem; the new name of {file} reaches "
    "the disk in the filesystem's own time";
// A file taken as format 2.0 by its length alone, whose records do not all end in a zero byte as a
// converted file's do: the length of a 1.0 file with stray bytes can fit format 2.0 too. What to do
// if it is one follows: {length} is the length of its whole 1.0 records.
inline constexpr char kTailsNotZero[] =
    "{file}'s length fits format 2.0, but {count} of its {records} records do not end in a 0 byte";
inline constexpr char kTailNotZero[] =
    "{file}'s length fits format 2.0, but one of its records does not end in a 0 byte";
inline constexpr char kIfStrayBytes[] =
    "; if it is a 1.0 file with stray bytes, keep a copy, cut it to its whole 1.0 records with "
    "truncate -s {length} {file} and run quodconv again (man quodconv shows how to check the "
    "format)";
// Where the host's shell has no such command (Windows).
inline constexpr char kIfStrayBytesNoCommand[] =
    "; if it is a 1.0 file with stray bytes, keep a copy, cut it to its first {length} bytes, its "
    "whole 1.0 records, and run quodconv again (README.txt explains the formats)";

// Once, however many of the console's writes failed.
inline constexpr char kCannotWriteConsole[] = "cannot write to standard output: {reason}";

// Stopped before the data file was opened.
inline constexpr char kCannotList[] =
    "cannot list the entries of {directory}: {reason}; nothing was converted";
inline constexpr char kSeveralMatch[] =
    "several entries match quodrel.doc in {directory}: {names}; keep one of them and rename or "
    "remove the others; nothing was converted";
inline constexpr char kOutputIsTheDataFile[] =
    "standard output is {file} itself; {file} is unchanged";
inline constexpr char kErrorStreamIsTheDataFile[] =
    "standard error is {file} itself; {file} is unchanged";
// The run would remove the entry that takes its text, to write the new file there.
inline constexpr char kOutputIsTheNewFile[] =
    "standard output is tempquod.$$$, where the new file is written; {file} is unchanged";
inline constexpr char kErrorStreamIsTheNewFile[] =
    "standard error is tempquod.$$$, where the new file is written; {file} is unchanged";

// What stands under the data file's name is no data file.
inline constexpr char kIsALinkTo[] =
    "{file} in {directory} is a symbolic link to {target}; quodconv converts only a regular file "
    "of that name; {file} is unchanged";
// A link to a data file in another directory, which is the one to convert.
inline constexpr char kIsALinkToADataFile[] =
    "{file} in {directory} is a symbolic link to {target}; quodconv converts only a regular file "
    "of that name; to convert it, run quodconv in {target_directory}; {file} is unchanged";
// Where the link's target cannot be had.
inline constexpr char kIsALink[] =
    "{file} in {directory} is a symbolic link; quodconv converts only a regular file of that name; "
    "{file} is unchanged";
inline constexpr char kIsNoDataFile[] =
    "{file} in {directory} is {kind}, not a data file; {file} is unchanged";
inline constexpr char kFifo[] = "a FIFO";
inline constexpr char kSocket[] = "a socket";
inline constexpr char kDevice[] = "a device";

// Another file is mounted over the data file's name, which no rename can then replace.
inline constexpr char kIsAMountPoint[] =
    "{file} in {directory} is a mount point (a file is mounted over it), which cannot be replaced; "
    "unmount it and run quodconv again; {file} is unchanged";

// A read-only data file: by its permission bits on Linux, by its attribute on Windows.
inline constexpr char kIsReadOnly[] =
    "{file} in {directory} is read-only (mode {mode}); make it writable with chmod u+w {file} and "
    "run quodconv again; {file} is unchanged";
// ... and one on a read-only filesystem, which no chmod mends.
inline constexpr char kOnReadOnlyFilesystem[] =
    "{file} in {directory} is on a read-only filesystem, mounted at {mount_point}; copy the "
    "directory to a writable one and run quodconv there; {file} is unchanged";
inline constexpr char kOnReadOnlyFilesystemUnknownMount[] =
    "{file} in {directory} is on a read-only filesystem; copy the directory to a writable one and "
    "run quodconv there; {file} is unchanged";
inline constexpr char kHasReadOnlyAttribute[] =
    "{file} in {directory} has the read-only attribute; make it writable with attrib -r {file} "
    "and run quodconv again; {file} is unchanged";
// ... to a user who started the program from Explorer, in a window of its own.
inline constexpr char kHasReadOnlyAttributeInWindow[] =
    "{file} in {directory} has the read-only attribute; make it writable in File Explorer "
    "(right-click {file}, Properties, clear Read-only, OK) and start quodconv again; {file} is "
    "unchanged";

// A step failed; the data file is as it was.
inline constexpr char kCannotLockDirectory[] =
    "cannot lock the directory {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotOpen[] =
    "cannot open {file} in {directory}: {reason}; {file} is unchanged";
// Another user's file, which this user may not write.
inline constexpr char kCannotOpenOthersFile[] =
    "cannot open {file} in {directory}: {reason} (it belongs to {owner} and you may not write it); "
    "{file} is unchanged";
inline constexpr char kCannotLock[] =
    "cannot lock {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotRead[] =
    "cannot read {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotRemoveLeftover[] =
    "cannot remove the leftover tempquod.$$$ in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotCreateInDirectory[] =
    "cannot create a file in {directory}: {reason}; the directory must let you create and rename "
    "files; {file} is unchanged";
inline constexpr char kCannotCreate[] =
    "cannot create tempquod.$$$ in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotWrite[] =
    "cannot write tempquod.$$$ in {directory}: {reason}; {file} is unchanged";
// What the process may not do, and the capability that would let it.
inline constexpr char kCannotKeepOwner[] =
    "cannot keep the owner of {file} in {directory} ({owner}) when run by {user}: this process may "
    "not give files away (it lacks the capability {capability}); run quodconv as the file's owner, "
    "or with that capability; {file} is unchanged";
inline constexpr char kCannotKeepGroup[] =
    "cannot keep the group of {file} in {directory} ({group}) when run by {user}: this process may "
    "not give files to a group it is not in (it lacks the capability {capability}); run quodconv "
    "as a member of that group, or with that capability; {file} is unchanged";
inline constexpr char kCannotKeepSetGroupId[] =
    "cannot keep the set-group-ID bit of {file} in {directory} when run by {user}: this process "
    "may not set it on a file of a group it is not in (it lacks the capability {capability}); run "
    "quodconv as a member of the file's group, or with that capability; {file} is unchanged";
inline constexpr char kCannotKeepPermissionsOfOther[] =
    "cannot keep the permissions of {file} in {directory} when run by {user}: this process may not "
    "change the permissions of a file it does not own (it lacks the capability {capability}); run "
    "quodconv as the file's owner, or with that capability; {file} is unchanged";
// The process had the capability, and the filesystem refused all the same.
inline constexpr char kFilesystemRefusesOwner[] =
    "cannot keep the owner of {file} in {directory} ({owner}): the filesystem refused it, even to "
    "root ({reason}); {file} is unchanged";
inline constexpr char kFilesystemRefusesGroup[] =
    "cannot keep the group of {file} in {directory} ({group}): the filesystem refused it, even to "
    "root ({reason}); {file} is unchanged";
// The process may give the group as a member of it, and the filesystem refused all the same.
inline constexpr char kFilesystemRefusesGroupToMember[] =
    "cannot keep the group of {file} in {directory} ({group}): the filesystem refused it to a "
    "member of that group ({reason}); {file} is unchanged";
// A Windows owner: only a program that may restore files gives a file to another owner; a
// filesystem may give new files an owner of its own all the same.
inline constexpr char kCannotGiveAwayWithoutPrivilege[] =
    "cannot keep the owner of {file} in {directory} ({owner}) when run by {user}: only a program "
    "with the privilege to restore files (SeRestorePrivilege, which administrators have when run "
    "as administrator) may give a file to another owner; run quodconv as {owner}, or as "
    "administrator; {file} is unchanged";
inline constexpr char kFilesystemGivesAnotherOwner[] =
    "cannot keep the owner of {file} in {directory} ({owner}) when run by {user}: the filesystem "
    "gives the new file another owner; run quodconv as {owner}, or where the files are stored; "
    "{file} is unchanged";
// The filesystem answered the change with success and did not make it (some FUSE and network
// filesystems ignore an owner, a group or a mode that they cannot store).
inline constexpr char kFilesystemIgnoresOwner[] =
    "cannot keep the owner of {file} in {directory} ({owner}): the filesystem ignored the change, "
    "and the new file would belong to {found}; {file} is unchanged";
inline constexpr char kFilesystemIgnoresGroup[] =
    "cannot keep the group of {file} in {directory} ({group}): the filesystem ignored the change, "
    "and the new file would belong to group {found}; {file} is unchanged";
inline constexpr char kFilesystemIgnoresMode[] =
    "cannot keep the permissions of {file} in {directory} (mode {mode}): the filesystem ignored "
    "the change, and the new file would have mode {found}; {file} is unchanged";
inline constexpr char kFilesystemIgnoresAccessList[] =
    "cannot keep the access list of {file} in {directory}: the filesystem ignored it; {file} is "
    "unchanged";
inline constexpr char kFilesystemIgnoresAttribute[] =
    "cannot keep the extended attribute {attribute} of {file} in {directory}: the filesystem "
    "ignored it; {file} is unchanged";
inline constexpr char kCannotKeepOwnerBecause[] =
    "cannot keep the owner of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotKeepGroupBecause[] =
    "cannot keep the group of {file} in {directory}: {reason}; {file} is unchanged";
// The filesystem took the mode and dropped a set-ID bit that this process may set.
inline constexpr char kFilesystemDropsSetUserId[] =
    "cannot keep the set-user-ID bit of {file} in {directory}: the filesystem dropped it "
    "({reason}); {file} is unchanged";
inline constexpr char kFilesystemDropsSetGroupId[] =
    "cannot keep the set-group-ID bit of {file} in {directory}: the filesystem dropped it "
    "({reason}); {file} is unchanged";
inline constexpr char kCannotKeepPermissions[] =
    "cannot keep the permissions of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotKeepExtendedAttributes[] =
    "cannot keep the extended attributes of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotKeepFileAttributes[] =
    "cannot keep the attributes of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotKeepFlags[] =
    "cannot keep the inode flags of {file} in {directory}: {reason}; {file} is unchanged";
inline constexpr char kCannotKeepProjectBecause[] =
    "cannot keep the project ID and extent layout of {file} in {directory}: {reason}; {file} is "
    "unchanged";
// The directory gives its files a project ID of its own, and the filesystem renames no file of
// another project into it.
inline constexpr char kCannotKeepProject[] =
    "cannot keep the project ID of {file} in {directory} ({project}): the directory gives its "
    "files project ID {directory_project}, and the filesystem would not let the file keep its own; "
    "{file} is unchanged";
// The bytes after the last whole record could not be kept in a file of their own.
inline constexpr char kCannotKeepStrayBytes[] =
    "cannot keep the bytes after the last whole record of {file} in {directory} as {stray_file}: "
    "{reason}; {file} is unchanged";
inline constexpr char kCannotReplace[] =
    "cannot replace {file} in {directory}: {reason}; {file} is unchanged";

// Another program changed the data file while it was converted.
inline constexpr char kChangedByOther[] =
    "{file} in {directory} changed while it was being converted; it was left as the other program "
    "made it; it is still format 1.0; run quodconv again when the other program is done";
inline constexpr char kRemovedByOther[] =
    "{file} in {directory} was removed or renamed while it was being converted; nothing was put in "
    "its place";
inline constexpr char kRemovedWithItsDirectory[] =
    "{file} in {directory} was removed, with its directory, while it was being converted; nothing "
    "was put in its place";

// The exchange of the two names had to be undone, and could not be: the files may stand under each
// other's names.
inline constexpr char kNamesLeftExchanged[] =
    "cannot replace {file} in {directory}: {reason}, and its name and tempquod.$$$'s could not be "
    "exchanged back ({undo}): {file} may hold the new file and tempquod.$$$ what {file} held; look "
    "at both before you remove either";

// The data file is converted, but the disk may not hold its new name yet.
inline constexpr char kCannotFlushDirectory[] =
    "cannot flush the directory {directory}: {reason}; {file} was converted but may not be on "
    "disk yet";

// Follow a full disk's or a quota's reason, in any line above: what the filesystem had free once
// the run's copy was removed, where that explains the failure; for a quota, whose room is not
// shown, what the new file needs.
inline constexpr char kNeedsAndFree[] =
    " (the new file needs {needed} bytes; {free} are free there)";
inline constexpr char kNeeds[] = " (the new file needs {needed} bytes)";
inline constexpr char kNoInodesLeft[] =
    " (its filesystem has room for no more files: it has no free inodes left)";
// The filesystem shows room enough, and so something else is full: for a new entry, the directory
// itself; for the new file's bytes, what lies beneath the filesystem.
inline constexpr char kDirectoryFull[] =
    " (its filesystem shows room enough, so the directory itself may be full: some filesystems, as "
    "FAT in its root directory, hold only so many entries in one)";
inline constexpr char kFullBeneath[] =
    " (its filesystem shows room enough for the new file, so what is full lies beneath it: a "
    "thinly provisioned disk, say, or a network share's quota)";

// Follows any failure line above when the new file could not be removed after it...
inline constexpr char kCopyStays[] = "; a copy stays as 'tempquod.$$$' ({reason}): remove it";
// ... or the file of the bytes after the last whole record, which the data file still has.
inline constexpr char kStrayCopyStays[] =
    "; a copy of its bytes after the last whole record stays as {stray_file} ({reason}): remove "
    "it";

// The end of a run that a signal or a lack of memory cut short, by what became of the data file.
inline constexpr char kInterruptedUntouched[] = "interrupted; nothing was converted";
inline constexpr char kInterruptedUnchanged[] = "interrupted; {file} is unchanged";
inline constexpr char kInterruptedConverted[] = "interrupted; {file} was converted";
inline constexpr char kOutOfMemoryUntouched[] = "out of memory; nothing was converted";
inline constexpr char kOutOfMemoryUnchanged[] = "out of memory; {file} is unchanged";
inline constexpr char kOutOfMemoryConverted[] = "out of memory; {file} was converted";

// Where the current directory's name cannot be had.
inline constexpr char kCurrentDirectory[] = "the current directory";

// The reasons that the program finds itself, where the system's own would say nothing.
inline constexpr char kBusy[] = "another quodconv is converting in this directory";
inline constexpr char kDirectoryLocked[] =
    "another quodconv, or another program, holds a lock on it";
inline constexpr char kLockedByOther[] = "it is locked by another program";
inline constexpr char kOpenForWriting[] =
    "another program has it open for writing (fuser -v {file} shows which)";
// fuser shows an ordinary user only that user's own programs.
inline constexpr char kOpenForWritingAskRoot[] =
    "another program has it open for writing (fuser -v {file}, run as root, shows which)";
inline constexpr char kLeasedByOther[] = "another program holds a lease on it";
inline constexpr char kOpenByOther[] = "another program has it open";
// A removal that the system makes only once every other program has closed the file (Windows).
inline constexpr char kDeletePending[] =
    "another program has it open, and it goes only once that program closes it";
inline constexpr char kReplaced[] = "it was replaced while being opened";
inline constexpr char kIsTheDataFile[] = "it is the data file under another name";
inline constexpr char kTempReplaced[] = "tempquod.$$$ was replaced by another program";
inline constexpr char kIgnoredByFilesystem[] = "the filesystem ignored the change";

}  // namespace texts
