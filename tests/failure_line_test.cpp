// Each kind of failure and the line that it gives, made from the failure alone.
#include "app/failure_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "datafile/convert.h"
#include "platform/error.h"
#include "platform/failure.h"

namespace {

using datafile::Conversion;
using datafile::Outcome;
using platform::Condition;
using platform::Failure;
using platform::MakeError;
using platform::Step;
namespace facts = platform::facts;

// The generic category takes its numbers as POSIX errno values, so EIO here is the same error as
// std::errc::io_error. The expected lines below call message() on such a code instead of spelling
// out the words, because that text belongs to the C library and differs between hosts. A row with
// a literal "Input/output error" would pass on one system and fail on another.
std::error_code Errno(int number) { return {number, std::generic_category()}; }

// A failure as the step that fails makes it.
template <typename Kind = std::monostate>
Failure Made(Step step, std::error_code reason, Kind facts = {}) {
  // Kind is deduced from the third argument, so a row passes whichever facts type suits its
  // failure. With two arguments it falls back on std::monostate, meaning no facts. That default is
  // needed beside the `{}`, since a default function argument takes no part in deduction and
  // Made(step, reason) would not compile without it. The return by value matters as well: error()
  // is called on a temporary that ends with this statement, so a reference to its contents would
  // dangle.
  return platform::Fail(step, reason, std::move(facts)).error();
}

// One row of the table: what goes into FailureLine and the text that must come out. The rows fill
// it by position, without field names, so a field that is added or moved here changes the meaning
// of every row.
struct LineCase {
  // Becomes the last part of the test's name, so googletest accepts only letters, digits and
  // underscores in it and requires it to be unique within the suite. The rows are copied but the
  // pointer is not followed, so it has to point to something that outlives the tests, as a string
  // literal does.
  const char* name;
  // Settles what the line says about the data file. The kFailedUnchanged rows carry kUnchanged.
  // The kFailedNotDurable rows say that the file was converted, and add that it may not be on disk
  // yet when the reason is EIO but not when it is ENOMEM. The kFailedChangedByOther rows have
  // neither ending, since their text already tells what became of the file.
  Outcome outcome;
  // Step, reason and facts choose the wording together, so rows may differ in just one of them.
  // kKeepOwner with EPERM, for instance, names CAP_CHOWN and a way out when the facts are
  // LacksCapability, but blames the filesystem when they are FilesystemRefused.
  Failure failure;
  // Compared whole, so a changed space or semicolon fails the row, and there is no newline at its
  // end. The link rows show how exact it is: for the target '/srv/my data//QUODREL.DOC' the advice
  // names '/srv/my data', without either slash, in quotes because of the space, and the upper-case
  // name still counts as a data file. The target x.doc gets no quotes and no advice to run
  // quodconv elsewhere.
  std::string line;  // after "quodconv: ", for quodrel.doc in /data
};

// googletest finds this through the namespace of its argument, so it has to stay in the same
// namespace as LineCase. Without it a failing row would be shown as a dump of the object's bytes
// instead of its name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it only gives the test its row through GetParam(). The rows come from
// the instantiation below, without which the test body would never run.
class EachKindOfFailure : public testing::TestWithParam<LineCase> {};

// Sets only the outcome and the failure; whatever else a Conversion holds keeps its default, so no
// row covers a line that depends on more than these two. The file name and the directory are plain
// strings: the test creates neither, and /data need not exist on the host.
TEST_P(EachKindOfFailure, GivesItsLine) {
  Conversion conversion;
  conversion.outcome = GetParam().outcome;
  conversion.failure = GetParam().failure;
  EXPECT_EQ(app::FailureLine(conversion, "quodrel.doc", "/data"), GetParam().line);
}

// Begins with its own semicolon, so that it follows the reason directly. It is a std::string and
// not a literal because the rows append it with +, which cannot join two literals; adjacent
// literals in a row are merged first and this is added to the result.
const std::string kUnchanged = "; quodrel.doc is unchanged";

// The NoRoom rows are the subtlest. With ENOSPC, {5000, 1200, 10} needs more bytes than are free,
// so both figures are given. {5000, 900000, 0} has the bytes but no free inodes, so those are
// blamed. {5000, 900000, 10} lacks neither, and then the step decides: kWrite points beneath the
// filesystem, kCreate at a full directory. {5000} alone can state only the need. EDQUOT also
// states only the need, even with 1200 free, because the quota and not the free space ran out.
INSTANTIATE_TEST_SUITE_P(
    Cases, EachKindOfFailure,
    testing::Values(
        LineCase{"StepAndReason",
                 Outcome::kFailedUnchanged,
                 Made(Step::kWrite, Errno(EIO)),
                 "cannot write tempquod.$$$ in /data: " + Errno(EIO).message() + kUnchanged},
        LineCase{"ReasonOfTheProgramsOwn",
                 Outcome::kFailedUnchanged,
                 Made(Step::kLock, MakeError(Condition::kLockedByOther)),
                 "cannot lock quodrel.doc in /data: it is locked by another program" + kUnchanged},
        LineCase{"ReadOnlyByItsMode",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kReadOnly), facts::ReadOnlyMode{"4555"}),
                 "quodrel.doc in /data is read-only (mode 4555); make it writable with chmod u+w "
                 "quodrel.doc and run quodconv again" +
                     kUnchanged},
        LineCase{"ReadOnlyByItsAttribute",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kReadOnly), facts::ReadOnlyAttribute{}),
                 "quodrel.doc in /data has the read-only attribute; make it writable with attrib "
                 "-r quodrel.doc and run quodconv again" +
                     kUnchanged},
        LineCase{"LinkToADataFileElsewhere",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kSymbolicLink),
                      facts::SymbolicLink{"/srv/my data//QUODREL.DOC"}),
                 "quodrel.doc in /data is a symbolic link to '/srv/my data//QUODREL.DOC'; "
                 "quodconv converts only a regular file of that name; to convert it, run "
                 "quodconv in '/srv/my data'" +
                     kUnchanged},
        LineCase{"LinkToAnotherFile",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kSymbolicLink), facts::SymbolicLink{"x.doc"}),
                 "quodrel.doc in /data is a symbolic link to x.doc; quodconv converts only a "
                 "regular file of that name" +
                     kUnchanged},
        LineCase{"LinkWhoseTargetWasNotRead",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kSymbolicLink), facts::SymbolicLink{}),
                 "quodrel.doc in /data is a symbolic link; quodconv converts only a regular file "
                 "of that name" +
                     kUnchanged},
        LineCase{"Fifo",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kFifo)),
                 "quodrel.doc in /data is a FIFO, not a data file" + kUnchanged},
        LineCase{"MountPoint",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, MakeError(Condition::kMountPoint)),
                 "quodrel.doc in /data is a mount point (a file is mounted over it), which cannot "
                 "be replaced; unmount it and run quodconv again" +
                     kUnchanged},
        LineCase{"AnotherUsersFile",
                 Outcome::kFailedUnchanged,
                 Made(Step::kOpen, Errno(EACCES), facts::OthersFile{"ann"}),
                 "cannot open quodrel.doc in /data: " + Errno(EACCES).message() +
                     " (it belongs to ann and you may not write it)" + kUnchanged},
        LineCase{"OpenForWritingSeenByRoot",
                 Outcome::kFailedUnchanged,
                 Made(Step::kLock, MakeError(Condition::kOpenForWriting), facts::OpenForWriting{true}),
                 "cannot lock quodrel.doc in /data: another program has it open for writing "
                 "(fuser -v quodrel.doc shows which)" +
                     kUnchanged},
        LineCase{"OpenForWritingSeenByAnotherUser",
                 Outcome::kFailedUnchanged,
                 Made(Step::kLock, MakeError(Condition::kOpenForWriting), facts::OpenForWriting{false}),
                 "cannot lock quodrel.doc in /data: another program has it open for writing "
                 "(fuser -v quodrel.doc, run as root, shows which)" +
                     kUnchanged},
        LineCase{
            "OwnerThatTheProcessMayNotGive",
            Outcome::kFailedUnchanged,
            Made(Step::kKeepOwner, Errno(EPERM), facts::LacksCapability{"CAP_CHOWN", "bob", "ann"}),
            "cannot keep the owner of quodrel.doc in /data (ann) when run by bob: this "
            "process may not give files away (it lacks the capability CAP_CHOWN); run "
            "quodconv as the file's owner, or with that capability" +
                kUnchanged},
        LineCase{
            "GroupThatTheProcessMayNotGive",
            Outcome::kFailedUnchanged,
            Made(Step::kKeepGroup, Errno(EPERM), facts::LacksCapability{"CAP_CHOWN", "bob", "staff"}),
            "cannot keep the group of quodrel.doc in /data (staff) when run by bob: this "
            "process may not give files to a group it is not in (it lacks the capability "
            "CAP_CHOWN); run quodconv as a member of that group, or with that capability" +
                kUnchanged},
        LineCase{"SetGroupIdThatTheProcessMayNotSet",
                 Outcome::kFailedUnchanged,
                 Made(Step::kKeepSetGroupId, Errno(EPERM), facts::LacksCapability{"CAP_FSETID", "bob"}),
                 "cannot keep the set-group-ID bit of quodrel.doc in /data when run by bob: this "
                 "process may not set it on a file of a group it is not in (it lacks the "
                 "capability CAP_FSETID); run quodconv as a member of the file's group, or with "
                 "that capability" +
                     kUnchanged},
        LineCase{
            "PermissionsOfAnotherUsersFile",
            Outcome::kFailedUnchanged,
            Made(Step::kKeepPermissions, Errno(EPERM), facts::LacksCapability{"CAP_FOWNER", "bob"}),
            "cannot keep the permissions of quodrel.doc in /data when run by bob: this "
            "process may not change the permissions of a file it does not own (it lacks the "
            "capability CAP_FOWNER); run quodconv as the file's owner, or with that "
            "capability" +
                kUnchanged},
        LineCase{"OwnerThatTheFilesystemRefused",
                 Outcome::kFailedUnchanged,
                 Made(Step::kKeepOwner, Errno(EPERM), facts::FilesystemRefused{"ann"}),
                 "cannot keep the owner of quodrel.doc in /data (ann): the filesystem refused it, "
                 "even to root (" +
                     Errno(EPERM).message() + ")" + kUnchanged},
        LineCase{"GroupThatTheFilesystemRefused",
                 Outcome::kFailedUnchanged,
                 Made(Step::kKeepGroup, Errno(EPERM), facts::FilesystemRefused{"staff"}),
                 "cannot keep the group of quodrel.doc in /data (staff): the filesystem refused "
                 "it, even to root (" +
                     Errno(EPERM).message() + ")" + kUnchanged},
        LineCase{"ProjectOfTheDirectory",
                 Outcome::kFailedUnchanged,
                 Made(Step::kKeepProject, Errno(EXDEV), facts::ProjectRefused{7, 42}),
                 "cannot keep the project ID of quodrel.doc in /data (7): the directory gives its "
                 "files project ID 42, and the filesystem would not let the file keep its own" +
                     kUnchanged},
        LineCase{"NoRoomThatTheFreeBytesExplain",
                 Outcome::kFailedUnchanged,
                 Made(Step::kWrite, Errno(ENOSPC), facts::NoRoom{5000, 1200, 10}),
                 "cannot write tempquod.$$$ in /data: " + Errno(ENOSPC).message() +
                     " (the new file needs 5000 bytes; 1200 are free there)" + kUnchanged},
        LineCase{"NoRoomForAnotherFile",
                 Outcome::kFailedUnchanged,
                 Made(Step::kCreate, Errno(ENOSPC), facts::NoRoom{5000, 900000, 0}),
                 "cannot create tempquod.$$$ in /data: " + Errno(ENOSPC).message() +
                     " (its filesystem has room for no more files: it has no free inodes left)" +
                     kUnchanged},
        LineCase{"NoRoomBeneathTheFilesystem",
                 Outcome::kFailedUnchanged,
                 Made(Step::kWrite, Errno(ENOSPC), facts::NoRoom{5000, 900000, 10}),
                 "cannot write tempquod.$$$ in /data: " + Errno(ENOSPC).message() +
                     " (its filesystem shows room enough for the new file, so what is full lies "
                     "beneath it: a thinly provisioned disk, say, or a network share's quota)" +
                     kUnchanged},
        LineCase{"NoRoomInTheDirectory",
                 Outcome::kFailedUnchanged,
                 Made(Step::kCreate, Errno(ENOSPC), facts::NoRoom{5000, 900000, 10}),
                 "cannot create tempquod.$$$ in /data: " + Errno(ENOSPC).message() +
                     " (its filesystem shows room enough, so the directory itself may be full: "
                     "some filesystems, as FAT in its root directory, hold only so many entries "
                     "in one)" +
                     kUnchanged},
        LineCase{"NoRoomWhereTheHostCannotSay",
                 Outcome::kFailedUnchanged,
                 Made(Step::kWrite, Errno(ENOSPC), facts::NoRoom{5000}),
                 "cannot write tempquod.$$$ in /data: " + Errno(ENOSPC).message() +
                     " (the new file needs 5000 bytes)" + kUnchanged},
        LineCase{"QuotaExceeded",
                 Outcome::kFailedUnchanged,
                 Made(Step::kWrite, Errno(EDQUOT), facts::NoRoom{5000, 1200, 10}),
                 "cannot write tempquod.$$$ in /data: " + Errno(EDQUOT).message() +
                     " (the new file needs 5000 bytes)" + kUnchanged},
        LineCase{"ChangedByAnotherProgram",
                 Outcome::kFailedChangedByOther,
                 Made(Step::kReplace, MakeError(Condition::kChangedByOther), facts::ChangedByOther{}),
                 "quodrel.doc in /data changed while it was being converted; it was left as the "
                 "other program made it; it is still format 1.0; run quodconv again when the "
                 "other program is done"},
        LineCase{
            "RemovedByAnotherProgram",
            Outcome::kFailedChangedByOther,
            Made(Step::kReplace, MakeError(Condition::kChangedByOther), facts::ChangedByOther{true}),
            "quodrel.doc in /data was removed or renamed while it was being converted; "
            "nothing was put in its place"},
        LineCase{"CreateThatTheDirectoryRefuses",
                 Outcome::kFailedUnchanged,
                 Made(Step::kCreate, Errno(EACCES)),
                 "cannot create a file in /data: " + Errno(EACCES).message() +
                     "; the directory must let you create and rename files" + kUnchanged},
        LineCase{"OutOfMemory",
                 Outcome::kFailedUnchanged,
                 Made(Step::kRead, Errno(ENOMEM)),
                 "out of memory" + kUnchanged},
        LineCase{"OutOfMemoryOnceConverted",
                 Outcome::kFailedNotDurable,
                 Made(Step::kFlushDirectory, Errno(ENOMEM)),
                 "out of memory; quodrel.doc was converted"},
        LineCase{"NotDurable",
                 Outcome::kFailedNotDurable,
                 Made(Step::kFlushDirectory, Errno(EIO)),
                 "cannot flush the directory /data: " + Errno(EIO).message() +
                     "; quodrel.doc was converted but may not be on disk yet"},
        LineCase{"ACopyLeftBehind",
                 Outcome::kFailedUnchanged,
                 [] {
                   // Made has no parameter for a copy left behind, so this row builds its failure
                   // in a lambda that is called on the spot, which keeps it a single expression
                   // inside the braces.
                   Failure failure = Made(Step::kWrite, Errno(EIO));
                   // A second error, apart from the reason of the failure: EIO is why the write
                   // failed, EPERM is why the temporary file could not be removed. The line gives
                   // each in its own place, this one last, after kUnchanged. The name is quoted
                   // there, unlike earlier in the same line, and a shell would otherwise replace
                   // the $$ in it with its process number.
                   failure.copy_left = Errno(EPERM);
                   return failure;
                 }(),
                 "cannot write tempquod.$$$ in /data: " + Errno(EIO).message() + kUnchanged +
                     "; a copy stays as 'tempquod.$$$' (" + Errno(EPERM).message() +
                     "): remove it"}),
    [](const testing::TestParamInfo<LineCase>& tested) { return std::string(tested.param.name); });

}  // namespace
