// Other programs and other converters acting on the folder while the program converts: names
// swapped under it, a second converter beside it, a folder that lets nothing be removed. The
// program is stopped at a known file operation (tests/fault_shim.c) while the test acts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

constexpr std::size_t kRecords = 100;
const std::string& OldBytes() {
  static const std::string bytes = MakeV1File(kRecords, 0, 3);
  return bytes;
}

void PrepareDataFile(const fs::path& folder) { WriteFile(folder / kDataFile, OldBytes()); }

const std::vector<std::string>& Operations() {
  static const std::vector<std::string> operations = OperationsOf(PrepareDataFile);
  return operations;
}

struct RaceCase {
  const char* name;
  // Where the program is stopped: an operation's position in Operations().
  long (*operation)();
  // What the other program does meanwhile, with a folder of its own at hand.
  void (*act)(const ScratchFolder& folder, const ScratchFolder& elsewhere);
  std::string error;
  // What the folders hold afterwards, checked with EXPECTs.
  void (*check)(const ScratchFolder& folder, const ScratchFolder& elsewhere);
};

// Another program moves the new file away and puts its own file under the name.
void SwapTheTemporaryFile(const ScratchFolder& folder, const ScratchFolder&) {
  fs::rename(folder / kTempFile, folder / "moved");
  WriteFile(folder / kTempFile, "junk\n");
}

// The data file is unchanged, the other program's file is left alone under the temporary name,
// and the moved file is not the program's to remove.
void ExpectTheSwapLeftAlone(const ScratchFolder& folder, const ScratchFolder&) {
  EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
  EXPECT_EQ(ReadFile(folder / kTempFile), "junk\n");
  EXPECT_EQ(Entries(folder.path()), (std::set<std::string>{kDataFile, kTempFile, "moved"}));
}

const std::string kTempReplaced =
    "quodconv: cannot replace quodrel.doc in {directory}: tempquod.$$$ was replaced by another "
    "program; quodrel.doc is unchanged\n";

const std::string kRemovedByOther =
    "quodconv: quodrel.doc in {directory} was removed or renamed while it was being converted; "
    "nothing was put in its place\n";

class Race : public testing::TestWithParam<RaceCase> {};

TEST_P(Race, NeverCostsTheDataFileOrAnotherFile) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const long operation = GetParam().operation();
  ASSERT_GT(operation, 0) << "no such operation in a conversion";
  ScratchFolder folder;
  ScratchFolder elsewhere;
  PrepareDataFile(folder.path());

  StoppedAtOperation program(folder.path(), operation);
  GetParam().act(folder, elsewhere);
  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled(GetParam().error, folder.path()));
  GetParam().check(folder, elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Race,
    testing::Values(
        RaceCase{"TemporaryFileSwappedBeforeItsFlush",
                 [] { return PositionOf(Operations(), "fsync file"); }, SwapTheTemporaryFile,
                 kTempReplaced, ExpectTheSwapLeftAlone},
        // Stopped at the look at the temporary file's name, the last step before the rename.
        RaceCase{"TemporaryFileSwappedJustBeforeTheRename",
                 [] { return PositionOf(Operations(), "rename") - 1; }, SwapTheTemporaryFile,
                 kTempReplaced, ExpectTheSwapLeftAlone},
        // A link put where the temporary file is about to be made.
        RaceCase{"LinkPlantedAsTheTemporaryFile", [] { return PositionOf(Operations(), "create"); },
                 [](const ScratchFolder& folder, const ScratchFolder& elsewhere) {
                   WriteFile(elsewhere / "victim", "precious\n");
                   fs::create_symlink(elsewhere / "victim", folder / kTempFile);
                 },
                 "quodconv: cannot create tempquod.$$$ in {directory}: File exists; quodrel.doc is "
                 "unchanged\n",
                 [](const ScratchFolder& folder, const ScratchFolder& elsewhere) {
                   EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
                   EXPECT_EQ(ReadFile(elsewhere / "victim"), "precious\n");
                   EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / kTempFile)));
                 }},
        // The data file moved away and a link to it put in its place, after the program looked at
        // the name and before it opens it.
        RaceCase{
            "LinkPutInPlaceOfTheDataFileAfterTheLook",
            [] { return PositionOf(Operations(), "open"); },
            [](const ScratchFolder& folder, const ScratchFolder&) {
              fs::rename(folder / kDataFile, folder / "moved.doc");
              fs::create_symlink("moved.doc", folder / kDataFile);
            },
            "quodconv: quodrel.doc in {directory} is a symbolic link to moved.doc; quodconv "
            "converts only a regular file of that name; quodrel.doc is unchanged\n",
            [](const ScratchFolder& folder, const ScratchFolder&) {
              EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / kDataFile)));
              EXPECT_TRUE(ReadFile(folder / "moved.doc") == OldBytes());
              EXPECT_EQ(Entries(folder.path()), (std::set<std::string>{kDataFile, "moved.doc"}));
            }},
        // A FIFO put in place of the data file after the look: the open must neither wait for a
        // writer nor take the FIFO for the data file.
        RaceCase{
            "FifoPutInPlaceOfTheDataFileAfterTheLook",
            [] { return PositionOf(Operations(), "open"); },
            [](const ScratchFolder& folder, const ScratchFolder&) {
              fs::rename(folder / kDataFile, folder / "moved.doc");
              ASSERT_EQ(::mkfifo((folder / kDataFile).c_str(), 0644), 0);
            },
            "quodconv: quodrel.doc in {directory} is a FIFO, not a data file; quodrel.doc is "
            "unchanged\n",
            [](const ScratchFolder& folder, const ScratchFolder&) {
              EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / kDataFile)));
              EXPECT_TRUE(ReadFile(folder / "moved.doc") == OldBytes());
              EXPECT_EQ(Entries(folder.path()), (std::set<std::string>{kDataFile, "moved.doc"}));
            }},
        // Made read-only by its owner while the program waits at the data file's own lock, after
        // the look at its mode: what is held once locked is what counts.
        RaceCase{"MadeReadOnlyWhileBeingLocked",
                 [] { return PositionOf(Operations(), "flock", 2); },
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   fs::permissions(folder / kDataFile, fs::perms(0444));
                 },
                 "quodconv: quodrel.doc in {directory} is read-only (mode 444); make it writable "
                 "with chmod u+w quodrel.doc and run quodconv again; quodrel.doc is unchanged\n",
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
                   EXPECT_EQ(fs::status(folder / kDataFile).permissions(), fs::perms(0444));
                   EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
                 }},
        // Held at the rename itself, after its last look at both names: where the filesystem
        // exchanges names (as the scratch folder's does), what happened meanwhile is seen all the
        // same, and nothing is put in the place of a data file that is gone, nor over another.
        RaceCase{"DataFileRemovedAtTheRename", [] { return PositionOf(Operations(), "rename"); },
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   fs::remove(folder / kDataFile);
                 },
                 kRemovedByOther,
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   EXPECT_EQ(Entries(folder.path()), std::set<std::string>{});
                 }},
        RaceCase{"DataFileMovedAwayAtTheRename", [] { return PositionOf(Operations(), "rename"); },
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   fs::rename(folder / kDataFile, folder / "moved.doc");
                 },
                 kRemovedByOther,
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   EXPECT_TRUE(ReadFile(folder / "moved.doc") == OldBytes());
                   EXPECT_EQ(Entries(folder.path()), std::set<std::string>{"moved.doc"});
                 }},
        RaceCase{"DataFileReplacedAtTheRename", [] { return PositionOf(Operations(), "rename"); },
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   WriteFile(folder / "fresh", MakeV1File(7, 0, 6));
                   fs::rename(folder / "fresh", folder / kDataFile);
                 },
                 "quodconv: quodrel.doc in {directory} changed while it was being converted; it "
                 "was left as the other program made it; it is still format 1.0; run quodconv "
                 "again when the other program is done\n",
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   EXPECT_TRUE(ReadFile(folder / kDataFile) == MakeV1File(7, 0, 6));
                   EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
                 }},
        RaceCase{"TemporaryFileSwappedAtTheRename",
                 [] { return PositionOf(Operations(), "rename"); }, SwapTheTemporaryFile,
                 kTempReplaced, ExpectTheSwapLeftAlone},
        // Another file renamed over the data file while the program takes its locks.
        RaceCase{"DataFileReplacedWhileBeingLocked",
                 [] { return PositionOf(Operations(), "fstat"); },
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   WriteFile(folder / "fresh", MakeV1File(7, 0, 6));
                   fs::rename(folder / "fresh", folder / kDataFile);
                 },
                 "quodconv: cannot lock quodrel.doc in {directory}: it was replaced while being "
                 "opened; quodrel.doc is unchanged\n",
                 [](const ScratchFolder& folder, const ScratchFolder&) {
                   EXPECT_TRUE(ReadFile(folder / kDataFile) == MakeV1File(7, 0, 6));
                   EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
                 }}),
    CaseName());

// A leftover under the temporary name that another program removes between the program's look at
// it and its removal: no failure, and no note of a removal that the run did not make.
TEST(Leftover, RemovedByAnotherProgramFirstIsNoFailure) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const auto prepare = [](const fs::path& folder) {
    PrepareDataFile(folder);
    WriteFile(folder / kTempFile, "left by an earlier run\n");
  };
  const long unlink = PositionOf(OperationsOf(prepare), "unlink");
  ASSERT_GT(unlink, 0) << "the leftover is never removed";
  ScratchFolder folder;
  prepare(folder.path());

  StoppedAtOperation program(folder.path(), unlink);
  fs::remove(folder / kTempFile);
  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(OldBytes()));
}

// The data file's directory removed with everything in it (rm -r) while the program is held at the
// rename: the line says that the file went, with its directory, and not that it is unchanged.
TEST(RemovedDirectory, AtTheRenameIsSaidForWhatItIs) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  ScratchFolder place;
  const fs::path folder = place / "data";
  fs::create_directory(folder);
  PrepareDataFile(folder);
  const std::string expected = Filled(
      "quodconv: quodrel.doc in {directory} was removed, with its directory, while it was being "
      "converted; nothing was put in its place\n",
      folder);

  StoppedAtOperation program(folder, PositionOf(Operations(), "rename"));
  fs::remove_all(folder);
  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(Entries(place.path()), std::set<std::string>{});
}

// Two data files in one folder, in two letter cases: a converter started on the second while the
// first is being converted touches nothing, and the first finishes.
TEST(SecondConverter, InTheSameFolderTouchesNothingAndTheFirstFinishes) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string upper = MakeV1File(kRecords, 0, 3);
  WriteFile(folder / "QUODREL.DOC", upper);
  StoppedAtOperation first(folder.path(), PositionOf(Operations(), "fsync file"));

  const std::string lower = MakeV1File(50, 0, 4);
  WriteFile(folder / kDataFile, lower);
  RunResult second = RunProgram(folder.path());
  const auto entries_meanwhile = Entries(folder.path());
  RunResult result = first.Continue();

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, Filled("quodconv: QUODREL.DOC in {directory} also matches quodrel.doc, in "
                               "another letter case, and is left as it is: the data file is the "
                               "entry named exactly quodrel.doc\n"
                               "quodconv: cannot lock the directory {directory}: another quodconv, "
                               "or another program, holds a lock on it; quodrel.doc is unchanged\n",
                               folder.path()));
  EXPECT_EQ(entries_meanwhile, (std::set<std::string>{"QUODREL.DOC", kDataFile, kTempFile}));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / "QUODREL.DOC") == ConvertedFrom(upper));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == lower);
  EXPECT_EQ(Entries(folder.path()), (std::set<std::string>{"QUODREL.DOC", kDataFile}));
}

// A folder in which files can be made but not removed or renamed (chattr +a): the conversion fails,
// and the line says that the new file stays and what to do about it.
TEST(AppendOnlyFolder, SaysThatTheNewFileStays) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
  ScratchFolder folder;
  PrepareDataFile(folder.path());
  if (!Shell("chattr +a " + Quoted(folder.path()))) {
    GTEST_SKIP() << "this filesystem has no append-only folders";
  }

  RunResult result = RunProgram(folder.path());
  const auto entries = Entries(folder.path());
  const std::string new_file = ReadFile(folder / kTempFile);
  ASSERT_TRUE(Shell("chattr -a " + Quoted(folder.path())));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot replace quodrel.doc in {directory}: Operation not permitted; "
                   "quodrel.doc is unchanged; a copy stays as 'tempquod.$$$' (Operation not "
                   "permitted): remove it\n",
                   folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
  EXPECT_EQ(entries, (std::set<std::string>{kDataFile, kTempFile}));
  EXPECT_TRUE(new_file == ConvertedFrom(OldBytes()));
}

// The new file, still empty, cannot be given the data file's owner, and the folder lets it be
// neither removed nor renamed: the line says so, and that the copy stays.
TEST(AppendOnlyFolder, SaysThatTheEmptyNewFileStaysAfterAFailureAtTheOwner) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the failure comes from a library preloaded into the program
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +a and giving files away need root";
  const auto prepare = [](const fs::path& folder) {
    WriteFile(folder / kDataFile, OldBytes());
    if (::chown((folder / kDataFile).c_str(), 1234, 5678) != 0) throw std::runtime_error("chown");
  };
  const long fchown = PositionOf(OperationsOf(prepare), "fchown");
  ASSERT_GT(fchown, 0) << "the new file was never given its owner";
  ScratchFolder folder;
  prepare(folder.path());
  if (!Shell("chattr +a " + Quoted(folder.path()))) {
    GTEST_SKIP() << "this filesystem has no append-only folders";
  }
  ScratchFolder logs;

  RunResult result =
      RunProgram(folder.path(),
                 WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(fchown)}));
  const auto entries = Entries(folder.path());
  const bool copy_empty =
      fs::is_regular_file(folder / kTempFile) && ReadFile(folder / kTempFile).empty();
  ASSERT_TRUE(Shell("chattr -a " + Quoted(folder.path())));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the owner of quodrel.doc in {directory}: Input/output "
                   "error; quodrel.doc is unchanged; a copy stays as 'tempquod.$$$' (Operation not "
                   "permitted): remove it\n",
                   folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
  EXPECT_EQ(entries, (std::set<std::string>{kDataFile, kTempFile}));
  EXPECT_TRUE(copy_empty) << "the copy that stays is not the empty new file";
}

// The new file holds a copy of the data, and only its owner may read it until it is complete,
// from the moment it is made: another user, whom the folder and the data file let read, may not
// open it while the program stands at each step of the copy.
TEST(TemporaryFile, IsItsOwnersAloneUntilItIsComplete) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  long last_write = 0;
  for (long at = 1; at <= static_cast<long>(Operations().size()); ++at) {
    if (Operations()[at - 1] == "write") last_write = at;
  }
  const std::vector<long> stops = {PositionOf(Operations(), "create"),
                                   PositionOf(Operations(), "write"), last_write};
  for (const long stop : stops) {
    ASSERT_GT(stop, 0);
    SCOPED_TRACE("stopped after operation " + std::to_string(stop) + ", " + Operations()[stop - 1]);
    ScratchFolder folder;
    PrepareDataFile(folder.path());
    fs::permissions(folder.path(), fs::perms(0755));
    fs::permissions(folder / kDataFile, fs::perms(0644));
    StoppedAtOperation program(folder.path(), stop, true);
    struct stat made {};
    const bool exists = ::stat((folder / kTempFile).c_str(), &made) == 0;
    const int read_by_other =
        ShellStatus("runuser -u nobody -- cat " + Quoted(folder / kTempFile) + " > /dev/null");
    RunResult result = program.Continue();

    ASSERT_TRUE(exists) << "no new file to look at";
    EXPECT_EQ(made.st_mode & 077, 0u) << "mode " << Octal(made.st_mode & 07777);
    EXPECT_NE(read_by_other, 0) << "another user read the new file";
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(OldBytes()));
  }
}

// The new file is on the disk before it takes the name, and the name is on the disk before the
// program says that it is done.
TEST(Durability, TheNewFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const long file_flush = PositionOf(Operations(), "fsync file");
  const long rename = PositionOf(Operations(), "rename");
  const long folder_flush = PositionOf(Operations(), "fsync directory");
  EXPECT_GT(file_flush, 0) << "the new file is never flushed";
  EXPECT_GT(rename, file_flush) << "the new file is renamed before it is flushed";
  EXPECT_GT(folder_flush, rename) << "the folder is not flushed after the rename";
}

// What the refusal saw is what its line says: a data file that another program mends while the
// program runs (made writable, a link replaced by the file itself) is converted where the program
// saw it mended, or said to have been changed where the program saw the change, or named as it
// was refused; never as it was found after the refusal.
// The program is stopped before each operation once the directory is locked, in turn, while the
// other program acts.
const std::string kChangedByOther =
    "quodconv: quodrel.doc in {directory} changed while it was being converted; it was left as "
    "the other program made it; it is still format 1.0; run quodconv again when the other program "
    "is done\n";

struct SeenAtTheRefusalCase {
  const char* name;
  void (*prepare)(const fs::path& folder);
  void (*mend)(const fs::path& folder);
  std::string error;
};

class SeenAtTheRefusal : public testing::TestWithParam<SeenAtTheRefusalCase> {};

TEST_P(SeenAtTheRefusal, IsWhatTheLineSays) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const auto& param = GetParam();
  std::vector<std::string> operations;
  {
    ScratchFolder folder;
    param.prepare(folder.path());
    ScratchFolder logs;
    const RunResult counted = RunProgram(folder.path(), WithFaultLibrary(logs / "log"));
    ASSERT_EQ(counted.err, Filled(param.error, folder.path()));
    operations = LogLines(logs / "log");
  }
  const long locked = PositionOf(operations, "flock");
  ASSERT_GT(locked, 0);
  int refused = 0;
  for (long stop = locked + 1; stop <= static_cast<long>(operations.size()); ++stop) {
    SCOPED_TRACE("stopped before operation " + std::to_string(stop) + ", " + operations[stop - 1]);
    ScratchFolder folder;
    param.prepare(folder.path());
    StoppedAtOperation program(folder.path(), stop);
    param.mend(folder.path());
    RunResult result = program.Continue();
    if (result.exit_status == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(OldBytes()));
    } else if (result.err != Filled(kChangedByOther, folder.path())) {
      ++refused;
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, Filled(param.error, folder.path()));
    }
  }
  EXPECT_GT(refused, 0) << "no stop came after the refusal";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeenAtTheRefusal,
    testing::Values(
        SeenAtTheRefusalCase{
            "ReadOnlyFileMadeWritable",
            [](const fs::path& folder) {
              PrepareDataFile(folder);
              fs::permissions(folder / kDataFile, fs::perms(0444));
            },
            [](const fs::path& folder) { fs::permissions(folder / kDataFile, fs::perms(0644)); },
            "quodconv: quodrel.doc in {directory} is read-only (mode 444); make it writable with "
            "chmod u+w quodrel.doc and run quodconv again; quodrel.doc is unchanged\n"},
        SeenAtTheRefusalCase{
            "LinkReplacedByTheFile",
            [](const fs::path& folder) {
              PrepareDataFile(folder);
              fs::rename(folder / kDataFile, folder / "first.doc");
              fs::create_symlink("first.doc", folder / kDataFile);
            },
            [](const fs::path& folder) {
              fs::remove(folder / kDataFile);
              fs::rename(folder / "first.doc", folder / kDataFile);
            },
            "quodconv: quodrel.doc in {directory} is a symbolic link to first.doc; quodconv "
            "converts only a regular file of that name; quodrel.doc is unchanged\n"}),
    CaseName());

// A reader of the console that has gone away, as `quodconv | true` leaves it.
TEST(ClosedPipe, AsStandardOutputStillConverts) {
  ScratchFolder folder;
  PrepareDataFile(folder.path());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);

  RunResult result = RunProgram(folder.path(), {.console = ends[1]});
  ::close(ends[1]);

  EXPECT_EQ(result.signal, 0) << "the closed pipe killed the program";
  EXPECT_EQ(result.exit_status, 0) << result.err;
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(OldBytes()));
}

}  // namespace
}  // namespace quodconv_test
