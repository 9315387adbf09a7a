// The bytes after the data file's last whole record, which belong to no record: kept in a file of
// their own beside the converted data file, quodrel.doc.dropped, never written over another file,
// as private and as durable as the new data file, and gone again wherever the data file keeps
// them itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

constexpr std::size_t kRecords = 400;  // several of the writer's blocks
constexpr std::size_t kStray = 17;

const std::string& OldBytes() {
  static const std::string bytes = MakeV1File(kRecords, kStray, 5);
  return bytes;
}

void PrepareDataFile(const fs::path& folder) { WriteFile(folder / kDataFile, OldBytes()); }

const std::vector<std::string>& Operations() {
  static const std::vector<std::string> operations = OperationsOf(PrepareDataFile);
  return operations;
}

// The position (from 1) of the first of `operations` named `name` after position `after`; 0 if
// none.
long NextAfter(long after, const std::string& name,
               const std::vector<std::string>& operations = Operations()) {
  for (std::size_t i = static_cast<std::size_t>(after); i < operations.size(); ++i) {
    if (operations[i] == name) return static_cast<long>(i + 1);
  }
  return 0;
}

// The last operation named `name` before the rename.
long LastBeforeTheRename(const std::string& name,
                         const std::vector<std::string>& operations = Operations()) {
  const long rename = PositionOf(operations, "rename");
  long last = 0;
  for (long at = NextAfter(0, name, operations); at != 0 && at < rename;
       at = NextAfter(at, name, operations)) {
    last = at;
  }
  return last;
}

// The stray bytes' file is the last file made before the rename (the new file is the first).
long StrayFileCreate(const std::vector<std::string>& operations = Operations()) {
  return LastBeforeTheRename("create", operations);
}

// The new file's flush, after the stray bytes are kept, and before the last looks at the data file
// and the signals held back for them.
long NewFileFlush() { return LastBeforeTheRename("fsync file"); }

std::string DroppedTo(const std::string& name) { return DroppedNote(OldBytes(), name); }

struct TakenCase {
  const char* name;
  // Puts what stands under the names beforehand; `elsewhere` is a folder beside it.
  void (*take)(const fs::path& folder, const fs::path& elsewhere);
  std::string kept_in;  // the name that the bytes then go to
  bool posix_only = false;
};

class TakenName : public testing::TestWithParam<TakenCase> {};

// Whatever stands under a name, it is never written over, followed or removed: the bytes go to the
// next free name, and the note names it.
TEST_P(TakenName, IsNeverWrittenOverAndTheNextFreeNameIsTaken) {
  const auto& param = GetParam();
  if (param.posix_only) SKIP_UNLESS_POSIX_PROGRAM();  // links, which an emulator follows
  ScratchFolder folder;
  ScratchFolder elsewhere;
  param.take(folder.path(), elsewhere.path());
  std::map<std::string, std::string> before;
  for (const auto& name : Entries(folder.path())) {
    before[name] = fs::is_regular_file(fs::symlink_status(folder / name)) ? ReadFile(folder / name)
                                                                          : "(not a file)";
  }
  const auto elsewhere_before = Entries(elsewhere.path());
  PrepareDataFile(folder.path());

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, DroppedTo(param.kept_in));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(OldBytes()));
  EXPECT_TRUE(ReadFile(folder / param.kept_in) == StrayBytesOf(OldBytes()));
  auto expected = Entries(folder.path());
  expected.erase(kDataFile);
  expected.erase(param.kept_in);
  std::set<std::string> names_before;
  for (const auto& [name, bytes] : before) names_before.insert(name);
  EXPECT_EQ(expected, names_before);
  for (const auto& [name, bytes] : before) {
    const bool file = fs::is_regular_file(fs::symlink_status(folder / name));
    EXPECT_EQ(file ? ReadFile(folder / name) : "(not a file)", bytes) << name << " was changed";
  }
  EXPECT_EQ(Entries(elsewhere.path()), elsewhere_before) << "a link was followed";
}

const std::string kDropped = kStrayBytesFile;

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenName,
    testing::Values(TakenCase{"NoneTaken", [](const fs::path&, const fs::path&) {}, kDropped},
                    TakenCase{"ByAFile",
                              [](const fs::path& folder, const fs::path&) {
                                WriteFile(folder / kDropped, "the user's own\n");
                              },
                              kDropped + ".2"},
                    TakenCase{"ByAnEmptyFile",
                              [](const fs::path& folder, const fs::path&) {
                                WriteFile(folder / kDropped, "");
                              },
                              kDropped + ".2"},
                    TakenCase{"ByADirectory",
                              [](const fs::path& folder, const fs::path&) {
                                fs::create_directory(folder / kDropped);
                              },
                              kDropped + ".2"},
                    TakenCase{"ByALinkToAFileElsewhere",
                              [](const fs::path& folder, const fs::path& elsewhere) {
                                WriteFile(elsewhere / "target", "not to be written\n");
                                fs::create_symlink(elsewhere / "target", folder / kDropped);
                              },
                              kDropped + ".2", true},
                    TakenCase{"ByADanglingLink",
                              [](const fs::path& folder, const fs::path& elsewhere) {
                                fs::create_symlink(elsewhere / "nothing", folder / kDropped);
                              },
                              kDropped + ".2", true},
                    TakenCase{"TwoNamesTaken",
                              [](const fs::path& folder, const fs::path&) {
                                WriteFile(folder / kDropped, "first\n");
                                WriteFile(folder / (kDropped + ".2"), "second\n");
                              },
                              kDropped + ".3"},
                    TakenCase{"AGapInTheNames",
                              [](const fs::path& folder, const fs::path&) {
                                WriteFile(folder / kDropped, "first\n");
                                WriteFile(folder / (kDropped + ".3"), "third\n");
                              },
                              kDropped + ".2"}),
    CaseName());

// A thousand names taken: the run fails, and nothing is converted or written over.
TEST(StrayBytes, WithEveryNameTakenConvertNothing) {
  ScratchFolder folder;
  WriteFile(folder / kDropped, "0");
  for (int nth = 2; nth <= 1000; ++nth) {
    WriteFile(folder / (kDropped + "." + std::to_string(nth)), std::to_string(nth));
  }
  const auto before = Entries(folder.path());
  PrepareDataFile(folder.path());

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 1);
  if (ProgramIsForWindows()) {
    // The reason is the emulator's words.
    const std::string start = Filled(
        "quodconv: cannot keep the bytes after the last whole record of quodrel.doc in "
        "{directory} as quodrel.doc.dropped.1000: ",
        folder.path());
    EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
    EXPECT_TRUE(result.err.ends_with(kUnchanged)) << result.err;
  } else {
    EXPECT_EQ(result.err,
              Filled("quodconv: cannot keep the bytes after the last whole record of quodrel.doc "
                     "in {directory} as quodrel.doc.dropped.1000: File exists; quodrel.doc is "
                     "unchanged\n",
                     folder.path()));
  }
  EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
  auto after = Entries(folder.path());
  after.erase(kDataFile);
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadFile(folder / (kDropped + ".1000")), "1000");
}

// The file has the data file's owner, group, permissions, access list and attributes, and until
// then it is its owner's alone.
TEST(StrayBytes, KeepWhoMayReadThemAsTheDataFileHasIt) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  for (mode_t mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(Octal(mode));
    const auto prepare = [mode](const fs::path& folder) {
      const fs::path data = folder / kDataFile;
      PrepareDataFile(folder);
      EXPECT_EQ(::chown(data.c_str(), 1234, 5678), 0);
      EXPECT_EQ(::chmod(data.c_str(), mode), 0);
      EXPECT_TRUE(Shell("setfacl -m u:daemon:r " + Quoted(data))) << "no setfacl (package acl)";
      EXPECT_TRUE(Shell("setfattr -n user.origin -v office " + Quoted(data)))
          << "no setfattr (package attr)";
    };
    ScratchFolder dry;
    prepare(dry.path());
    const long create = StrayFileCreate(OperationsIn(dry.path()));
    ScratchFolder folder;
    prepare(folder.path());
    const Keeping kept = KeepingOf(folder / kDataFile);

    // Stopped once the file exists, before its first byte is written.
    StoppedAtOperation program(folder.path(), create, true);
    struct stat made;
    const bool exists = ::lstat((folder / kDropped).c_str(), &made) == 0;
    RunResult result = program.Continue();

    ASSERT_TRUE(exists) << "no file made at the stop";
    EXPECT_EQ(made.st_mode & 077, 0u)
        << "readable by others while written: " << Octal(made.st_mode);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    ASSERT_TRUE(fs::is_regular_file(folder / kDropped));
    EXPECT_EQ(KeepingOf(folder / kDropped), kept);
    EXPECT_TRUE(ReadFile(folder / kDropped) == StrayBytesOf(OldBytes()));
  }
}

// On the disk before the data file's new name can be: the file flushed, then its directory, all
// before the rename (the crash tests show what a power cut leaves).
TEST(StrayBytes, AreFlushedWithTheirDirectoryBeforeTheRename) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const long create = StrayFileCreate();
  ASSERT_GT(create, 0) << "no file made for the stray bytes";
  const long write = NextAfter(create, "write");
  const long file_flush = NextAfter(write, "fsync file");
  const long folder_flush = NextAfter(file_flush, "fsync directory");
  const long rename = PositionOf(Operations(), "rename");
  EXPECT_GT(write, 0);
  EXPECT_GT(file_flush, write) << "not flushed after it is written";
  EXPECT_GT(folder_flush, file_flush) << "its directory is not flushed after it";
  EXPECT_GT(rename, folder_flush) << "the data file is replaced before they are on the disk";
}

struct FailureCase {
  const char* name;
  long (*operation)();  // the position of the operation that fails
  const char* error;    // with this error, by its name
  std::string reason;   // as the line gives it
};

class StrayBytesFailure : public testing::TestWithParam<FailureCase> {};

// Where the file cannot be made, written or put on the disk, the data file is not replaced: it
// still has the bytes, and nothing is left of the run.
TEST_P(StrayBytesFailure, ConvertsNothing) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the faults come from a library preloaded into the program
  const long operation = GetParam().operation();
  ASSERT_GT(operation, 0);
  ScratchFolder folder;
  ScratchFolder logs;
  PrepareDataFile(folder.path());

  RunResult result = RunProgram(
      folder.path(),
      WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(operation),
                                      "QUODCONV_FAULT_ERRNO=" + std::string(GetParam().error)}));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the bytes after the last whole record of quodrel.doc in "
                   "{directory} as quodrel.doc.dropped: " +
                       GetParam().reason + kUnchanged,
                   folder.path()));
  ExpectOnlyTheDataFile(folder.path(), OldBytes());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayBytesFailure,
    testing::Values(FailureCase{"Create", [] { return StrayFileCreate(); }, "EACCES",
                                "Permission denied"},
                    FailureCase{"Write", [] { return NextAfter(StrayFileCreate(), "write"); },
                                "ENOSPC", "No space left on device"},
                    FailureCase{"Flush", [] { return NextAfter(StrayFileCreate(), "fsync file"); },
                                "EIO", "Input/output error"},
                    FailureCase{"DirectoryFlush",
                                [] { return NextAfter(StrayFileCreate(), "fsync directory"); },
                                "EIO", "Input/output error"}),
    CaseName());

// A signal that ends the run: before the data file is replaced, the file goes with the new one;
// from the rename on, it stays with the converted data file.
TEST(StrayBytes, AnInterruptRemovesThemWithTheNewFileUntilTheRename) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the fault library
  for (const bool after_rename : {false, true}) {
    SCOPED_TRACE(after_rename ? "after the rename" : "before the rename");
    ScratchFolder folder;
    PrepareDataFile(folder.path());
    // Before the rename: where signals are not held back, at the new file's flush.
    StoppedAtOperation program(folder.path(),
                               after_rename ? PositionOf(Operations(), "rename") : NewFileFlush(),
                               after_rename);
    ASSERT_TRUE(fs::exists(folder / kDropped)) << "not written before the rename";
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);

    RunResult result = program.Continue();

    EXPECT_EQ(result.exit_status, 255);
    if (after_rename) {
      EXPECT_EQ(result.err, "quodconv: interrupted; quodrel.doc was converted\n");
      EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(OldBytes()));
      EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(OldBytes()));
      EXPECT_TRUE(ReadFile(folder / kDropped) == StrayBytesOf(OldBytes()));
    } else {
      EXPECT_EQ(result.err, "quodconv: interrupted; quodrel.doc is unchanged\n");
      ExpectOnlyTheDataFile(folder.path(), OldBytes());
    }
  }
}

// Another program puts another file in the data file's place after the bytes were kept: that file
// stays, and the kept copy goes with the new file, as the data file is not replaced.
TEST(StrayBytes, GoWhenAnotherProgramChangedTheDataFile) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  PrepareDataFile(folder.path());
  StoppedAtOperation program(folder.path(), NewFileFlush());
  ASSERT_TRUE(fs::exists(folder / kDropped));
  const std::string changed = MakeV1File(7, 3, 6);
  WriteFile(folder / "fresh", changed);
  fs::rename(folder / "fresh", folder / kDataFile);

  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: quodrel.doc in {directory} changed while it was being converted; it "
                   "was left as the other program made it; it is still format 1.0; run quodconv "
                   "again when the other program is done\n",
                   folder.path()));
  ExpectOnlyTheDataFile(folder.path(), changed);
}

// A folder in which files can be made but not removed or renamed (chattr +a): neither copy can go,
// and the line says of both that they stay.
TEST(StrayBytes, ThatCannotBeRemovedAfterAFailureAreSaidToStay) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
  ScratchFolder folder;
  PrepareDataFile(folder.path());
  if (!Shell("chattr +a " + Quoted(folder.path()))) {
    GTEST_SKIP() << "this filesystem has no append-only folders";
  }

  RunResult result = RunProgram(folder.path());
  const auto entries = Entries(folder.path());
  const std::string stray = ReadFile(folder / kDropped);
  ASSERT_TRUE(Shell("chattr -a " + Quoted(folder.path())));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot replace quodrel.doc in {directory}: Operation not permitted; "
                   "quodrel.doc is unchanged; a copy stays as 'tempquod.$$$' (Operation not "
                   "permitted): remove it; a copy of its bytes after the last whole record stays "
                   "as quodrel.doc.dropped (Operation not permitted): remove it\n",
                   folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == OldBytes());
  EXPECT_EQ(entries, (std::set<std::string>{kDataFile, kTempFile, kDropped}));
  EXPECT_TRUE(stray == StrayBytesOf(OldBytes()));
}

}  // namespace
}  // namespace quodconv_test
