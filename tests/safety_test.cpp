// What happens to the data file when things go wrong: failing file operations, a full disk, the
// program killed or interrupted, a second converter beside the first.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

RunOptions WithFaultAt(long operation, const fs::path& log, const char* kind = "fail") {
  return WithFaultLibrary(log, {"QUODCONV_FAULT_AT=" + std::to_string(operation),
                                std::string("QUODCONV_FAULT_KIND=") + kind});
}

// A flush that fails ends the run, never taken as done: before the rename with the data file
// unchanged, after it with the data file converted but perhaps not on the disk yet.
void ExpectAFailedFlushReported(const RunResult& result, const std::vector<std::string>& operations,
                                std::size_t n) {
  const std::string& operation = operations[n - 1];
  if (operation != "fsync file" && operation != "fsync directory") return;
  EXPECT_EQ(result.exit_status, 1) << "a failed flush was taken as done";
  const bool after_rename = static_cast<long>(n) > PositionOf(operations, "rename");
  EXPECT_TRUE(result.err.ends_with(after_rename ? kNotDurable : kUnchanged)) << result.err;
}

// A file of 400 records spans several blocks, so that reads and writes happen more than once.
constexpr std::size_t kFaultRecords = 400;

class EveryOperation : public testing::TestWithParam<bool> {
 protected:
  // The data file, with an access list that names a user and an attribute, so that the calls that
  // keep them have work to do and fail too; returns what the new file must keep.
  Keeping Prepare(const ScratchFolder& folder) {
    const fs::path data = folder / kDataFile;
    WriteFile(data, old_bytes_);
    const std::string origin = "office";
    EXPECT_EQ(::setxattr(data.c_str(), "user.origin", origin.data(), origin.size(), 0), 0);
    EXPECT_TRUE(Shell("setfacl -m u:daemon:rw " + Quoted(data))) << "no setfacl (package acl)";
    if (GetParam()) WriteFile(folder / kTempFile, leftover_);
    return KeepingOf(data);
  }
  // The operations of a run with no fault, by name.
  std::vector<std::string> CountOperations() {
    ScratchFolder folder;
    Prepare(folder);
    const auto operations = OperationsIn(folder.path());
    EXPECT_TRUE(ReadFile(folder / kDataFile) == new_bytes_);
    return operations;
  }

  const std::string old_bytes_ = MakeV1File(kFaultRecords, 17);
  const std::string new_bytes_ = ConvertedFrom(old_bytes_);
  const std::string leftover_ = MakeV1File(2, 0, 99);
};

// The steps whose lines a failure of each operation may give, as each line begins after
// "quodconv: ": the step of the work that made the call. An operation with no entry, or whose
// failure the run may pass over (a look that only informs it), gives none.
const std::map<std::string, std::vector<std::string>>& StepsThatCall() {
  static const std::string kStray = "cannot keep the bytes after the last whole record";
  static const std::map<std::string, std::vector<std::string>> steps = {
      {"opendir", {"cannot list the entries"}},
      {"readdir", {"cannot list the entries"}},
      {"open directory", {"cannot lock the directory"}},
      {"flock", {"cannot lock the directory", "cannot lock quodrel.doc"}},
      {"open", {"cannot open quodrel.doc"}},
      {"faccessat", {"cannot open quodrel.doc"}},
      {"fcntl lock", {"cannot lock quodrel.doc"}},
      {"fcntl set lease", {"cannot lock quodrel.doc"}},
      {"pread", {"cannot read quodrel.doc"}},
      {"create", {"cannot create tempquod.$$$", "cannot create a file in", kStray}},
      {"fallocate", {"cannot write tempquod.$$$"}},
      {"write", {"cannot write tempquod.$$$", kStray}},
      {"fsync file", {"cannot write tempquod.$$$", kStray}},
      {"close", {"cannot write tempquod.$$$", kStray}},
      {"fchown", {"cannot keep the owner", "cannot keep the group", kStray}},
      {"fchmod",
       {"cannot keep the permissions", "cannot keep the set-user-ID",
        "cannot keep the set-group-ID", kStray}},
      {"fgetxattr",
       {"cannot keep the extended attributes", "cannot keep the permissions",
        "cannot read "
        "quodrel.doc",
        kStray}},
      {"flistxattr", {"cannot keep the extended attributes", kStray}},
      {"fsetxattr",
       {"cannot keep the extended attribute", "cannot keep the permissions",
        "cannot keep the access list", kStray}},
      {"fremovexattr", {"cannot keep the permissions", kStray}},
      // The project step asks for the inode flags where an emulator does not pass its own request
      // on.
      {"ioctl get flags", {"cannot keep the inode flags", "cannot keep the project ID", kStray}},
      {"ioctl set flags", {"cannot keep the inode flags", kStray}},
      {"ioctl get project", {"cannot keep the project ID", kStray}},
      {"ioctl set project", {"cannot keep the project ID", kStray}},
      {"fstat",
       {"cannot open quodrel.doc", "cannot read quodrel.doc", "cannot create tempquod.$$$",
        "cannot keep the owner", "cannot keep the group", "cannot keep the permissions",
        "cannot replace", kStray}},
      {"lstat",
       {"cannot open quodrel.doc", "cannot lock quodrel.doc", "cannot remove the leftover",
        "cannot replace", kStray}},
      {"unlink", {"cannot remove the leftover", "cannot replace"}},
      {"fcntl get lease", {"cannot replace"}},
      {"rename", {"cannot replace"}},
      {"fsync directory", {"cannot flush the directory", kStray}},
  };
  return steps;
}

// A failed run's last line names a step that makes the operation that failed, and the directory
// where it failed, `folder`.
void ExpectTheStepOfTheCall(const RunResult& result, const std::string& operation,
                            const fs::path& folder) {
  if (result.exit_status != 1 || !result.err.ends_with("\n")) return;
  const std::size_t start = result.err.rfind('\n', result.err.size() - 2);
  const std::string line = result.err.substr(start == std::string::npos ? 0 : start + 1);
  const std::string said = line.substr(std::string_view("quodconv: ").size());
  if (!said.starts_with("out of memory")) {
    const std::string directory = " " + ShownDirectory(folder);
    const std::size_t at = line.find(directory);
    const char after = at == std::string::npos ? '/' : line[at + directory.size()];
    EXPECT_TRUE(after == ':' || after == ' ') << "the line does not name the directory: " << line;
  }
  const auto steps = StepsThatCall().find(operation);
  ASSERT_NE(steps, StepsThatCall().end()) << "no step fails with " << operation << ": " << line;
  EXPECT_TRUE(std::any_of(steps->second.begin(), steps->second.end(),
                          [&](const std::string& step) { return said.starts_with(step); }))
      << "the line names another step than the one that calls " << operation << ": " << line;
}

TEST_P(EveryOperation, FailingInTurnLeavesTheDataWhole) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the faults come from a library preloaded into a POSIX program
  const auto operations = CountOperations();
  ASSERT_GE(operations.size(), 12u) << "the shim did not see the program's file operations";
  for (std::size_t n = 1; n <= operations.size(); ++n) {
    SCOPED_TRACE("operation " + std::to_string(n) + ": " + operations[n - 1]);
    ScratchFolder folder;
    ScratchFolder logs;
    const Keeping kept = Prepare(folder);

    RunResult result = RunProgram(folder.path(), WithFaultAt(static_cast<long>(n), logs / "log"));

    auto log = LogLines(logs / "log");
    ASSERT_GE(log.size(), n);
    EXPECT_EQ(log[n - 1], "fault " + operations[n - 1]) << "the fault was not where expected";
    ExpectWholeAndTruthful(result, folder, old_bytes_, &kept, GetParam() ? &leftover_ : nullptr);
    ExpectAFailedFlushReported(result, operations, n);
    ExpectTheStepOfTheCall(result, operations[n - 1], folder.path());
  }
}

// Every call that changes something taken by the filesystem with success and not made, in turn,
// on a data file of another owner, with the set-group-ID bit, an access list, an
// extended attribute and an inode flag, so that every setter has work to do: the run converts with
// all of them kept, or stops with the data file as it was; never converts and loses one.
TEST(EveryChange, TakenWithoutEffectInTurnIsFoundOrDoesNoHarm) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the faults come from a library preloaded into a POSIX program
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  const std::string old_bytes = MakeV1File(kFaultRecords, 17);
  const auto prepare = [&](const ScratchFolder& folder) {
    const fs::path data = folder / kDataFile;
    WriteFile(data, old_bytes);
    const std::string origin = "office";
    EXPECT_EQ(::setxattr(data.c_str(), "user.origin", origin.data(), origin.size(), 0), 0);
    EXPECT_TRUE(Shell("setfacl -m u:daemon:rw " + Quoted(data))) << "no setfacl (package acl)";
    // Another owner, and the group that a new file of root's has: what an ignored change of
    // owner leaves is seen by the owner alone.
    EXPECT_EQ(::chown(data.c_str(), 1234, 0), 0);
    EXPECT_EQ(::chmod(data.c_str(), 02660), 0);
    EXPECT_TRUE(Shell("chattr +d " + Quoted(data))) << "no chattr (package e2fsprogs)";
    return KeepingOf(data);
  };
  const std::set<std::string> changes = {"fchown",       "fchmod",          "fsetxattr",
                                         "fremovexattr", "ioctl set flags", "ioctl set project",
                                         "fsync file",   "fsync directory", "fallocate"};
  std::vector<std::string> operations;
  {
    ScratchFolder folder;
    prepare(folder);
    operations = OperationsIn(folder.path());
  }
  int swept = 0;
  for (std::size_t n = 1; n <= operations.size(); ++n) {
    if (!changes.contains(operations[n - 1])) continue;
    SCOPED_TRACE("operation " + std::to_string(n) + ": " + operations[n - 1]);
    ++swept;
    ScratchFolder folder;
    ScratchFolder logs;
    const Keeping kept = prepare(folder);

    RunResult result =
        RunProgram(folder.path(), WithFaultAt(static_cast<long>(n), logs / "log", "noop"));

    const auto log = LogLines(logs / "log");
    ASSERT_GE(log.size(), n);
    EXPECT_EQ(log[n - 1], "fault " + operations[n - 1]) << "the fault was not where expected";
    ExpectWholeAndTruthful(result, folder, old_bytes, &kept, nullptr);
    ExpectTheStepOfTheCall(result, operations[n - 1], folder.path());
  }
  // The owner, the group, the mode, the list, the attribute and the flag each had a setter to run.
  for (const char* setter : {"fchown", "fchmod", "fsetxattr", "ioctl set flags"}) {
    EXPECT_NE(std::find(operations.begin(), operations.end(), setter), operations.end())
        << "no " << setter << " in a run";
  }
  EXPECT_GE(swept, 8);
}

TEST_P(EveryOperation, ShortReadsAndWritesInTurnStillConvertExactly) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const auto operations = CountOperations();
  for (std::size_t n = 1; n <= operations.size(); ++n) {
    if (operations[n - 1] != "pread" && operations[n - 1] != "write") continue;
    SCOPED_TRACE("operation " + std::to_string(n) + ": " + operations[n - 1]);
    ScratchFolder folder;
    ScratchFolder logs;
    const Keeping kept = Prepare(folder);

    RunResult result =
        RunProgram(folder.path(), WithFaultAt(static_cast<long>(n), logs / "log", "short"));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == new_bytes_);
    EXPECT_EQ(KeepingOf(folder / kDataFile), kept);
    EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes_));
    EXPECT_TRUE(ReadFile(folder / kStrayBytesFile) == StrayBytesOf(old_bytes_));
    EXPECT_EQ(KeepingOf(folder / kStrayBytesFile), kept);
  }
}

INSTANTIATE_TEST_SUITE_P(LeftoverTemporaryFile, EveryOperation, testing::Bool(),
                         [](const auto& case_info) {
                           return case_info.param ? "Present" : "Absent";
                         });

// Every read, or every write, of the files and of standard output cut short at a few bytes, as
// pipes, network filesystems and slow devices may cut them: the conversion is exact all the same,
// and the console shows all of its text.
struct CutShortCase {
  const char* name;
  std::string setting;  // the fault library's, with the cap
};

class EveryTransferCutShort : public testing::TestWithParam<CutShortCase> {};

TEST_P(EveryTransferCutShort, StillConvertsExactlyAndShowsEverything) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the caps come from a library preloaded into a POSIX program
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords, 17);
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder logs;

  RunResult result =
      RunProgram(folder.path(), WithFaultLibrary(logs / "log", {GetParam().setting}));

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, DroppedNote(old_bytes));
  std::string problem;
  EXPECT_EQ(AfterHeader(result.out, &problem), "Converting 400 quodrels...") << problem;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(ReadFile(folder / kStrayBytesFile), StrayBytesOf(old_bytes));
  EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EveryTransferCutShort,
    testing::Values(CutShortCase{"ReadsOfOneByte", "QUODCONV_CAP_READS=1"},
                    CutShortCase{"ReadsOfSevenBytes", "QUODCONV_CAP_READS=7"},
                    CutShortCase{"ReadsOfLessThanARecord", "QUODCONV_CAP_READS=354"},
                    CutShortCase{"ReadsOfARecordAndOne", "QUODCONV_CAP_READS=356"},
                    CutShortCase{"ReadsOfAPage", "QUODCONV_CAP_READS=4096"},
                    CutShortCase{"WritesOfOneByte", "QUODCONV_CAP_WRITES=1"},
                    CutShortCase{"WritesOfSevenBytes", "QUODCONV_CAP_WRITES=7"},
                    CutShortCase{"WritesOfARecord", "QUODCONV_CAP_WRITES=356"},
                    CutShortCase{"WritesOfAPageLessOne", "QUODCONV_CAP_WRITES=4095"}),
    CaseName());

// Every write that takes nothing and says nothing, as a device full in its own way does: the run
// ends, rather than try for ever, and says what became of the data.
TEST(EveryWriteTakingNothing, ToTheNewFileEndsTheRunWithTheDataUnchanged) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords);
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder logs;

  const StartedProgram program = StartProgram(
      folder.path(), WithFaultLibrary(logs / "log", {"QUODCONV_WRITES_TAKE_NOTHING=file"}));
  const RunResult result = FinishProgramWithin(program, 60);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with(
      Filled("quodconv: cannot write tempquod.$$$ in {directory}: No space left on device (",
             folder.path())))
      << result.err;
  EXPECT_TRUE(result.err.ends_with(kUnchanged)) << result.err;
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

TEST(EveryWriteTakingNothing, ToTheConsoleStillConvertsAndSaysSoOnce) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(20);
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder logs;

  const StartedProgram program = StartProgram(
      folder.path(), WithFaultLibrary(logs / "log", {"QUODCONV_WRITES_TAKE_NOTHING=console"}));
  const RunResult result = FinishProgramWithin(program, 60);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "quodconv: cannot write to standard output: No space left on device\n");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
}

// A write that fails late, reported only by the new file's close (as on a network filesystem):
// the new file is not renamed over the data file.
TEST(LateWriteError, ReportedByTheNewFilesCloseStopsTheRun) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords);
  WriteFile(folder / kDataFile, old_bytes);
  const auto operations = OperationsOf(
      [](const fs::path& dry) { WriteFile(dry / kDataFile, MakeV1File(kFaultRecords)); });
  const long flush = PositionOf(operations, "fsync file");
  long close = 0;
  for (std::size_t i = static_cast<std::size_t>(flush); i < operations.size() && close == 0; ++i) {
    if (operations[i] == "close") close = static_cast<long>(i + 1);
  }
  ASSERT_GT(close, flush);
  ScratchFolder logs;

  RunResult result = RunProgram(folder.path(), WithFaultAt(close, logs / "log"));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot write tempquod.$$$ in {directory}: Input/output "
                               "error; quodrel.doc is unchanged\n",
                               folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

// The least address space, in steps of 1 MiB, in which the program reports a missing data file.
std::uint64_t LeastMemoryToRun() {
  ScratchFolder empty;
  for (std::uint64_t limit = 4 << 20;; limit += 1 << 20) {
    RunResult result = RunProgram(empty.path(), {.memory_limit = limit});
    if (result.exit_status == 0) return limit;
    if (limit > 512ull << 20) throw std::runtime_error("the program does not run: " + result.err);
  }
}

// A directory of many entries: only the data file's name is kept while it is listed, so the
// program needs no more memory for it than for an empty one.
TEST(Memory, ADirectoryOfManyEntriesNeedsNoMore) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsSanitized())
    GTEST_SKIP() << "the sanitizers' runtime needs address space of its own";
  if (ProgramIsEmulated()) {
    GTEST_SKIP() << "an address-space limit applies to the emulator, which reserves the whole of "
                    "the program's address space at its start";
  }
  const std::uint64_t least = LeastMemoryToRun();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  for (int i = 0; i < 30000; ++i) {
    std::ofstream(folder /
                  ("an-entry-with-a-name-longer-than-a-short-string-holds-" + std::to_string(i)));
  }

  RunResult result = RunProgram(folder.path(), {.memory_limit = least + (1 << 20)});

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
}

// Each allocation of a run fails in turn (tests/malloc_shim.c), from the program's first on, and
// the data file has an access list and an attribute, so that their copy allocates too: the run
// ends with status 1 and one line that says out of memory and what became of the data file. The
// one exception is an allocation whose failure the library that made it does without (libattr
// reading its configuration, libacl growing a list it then completes): that run must end as if
// nothing had failed.
TEST(Memory, ThatCannotBeHadAnywhereEndsTheRunWithOneLine) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsSanitized()) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
  const std::string old_bytes = MakeV1File(kFaultRecords, 5);
  const std::string new_bytes = ConvertedFrom(old_bytes);
  ScratchFolder logs;
  const auto prepare = [&](const ScratchFolder& folder) {
    const fs::path data = folder / kDataFile;
    WriteFile(data, old_bytes);
    const std::string origin = "office";
    EXPECT_EQ(::setxattr(data.c_str(), "user.origin", origin.data(), origin.size(), 0), 0);
    EXPECT_TRUE(Shell("setfacl -m u:daemon:rw " + Quoted(data))) << "no setfacl (package acl)";
    return KeepingOf(data);
  };
  const auto run = [&](const ScratchFolder& folder, long failing) {
    return RunProgram(folder.path(),
                      {.environment = {"LD_PRELOAD=" MALLOC_SHIM,
                                       "QUODCONV_MALLOC_FAIL_AT=" + std::to_string(failing),
                                       "QUODCONV_MALLOC_COUNT=" + (logs / "count").string()}});
  };
  long before = 0, total = 0;
  {
    ScratchFolder folder;
    prepare(folder);
    ASSERT_EQ(run(folder, 0).exit_status, 0);
    std::istringstream(ReadFile(logs / "count")) >> before >> total;
  }
  ASSERT_GT(total, 0) << "the fault library saw no allocation";
  int ended_by_it = 0;
  for (long failing = 1; failing <= total; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    ScratchFolder folder;
    const Keeping kept = prepare(folder);
    RunResult result = run(folder, failing);

    const std::string data = ReadFile(folder / kDataFile);
    ASSERT_TRUE(data == old_bytes || data == new_bytes) << "the data file is neither";
    EXPECT_EQ(KeepingOf(folder / kDataFile), kept);
    EXPECT_EQ(Entries(folder.path()), data == new_bytes ? EntriesAfterConverting(old_bytes)
                                                        : std::set<std::string>{kDataFile});
    EXPECT_EQ(result.signal, 0);
    if (result.exit_status == 0) {
      EXPECT_TRUE(data == new_bytes);
      EXPECT_EQ(result.err, DroppedNote(old_bytes));
      continue;
    }
    ++ended_by_it;
    EXPECT_EQ(result.exit_status, 1);
    if (data == new_bytes) {
      // The note on the dropped bytes may have come first.
      const std::string last = "quodconv: out of memory; quodrel.doc was converted\n";
      EXPECT_TRUE(result.err == last || result.err == DroppedNote(old_bytes) + last) << result.err;
    } else {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_TRUE(result.err == "quodconv: out of memory; quodrel.doc is unchanged\n" ||
                  result.err == "quodconv: out of memory; nothing was converted\n")
          << result.err;
    }
  }
  EXPECT_GT(ended_by_it, total / 3) << "few failed allocations ended a run";
  // The first allocation of all, when nothing of the notes can have been made yet.
  {
    ScratchFolder folder;
    prepare(folder);
    RunResult result = run(folder, 1);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "quodconv: out of memory; nothing was converted\n");
  }
}

TEST(FullDisk, StopsAndLeavesTheDataUnchanged) {
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(1000);
  WriteFile(folder / kDataFile, old_bytes);

  // Room for most of the new file, but not all of it; SIGXFSZ as a shell leaves it.
  RunResult result = RunProgram(folder.path(), {.file_size_limit = 1000 * 356 - 1000});

  EXPECT_EQ(result.signal, 0) << "the file-size limit killed the program";
  EXPECT_EQ(result.exit_status, 1);
  if (ProgramIsForWindows()) {
    // The reason is the emulator's own.
    EXPECT_EQ(result.err.rfind(
                  Filled("quodconv: cannot write tempquod.$$$ in {directory}: ", folder.path()), 0),
              0u)
        << result.err;
    EXPECT_TRUE(result.err.ends_with(kUnchanged)) << result.err;
  } else {
    EXPECT_EQ(result.err, Filled("quodconv: cannot write tempquod.$$$ in {directory}: File too "
                                 "large; quodrel.doc is unchanged\n",
                                 folder.path()));
  }
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

// A run refused at the lock, for `reason`, that touched nothing.
void ExpectLockRefused(const RunResult& result, const ScratchFolder& folder,
                       const std::string& reason, const std::string& old_bytes) {
  std::string problem;
  EXPECT_EQ(AfterHeader(result.out, &problem), "");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot lock quodrel.doc in {directory}: " + reason + kUnchanged,
                   folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

struct LockCase {
  const char* name;
  // Takes the lock that another program holds: on the data file, open for reading and writing, or
  // on its folder.
  bool (*hold)(int data_file, int folder);
  std::string reason;
};

class HeldLock : public testing::TestWithParam<LockCase> {};

TEST_P(HeldLock, IsRespectedAndNothingIsTouched) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the locks taken here are the POSIX program's kinds
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(10);
  WriteFile(folder / kDataFile, old_bytes);
  const int data_file = ::open((folder / kDataFile).c_str(), O_RDWR);
  const int folder_handle = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(data_file, 0);
  ASSERT_GE(folder_handle, 0);
  ASSERT_TRUE(GetParam().hold(data_file, folder_handle));

  RunResult result = RunProgram(folder.path());
  ::close(data_file);
  ::close(folder_handle);

  ExpectLockRefused(result, folder, GetParam().reason, old_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldLock,
    testing::Values(
        // A reader that takes a shared flock, as `flock -s quodrel.doc ...` does.
        LockCase{"AFlockOfAnotherProgram",
                 [](int file, int) { return ::flock(file, LOCK_SH) == 0; },
                 "it is locked by another program"},
        // A program that uses lockf holds the start of the file, or records in its middle.
        LockCase{"ARecordLockOfAnotherProgram",
                 [](int file, int) { return ::lockf(file, F_LOCK, 100) == 0; },
                 "it is locked by another program"},
        LockCase{"ARecordLockOnMiddleRecords",
                 [](int file, int) {
                   return ::lseek(file, 3 * 355, SEEK_SET) == 3 * 355 &&
                          ::lockf(file, F_LOCK, 2 * 355) == 0;
                 },
                 "it is locked by another program"}),
    CaseName());

// Another process opens `file` for writing, locks it as lockf does, appends `bytes` and ends.
void AppendLockedAsAnotherProgram(const fs::path& file, const std::string& bytes) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int handle = ::open(file.c_str(), O_WRONLY | O_APPEND);
    const bool done =
        handle >= 0 && ::lockf(handle, F_LOCK, 0) == 0 &&
        ::write(handle, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
}

// Another process maps `file` shared and writable and sets the byte at `offset` through the map.
void ChangeThroughMapping(const fs::path& file, std::size_t offset, char byte) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int handle = ::open(file.c_str(), O_RDWR);
    void* map = handle >= 0
                    ? ::mmap(nullptr, offset + 1, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) ::_exit(1);
    static_cast<char*>(map)[offset] = byte;
    ::_exit(::msync(map, offset + 1, MS_SYNC) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
}

struct OpenCase {
  const char* name;
  // Another process that has the data file open, and keeps it so until it is killed; ready once it
  // has created the file "ready" beside it.
  void (*hold)(const fs::path& file);
  std::string reason;
};

class OpenByAnotherProgram : public testing::TestWithParam<OpenCase> {};

// fuser shows root every user's programs, and anyone else only their own.
const std::string kOpenForWriting =
    ::geteuid() == 0 ? "another program has it open for writing (fuser -v quodrel.doc shows which)"
                     : "another program has it open for writing (fuser -v quodrel.doc, run as "
                       "root, shows which)";

TEST_P(OpenByAnotherProgram, IsRefusedAndItsLaterWritesKept) {
  SKIP_UNLESS_POSIX_PROGRAM();  // a POSIX program's kinds of open files
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(10);
  WriteFile(folder / kDataFile, old_bytes);
  const fs::path ready =
      folder.path().parent_path() / (folder.path().filename().string() + "-ready");
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::signal(SIGIO, SIG_IGN);  // the notice that its lease is being broken
    GetParam().hold(folder / kDataFile);
    WriteFile(ready, "");
    ::pause();
    ::_exit(0);
  }
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  RunResult result = RunProgram(folder.path());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  fs::remove(ready);

  ExpectLockRefused(result, folder, GetParam().reason, old_bytes);
  // What it writes afterwards goes into the data file, not into an old file without a name.
  const std::string record = MakeV1File(1, 0, 9);
  AppendLockedAsAnotherProgram(folder / kDataFile, record);
  EXPECT_TRUE(ReadFile(folder / kDataFile) == old_bytes + record);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenByAnotherProgram,
    testing::Values(
        // Open to append, as a program that adds records does; it locks only when it writes.
        OpenCase{"ForAppending",
                 [](const fs::path& file) {
                   if (::open(file.c_str(), O_WRONLY | O_APPEND) < 0) ::_exit(1);
                 },
                 kOpenForWriting},
        // Mapped shared and writable, the descriptor closed since.
        OpenCase{"MappedWritable",
                 [](const fs::path& file) {
                   const int handle = ::open(file.c_str(), O_RDWR);
                   if (handle < 0 || ::mmap(nullptr, 355, PROT_READ | PROT_WRITE, MAP_SHARED,
                                            handle, 0) == MAP_FAILED) {
                     ::_exit(1);
                   }
                   ::close(handle);
                 },
                 kOpenForWriting},
        // A write lease, as a file server takes one for a client that caches the file.
        OpenCase{"UnderAWriteLease",
                 [](const fs::path& file) {
                   const int handle = ::open(file.c_str(), O_RDONLY);
                   if (handle < 0 || ::fcntl(handle, F_SETLEASE, F_WRLCK) != 0) ::_exit(1);
                 },
                 "another program holds a lease on it"}),
    CaseName());

// A user's file held open by another user's program: fuser shows that program to root alone, and
// the line says so.
TEST(OpenByAnotherUsersProgram, IsRefusedWithFuserAsRoot) {
  SKIP_UNLESS_POSIX_PROGRAM();  // a POSIX program's kinds of open files
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(10);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  const int appending = ::open((folder / kDataFile).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);

  RunResult result = RunProgram(folder.path(), {.user = "nobody"});
  ::close(appending);

  ExpectLockRefused(result, folder,
                    "another program has it open for writing (fuser -v quodrel.doc, run as root, "
                    "shows which)",
                    old_bytes);
}

struct ChangeCase {
  const char* name;
  // What another program does to the data file while the converter runs; returns what the data
  // file then holds, or nothing when it removed it.
  std::optional<std::string> (*change)(const ScratchFolder& folder, const std::string& old_bytes);
};

class ChangedByAnotherProgram : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedByAnotherProgram, IsLeftAsTheOtherProgramMadeIt) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the program is held through its POSIX process
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(400);
  WriteFile(folder / kDataFile, old_bytes);

  HeldAtProgressLine program(folder.path());
  const std::optional<std::string> changed = GetParam().change(folder, old_bytes);
  RunResult result = program.Release();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled(changed ? "quodconv: quodrel.doc in {directory} changed while it was being "
                             "converted; it was left as the other program made it; it is still "
                             "format 1.0; run quodconv again when the other program is done\n"
                           : "quodconv: quodrel.doc in {directory} was removed or renamed while "
                             "it was being converted; nothing was put in its place\n",
                   folder.path()));
  if (changed) {
    EXPECT_TRUE(ReadFile(folder / kDataFile) == *changed) << "the other program's change was lost";
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  } else {
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{}) << "a removed data file came back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedByAnotherProgram,
    testing::Values(ChangeCase{"RecordsAppended",
                               [](const ScratchFolder& folder, const std::string& old_bytes) {
                                 const std::string more = MakeV1File(2, 0, 5);
                                 std::ofstream(folder / kDataFile, std::ios::binary | std::ios::app)
                                     << more;
                                 return std::optional(old_bytes + more);
                               }},
                    ChangeCase{"AnotherFileRenamedOverIt",
                               [](const ScratchFolder& folder, const std::string&) {
                                 const std::string fresh = MakeV1File(7, 0, 6);
                                 WriteFile(folder / "fresh", fresh);
                                 fs::rename(folder / "fresh", folder / kDataFile);
                                 return std::optional(fresh);
                               }},
                    ChangeCase{"Truncated",
                               [](const ScratchFolder& folder, const std::string& old_bytes) {
                                 fs::resize_file(folder / kDataFile, 100 * 355);
                                 return std::optional(old_bytes.substr(0, 100 * 355));
                               }},
                    ChangeCase{"Removed",
                               [](const ScratchFolder& folder,
                                  const std::string&) -> std::optional<std::string> {
                                 fs::remove(folder / kDataFile);
                                 return std::nullopt;
                               }},
                    // Changed in place through a writable shared mapping, which neither the size
                    // nor always the times show.
                    ChangeCase{"ChangedThroughASharedMapping",
                               [](const ScratchFolder& folder, const std::string& old_bytes) {
                                 std::string changed = old_bytes;
                                 changed[10] = static_cast<char>(changed[10] ^ 0x5a);
                                 ChangeThroughMapping(folder / kDataFile, 10, changed[10]);
                                 return std::optional(changed);
                               }}),
    CaseName());

// A writer that opens the data file while the program converts it, and then locks it to append a
// record, as programs that lock their writes do: its lock waits for the program's, and its record
// must land in the data file, not in an old file that no longer has a name.
TEST(LockingWriter, ThatOpensTheFileDuringTheRunKeepsItsRecord) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(400);
  const std::string record = MakeV1File(1, 0, 8);
  WriteFile(folder / kDataFile, old_bytes);
  const fs::path opened = folder.path().string() + "-opened";

  HeldAtProgressLine program(folder.path());
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int handle = ::open((folder / kDataFile).c_str(), O_WRONLY | O_APPEND);
    WriteFile(opened, "");
    const bool done =
        handle >= 0 && ::lockf(handle, F_LOCK, 0) == 0 &&
        ::write(handle, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::_exit(done ? 0 : 1);
  }
  // Its open waits until the program gives the file's lease up, which it must do at once.
  for (int waited = 0; !fs::exists(opened) && waited < 10000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool opened_meanwhile = fs::exists(opened);
  RunResult result = program.Release();
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  fs::remove(opened);

  EXPECT_TRUE(opened_meanwhile) << "the writer's open waited for the whole conversion";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                   "converted; it was left as the other program made it; it is still format "
                   "1.0; run quodconv again when the other program is done\n",
                   folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == old_bytes + record) << "the writer's record was lost";
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// Large enough that a conversion lasts long enough to be hit in the middle; a record count that is
// not a multiple of 355, so that the converted file is recognised as such.
constexpr std::size_t kLargeRecords = 60001;

struct LargeFile {
  std::string old_bytes = MakeV1File(kLargeRecords, 3);
  std::string new_bytes = ConvertedFrom(old_bytes);
};

const LargeFile& Large() {
  static const LargeFile file;
  return file;
}

std::chrono::microseconds TimeOneConversion() {
  ScratchFolder folder;
  WriteFile(folder / kDataFile, Large().old_bytes);
  auto start = std::chrono::steady_clock::now();
  RunResult result = RunProgram(folder.path());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return std::chrono::duration_cast<std::chrono::microseconds>(took);
}

TEST(Lock, TwoConvertersAtOnceConvertOnce) {
  ScratchFolder folder;
  WriteFile(folder / kDataFile, Large().old_bytes);

  StartedProgram first = StartProgram(folder.path());
  StartedProgram second = StartProgram(folder.path());
  RunResult results[] = {FinishProgram(first), FinishProgram(second)};

  int converted = 0;
  for (const auto& result : results) {
    std::string problem;
    std::string rest = AfterHeader(result.out, &problem);
    if (result.exit_status == 0 && rest == "Converting 60001 quodrels...") {
      EXPECT_EQ(result.err, DroppedNote(Large().old_bytes));
      ++converted;
    } else if (result.exit_status == 0) {
      EXPECT_EQ(rest, "Quodrel.doc is already in Quodrel 2.0 format.\r\n");
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(result.err.find("cannot lock the directory") != std::string::npos &&
                  result.err.ends_with(kUnchanged))
          << result.err;
    }
  }
  EXPECT_EQ(converted, 1);
  EXPECT_TRUE(ReadFile(folder / kDataFile) == Large().new_bytes);
  EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(Large().old_bytes));
}

// Waits until the program has written to the console, or has ended without a word (false; it is
// left to be collected). No time limit of its own: how long a start takes is the machine's (under
// an emulator, on a busy machine, seconds), and a start that never comes meets the test's own.
bool WaitForConsoleOutput(const StartedProgram& program) {
  const auto has_output = [&] {
    std::error_code error;
    const auto size = fs::file_size(program.out_path, error);
    return !error && size > 0;
  };
  for (;;) {
    if (has_output()) return true;
    siginfo_t ended = {};
    if (::waitid(P_PID, static_cast<id_t>(program.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == program.pid) {
      return has_output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stops the program with `signal` at random moments of a large conversion, from its first output to
// a little past the time a whole conversion takes.
template <typename Check>
void StopAtRandomMoments(int signal, int times, Check check) {
  const auto whole = TimeOneConversion();
  std::mt19937 random(20261222);
  std::uniform_int_distribution<long> moment(0, whole.count() * 5 / 4);
  for (int time = 0; time < times; ++time) {
    const auto delay = std::chrono::microseconds(moment(random));
    SCOPED_TRACE("stopped after " + std::to_string(delay.count()) + " us");
    ScratchFolder folder;
    WriteFile(folder / kDataFile, Large().old_bytes);
    ::chmod((folder / kDataFile).c_str(), 0644);

    StartedProgram program = StartProgram(folder.path());
    ASSERT_TRUE(WaitForConsoleOutput(program))
        << "it ended without a word: " << FinishProgram(program).err;
    std::this_thread::sleep_for(delay);
    ::kill(program.pid, signal);
    RunResult result = FinishProgram(program);

    check(result, folder);
  }
}

TEST(Kill, AtAnyMomentLeavesTheOldOrTheNewFileAndTheNextRunFinishes) {
  StopAtRandomMoments(SIGKILL, 25, [](const RunResult& killed, const ScratchFolder& folder) {
    ASSERT_TRUE(fs::is_regular_file(folder / kDataFile));
    const std::string data = ReadFile(folder / kDataFile);
    EXPECT_TRUE(data == Large().old_bytes || data == Large().new_bytes)
        << "the data file is neither the old nor the new one";
    struct stat status;
    const bool temp_left = ::lstat((folder / kTempFile).c_str(), &status) == 0;
    // Killed between the exchange of the two names and the old file's removal, the old file stays
    // under the temporary name, with its own mode, and the data file is the new one: the next
    // run, with nothing to convert, leaves it as it is.
    const bool old_left =
        temp_left && data == Large().new_bytes && ReadFile(folder / kTempFile) == Large().old_bytes;
    // Only the POSIX program sets POSIX modes itself.
    // Private while it is written; the data file's own mode once it is complete.
    if (!ProgramIsForWindows() && temp_left) {
      const std::string mode = Octal(status.st_mode & 07777);
      EXPECT_TRUE(mode == "0600" || (mode == "0644" && (old_left || ReadFile(folder / kTempFile) ==
                                                                        Large().new_bytes)))
          << "a half-written file was readable: " << mode;
    }
    (void)killed;
    // Killed between the making of the stray bytes' file and the rename, the run leaves that file,
    // whole or begun, beside the old data file, which still has the bytes; the next run never
    // writes over it.
    const bool stray_left = data == Large().old_bytes && fs::exists(folder / kStrayBytesFile);
    if (stray_left) {
      EXPECT_TRUE(StrayBytesOf(Large().old_bytes).starts_with(ReadFile(folder / kStrayBytesFile)));
    }

    RunResult next = RunProgram(folder.path());
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == Large().new_bytes);
    std::set<std::string> expected = EntriesAfterConverting(Large().old_bytes);
    if (old_left) expected.insert(kTempFile);
    if (stray_left) {
      const std::string second = std::string(kStrayBytesFile) + ".2";
      expected.insert(second);
      EXPECT_TRUE(next.err.ends_with(DroppedNote(Large().old_bytes, second))) << next.err;
      EXPECT_TRUE(ReadFile(folder / second) == StrayBytesOf(Large().old_bytes));
    }
    EXPECT_EQ(Entries(folder.path()), expected);
  });
}

// What a run stopped by a signal must leave: the old or the new data file, the new one if it said
// it had finished, no message, no temporary file, and the stray bytes in a file of their own beside
// the new data file alone. `ended_by_it` checks a run that did not finish.
template <typename Check>
void ExpectStoppedCleanly(const RunResult& result, const ScratchFolder& folder, Check ended_by_it) {
  ASSERT_TRUE(fs::is_regular_file(folder / kDataFile));
  const std::string data = ReadFile(folder / kDataFile);
  const bool is_new = data == Large().new_bytes;
  EXPECT_TRUE(data == Large().old_bytes || is_new);
  if (result.exit_status == 0) {
    EXPECT_TRUE(is_new) << "it finished before the signal, yet the data file is the old one";
    EXPECT_EQ(result.err, DroppedNote(Large().old_bytes));
  } else {
    ended_by_it();
    // One line that says what the interrupt left, after the note on the dropped bytes if that came
    // first.
    if (is_new) {
      const std::string last = "quodconv: interrupted; quodrel.doc was converted\n";
      EXPECT_TRUE(result.err == last || result.err == DroppedNote(Large().old_bytes) + last)
          << result.err;
    } else {
      EXPECT_TRUE(result.err == "quodconv: interrupted; quodrel.doc is unchanged\n" ||
                  result.err == "quodconv: interrupted; nothing was converted\n")
          << result.err;
    }
    // The console has its own text alone: nothing after the progress line, if it came.
    const std::string progress = "Converting 60001 quodrels...";
    const std::size_t at = result.out.find(progress);
    EXPECT_TRUE(at == std::string::npos || at + progress.size() == result.out.size()) << result.out;
  }
  EXPECT_EQ(Entries(folder.path()),
            is_new ? EntriesAfterConverting(Large().old_bytes) : std::set<std::string>{kDataFile});
  if (is_new) {
    EXPECT_TRUE(ReadFile(folder / kStrayBytesFile) == StrayBytesOf(Large().old_bytes));
  }
}

TEST(Interrupt, EndsWithStatus255AndLeavesTheDataWhole) {
  StopAtRandomMoments(SIGINT, 10, [](const RunResult& result, const ScratchFolder& folder) {
    ExpectStoppedCleanly(result, folder, [&] {
      EXPECT_EQ(result.exit_status, 255)
          << "signal " << result.signal << ", console: " << result.out;
    });
  });
}

// An interrupt that comes as the notes are written: the note that it ends with stands on a line of
// its own, and no line of the notes is cut. The program is stopped before each of its writes to
// standard error in turn, and interrupted there.
TEST(Interrupt, AsTheNotesAreWrittenLeavesEveryLineWhole) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const std::string old_bytes = MakeV1File(20, 8);
  int interrupted = 0;
  for (int write = 1;; ++write) {
    SCOPED_TRACE("interrupted before write " + std::to_string(write) + " to standard error");
    ScratchFolder folder;
    WriteFile(folder / kDataFile, old_bytes);
    WriteFile(folder / kTempFile, "left over\n");  // a second note
    std::optional<StoppedAtOperation> program;
    try {
      program.emplace(
          folder.path(), std::vector<StopPoint>{},
          std::vector<std::string>{"QUODCONV_STOP_AT_ERROR_WRITE=" + std::to_string(write)});
    } catch (const std::runtime_error&) {
      break;  // the run has no such write: every one was interrupted
    }
    ::kill(program->pid(), SIGINT);
    const RunResult result = program->Continue();
    ++interrupted;

    EXPECT_EQ(result.exit_status, 255) << result.err;
    ASSERT_TRUE(result.err.ends_with("quodconv: interrupted; quodrel.doc was converted\n"))
        << result.err;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("quodconv: ")) << line;
      EXPECT_EQ(line.find("quodconv: ", 1), std::string::npos) << line;
    }
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  }
  EXPECT_GE(interrupted, 2) << "the run wrote fewer notes than it has";
}

class Termination : public testing::TestWithParam<int> {};

TEST_P(Termination, RemovesTheTemporaryFileAndEndsByTheSameSignal) {
  SKIP_UNLESS_POSIX_PROGRAM();  // an emulator between us and the program takes the signal itself
  const int signal = GetParam();
  if (ProgramIsEmulated() && signal == SIGQUIT) {
    GTEST_SKIP() << "an emulator writes a line of its own to the error stream as SIGQUIT ends it";
  }
  StopAtRandomMoments(signal, 8, [signal](const RunResult& result, const ScratchFolder& folder) {
    ExpectStoppedCleanly(result, folder, [&] {
      EXPECT_EQ(result.signal, signal) << "exit status " << result.exit_status;
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Signals, Termination, testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

class IgnoredByTheParent : public testing::TestWithParam<int> {};

TEST_P(IgnoredByTheParent, StaysIgnored) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  WriteFile(folder / kDataFile, Large().old_bytes);

  StartedProgram program = StartProgram(folder.path(), {.ignored_signals = {GetParam()}});
  ASSERT_TRUE(WaitForConsoleOutput(program));
  ::kill(program.pid, GetParam());
  RunResult result = FinishProgram(program);

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == Large().new_bytes);
  EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(Large().old_bytes));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredByTheParent,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

// Signals that no user and no writer sent, and locks that are not a converter's.

// The operation at which the new file exists, the data file is open and leased, and no record has
// been written yet: the new file's first write.
long FirstWriteOfTheCopy() {
  static const long position =
      PositionOf(OperationsOf([](const fs::path& folder) {
                   WriteFile(folder / kDataFile, MakeV1File(kFaultRecords));
                 }),
                 "write");
  return position;
}

std::string SignalName(int signal) {
  if (signal == SIGRTMAX) return "RTMAX";
  if (signal >= SIGRTMIN) return "RTMIN" + std::to_string(signal - SIGRTMIN);
  return sigabbrev_np(signal);
}

// SIGIO also tells of a lease being broken; one that breaks none (kill -s IO) changes nothing,
// during the copy or before the data file has a lease, where SIGIO's own action would end the
// program.
struct StraySigioCase {
  const char* name;
  bool before_the_lease;  // at the run's first operation, else at the copy's first write
};

class StraySigio : public testing::TestWithParam<StraySigioCase> {};

TEST_P(StraySigio, ChangesNothing) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords);
  WriteFile(folder / kDataFile, old_bytes);
  StoppedAtOperation program(folder.path(),
                             GetParam().before_the_lease ? 1 : FirstWriteOfTheCopy());
  ASSERT_EQ(::kill(program.pid(), SIGIO), 0);

  RunResult result = program.Continue();

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
}

INSTANTIATE_TEST_SUITE_P(Moments, StraySigio,
                         testing::Values(StraySigioCase{"DuringTheCopy", false},
                                         StraySigioCase{"BeforeTheLease", true}),
                         CaseName());

// One that comes once a run has failed and the data file is closed must not make it act on a
// descriptor that is no longer the data file's, whose number another file may have by then.
TEST(StraySignal, ASigioAfterAFailureLooksAtNoDescriptor) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault comes from a library preloaded into the program
  const auto operations = OperationsOf(
      [](const fs::path& folder) { WriteFile(folder / kDataFile, MakeV1File(kFaultRecords)); });
  const long create = PositionOf(operations, "create");
  ASSERT_GT(create, PositionOf(operations, "fcntl set lease")) << "no lease before the create";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords);
  WriteFile(folder / kDataFile, old_bytes);

  // The create fails, for a reason that needs no look at the disk's room; the data file's close
  // comes next.
  StoppedAtOperation program(
      folder.path(), create + 1, /*after=*/true,
      {"QUODCONV_FAULT_AT=" + std::to_string(create), "QUODCONV_FAULT_ERRNO=EACCES"});
  ASSERT_EQ(::kill(program.pid(), SIGIO), 0);
  RunResult result = program.Continue();
  const auto log = LogLines(program.log());

  ASSERT_GT(log.size(), static_cast<std::size_t>(create));
  EXPECT_EQ(log[static_cast<std::size_t>(create - 1)], "fault create");
  EXPECT_EQ(log[static_cast<std::size_t>(create)], "close");
  for (std::size_t at = static_cast<std::size_t>(create); at < log.size(); ++at) {
    EXPECT_NE(log[at].rfind("fcntl", 0), 0u) << "after the data file's close: " << log[at];
  }
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.ends_with(kUnchanged)) << result.err;
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

// Each signal that ends a process unless it is caught, sent while the new file is being written:
// the new file goes, the line says that the data file is unchanged, and the process ends by that
// signal, so that its parent sees what ended it.
class EndingSignal : public testing::TestWithParam<int> {};

// Whether the program is for MIPS, alpha or sparc, whose Linux has no SIGSTKFLT, as its ELF header
// says: this machine's, sent to it under an emulator, reaches it as no signal that it handles.
bool ProgramLacksSigstkflt() {
  std::ifstream program(ProgramForAnyUser().back(), std::ios::binary);
  unsigned char header[EI_NIDENT + 4] = {};
  program.read(reinterpret_cast<char*>(header), sizeof header);
  const unsigned low = header[EI_NIDENT + 2], high = header[EI_NIDENT + 3];
  const unsigned machine = header[EI_DATA] == ELFDATA2LSB ? low | high << 8 : high | low << 8;
  return machine == EM_MIPS || machine == EM_ALPHA || machine == EM_SPARC ||
         machine == EM_SPARC32PLUS || machine == EM_SPARCV9;
}

TEST_P(EndingSignal, RemovesTheTemporaryFileAndEndsByTheSameSignal) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsEmulated() && (GetParam() == SIGRTMIN || GetParam() == SIGRTMIN + 1)) {
    GTEST_SKIP() << "an emulator keeps this machine's first two real-time signals for itself: "
                    "sent from here, they end the emulator and never reach the program";
  }
#ifdef SIGSTKFLT
  if (GetParam() == SIGSTKFLT && ProgramLacksSigstkflt()) {
    GTEST_SKIP() << "the program's processor has no SIGSTKFLT (MIPS, alpha and sparc have none)";
  }
#endif
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords);
  WriteFile(folder / kDataFile, old_bytes);
  StoppedAtOperation program(folder.path(), FirstWriteOfTheCopy());
  const bool temp_file_made = fs::exists(folder / kTempFile);
  ASSERT_EQ(::kill(program.pid(), GetParam()), 0);

  RunResult result = program.Continue();

  EXPECT_TRUE(temp_file_made);
  EXPECT_EQ(result.signal, GetParam()) << "exit status " << result.exit_status;
  EXPECT_EQ(result.err, "quodconv: interrupted; quodrel.doc is unchanged\n");
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

// SIGSTKFLT where there is one: MIPS, alpha and sparc have none.
std::vector<int> EndingSignals() {
  std::vector<int> signals = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (int signal : {SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) signals.push_back(signal);
  return signals;
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::ValuesIn(EndingSignals()),
                         [](const auto& case_info) { return SignalName(case_info.param); });

INSTANTIATE_TEST_SUITE_P(MoreSignals, IgnoredByTheParent,
                         testing::Values(SIGUSR1, SIGALRM, SIGRTMIN),
                         [](const auto& case_info) { return SignalName(case_info.param); });

// The directory's lock held by another converter, or by another program (flock(1), say): the line
// says both, since a lock does not tell who holds it, and nothing is touched.
struct DirectoryLockCase {
  const char* name;
  // Holds the folder's lock until the process that it returns is killed (with its group).
  pid_t (*hold)(const fs::path& folder, const fs::path& ready);
};

pid_t HoldWithFlockCommand(const fs::path& folder, const fs::path& ready, const char* mode) {
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setpgid(0, 0);
    const std::string touch = "touch " + Quoted(ready) + " && exec sleep 60";
    ::execlp("flock", "flock", mode, folder.c_str(), "sh", "-c", touch.c_str(), nullptr);
    ::_exit(127);
  }
  return holder;
}

class HeldDirectoryLock : public testing::TestWithParam<DirectoryLockCase> {};

TEST_P(HeldDirectoryLock, IsNamedAsHeldByAConverterOrAnotherProgram) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (!HaveCommand("flock")) GTEST_SKIP() << "no flock (package util-linux)";
  ScratchFolder folder;
  ScratchFolder signs;
  const std::string old_bytes = MakeV1File(10);
  WriteFile(folder / kDataFile, old_bytes);
  const pid_t holder = GetParam().hold(folder.path(), signs / "ready");
  ASSERT_GT(holder, 0);
  for (int waited = 0; !fs::exists(signs / "ready") && waited < 10000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool held = fs::exists(signs / "ready");

  RunResult result = RunProgram(folder.path());
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  ASSERT_TRUE(held) << "the lock was not taken";
  std::string problem;
  EXPECT_EQ(AfterHeader(result.out, &problem), "");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot lock the directory {directory}: another "
                               "quodconv, or another program, holds a lock on it; quodrel.doc is "
                               "unchanged\n",
                               folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldDirectoryLock,
    testing::Values(
        // Another converter: stopped at its first write, holding the lock that it takes.
        DirectoryLockCase{"AnotherConverter",
                          [](const fs::path& folder, const fs::path& ready) {
                            const pid_t holder = ::fork();
                            if (holder == 0) {
                              ::setpgid(0, 0);
                              const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
                              if (handle < 0 || ::flock(handle, LOCK_EX) != 0) ::_exit(1);
                              WriteFile(ready, "");
                              ::pause();
                              ::_exit(0);
                            }
                            return holder;
                          }},
        DirectoryLockCase{"ASharedFlockOfAnotherProgram",
                          [](const fs::path& folder, const fs::path& ready) {
                            return HoldWithFlockCommand(folder, ready, "-s");
                          }},
        DirectoryLockCase{"AnExclusiveFlockOfAnotherProgram",
                          [](const fs::path& folder, const fs::path& ready) {
                            return HoldWithFlockCommand(folder, ready, "-x");
                          }}),
    CaseName());

// A fault at one chosen operation, or the program stopped at one chosen step: each case shows one
// behaviour that a sweep or a random moment would show only by chance.

// The position (from 1) of the last operation named `name` in `operations`; 0 when there is none.
long LastPositionOf(const std::vector<std::string>& operations, const std::string& name) {
  for (std::size_t i = operations.size(); i > 0; --i) {
    if (operations[i - 1] == name) return static_cast<long>(i);
  }
  return 0;
}

// The operations of a run with no fault, as `user` (or the test's own user when empty), in a folder
// made by `prepare`, with the standard streams open or closed.
std::vector<std::string> OperationsAs(std::string (*prepare)(const ScratchFolder&),
                                      const std::string& user, bool streams_closed = false) {
  ScratchFolder folder;
  EXPECT_EQ(prepare(folder), "");
  RunOptions options;
  options.user = user;
  options.close_output_streams = options.close_input_stream = streams_closed;
  return OperationsIn(folder.path(), options);
}

std::string PlainDataFile(const ScratchFolder& folder) {
  WriteFile(folder / kDataFile, MakeV1File(kFaultRecords, 0, 21));
  return ::chmod((folder / kDataFile).c_str(), 0644) == 0 ? "" : "cannot set the mode";
}

// A file of another user and group, which only root can give the new file.
std::string ForeignDataFile(const ScratchFolder& folder) {
  if (::geteuid() != 0) return "giving files to other users needs root";
  WriteFile(folder / kDataFile, MakeV1File(kFaultRecords, 0, 21));
  const fs::path file = folder / kDataFile;
  return ::chown(file.c_str(), 1234, 5678) == 0 && ::chmod(file.c_str(), 02754) == 0
             ? ""
             : "cannot give the file away here";
}

// A set-group-ID file of nobody's, in a folder that nobody may write, for a run as nobody.
std::string SetGroupIdFileOfNobody(const ScratchFolder& folder) {
  if (::geteuid() != 0) return "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody";
  WriteFile(folder / kDataFile, MakeV1File(kFaultRecords, 0, 21));
  const fs::path file = folder / kDataFile;
  return ::chmod(folder.path().c_str(), 0777) == 0 &&
                 ::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
                 ::chmod(file.c_str(), 02664) == 0
             ? ""
             : "cannot give the file to nobody";
}

// A set-user-ID file of nobody's, in a folder that nobody may write, for a run as nobody, who may
// set the bit on a file of its own.
std::string SetUserIdFileOfNobody(const ScratchFolder& folder) {
  if (::geteuid() != 0) return "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody";
  WriteFile(folder / kDataFile, MakeV1File(kFaultRecords, 0, 21));
  const fs::path file = folder / kDataFile;
  return ::chmod(folder.path().c_str(), 0777) == 0 &&
                 ::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
                 ::chmod(file.c_str(), 04764) == 0
             ? ""
             : "cannot give the file to nobody";
}

// A file with the inode flag "no dump" (chattr +d), which the new file must get too.
std::string NoDumpDataFile(const ScratchFolder& folder) {
  WriteFile(folder / kDataFile, MakeV1File(kFaultRecords, 0, 21));
  const int file = ::open((folder / kDataFile).c_str(), O_RDONLY);
  int flags = 0;
  const bool set = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_NODUMP_FL, ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0);
  if (file >= 0) ::close(file);
  return set ? "" : "this filesystem has no inode flags";
}

struct FaultCase {
  const char* name;
  // Makes the data file; returns why the case cannot run here, or nothing.
  std::string (*prepare)(const ScratchFolder& folder);
  std::string user;  // who runs the program; the test's own user when empty
  // The operation that misbehaves: the nth of that name in a run, or the last one when nth is 0.
  const char* operation;
  int nth;
  std::vector<std::string> how;  // fault library settings beyond the position
  std::string error;             // the run's one line; empty: the run converts and says nothing
  bool converted;                // the data file is the new one afterwards, not the old one
};

class FaultAtOneOperation : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultAtOneOperation, EndsTheRunWithTheLineThatSaysWhatBecameOfTheData) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the faults come from a library preloaded into a POSIX program
  const FaultCase& param = GetParam();
  ScratchFolder folder;
  if (const std::string why_not = param.prepare(folder); !why_not.empty()) {
    GTEST_SKIP() << why_not;
  }
  const auto operations = OperationsAs(param.prepare, param.user);
  const long position = param.nth == 0 ? LastPositionOf(operations, param.operation)
                                       : PositionOf(operations, param.operation, param.nth);
  ASSERT_GT(position, 0) << "no " << param.operation << " in a run";
  const std::string old_bytes = ReadFile(folder / kDataFile);
  const Keeping before = KeepingOf(folder / kDataFile);

  ScratchFolder logs;
  ::chmod(logs.path().c_str(), 0777);
  std::vector<std::string> settings = param.how;
  settings.push_back("QUODCONV_FAULT_AT=" + std::to_string(position));
  RunOptions options = WithFaultLibrary(logs / "log", settings);
  options.user = param.user;
  RunResult result = RunProgram(folder.path(), options);

  const auto log = LogLines(logs / "log");
  ASSERT_GE(log.size(), static_cast<std::size_t>(position));
  EXPECT_EQ(log[position - 1], "fault " + std::string(param.operation));
  EXPECT_EQ(result.exit_status, param.error.empty() ? 0 : 1);
  EXPECT_EQ(result.err, Filled(param.error, folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) ==
              (param.converted ? ConvertedFrom(old_bytes) : old_bytes))
      << (param.converted ? "the data file is the old one" : "the data file was replaced");
  EXPECT_EQ(KeepingOf(folder / kDataFile), before);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultAtOneOperation,
    testing::Values(
        // The line says how much the new file needs, where a quota hides how much is left.
        FaultCase{"AQuotaRunsOut",
                  PlainDataFile,
                  "",
                  "write",
                  1,
                  {"QUODCONV_FAULT_ERRNO=EDQUOT"},
                  "quodconv: cannot write tempquod.$$$ in {directory}: Disk quota exceeded (the "
                  "new file needs " +
                      std::to_string(kFaultRecords * 356) + " bytes); quodrel.doc is unchanged\n",
                  false},
        // The step is the one that failed: a read of the data file, not its open or a write.
        FaultCase{"ARecordCannotBeRead",
                  PlainDataFile,
                  "",
                  "pread",
                  2,
                  {},
                  "quodconv: cannot read quodrel.doc in {directory}: Input/output error; "
                  "quodrel.doc is unchanged\n",
                  false},
        FaultCase{"TheNewFilesFlushFails",
                  PlainDataFile,
                  "",
                  "fsync file",
                  1,
                  {},
                  "quodconv: cannot write tempquod.$$$ in {directory}: Input/output error; "
                  "quodrel.doc is unchanged\n",
                  false},
        // A full disk that the filesystem's own counts do not show: free bytes are given only
        // where they explain the failure, and otherwise what else may be full.
        FaultCase{"NoRoomAtTheFlushThoughTheFilesystemShowsRoom",
                  PlainDataFile,
                  "",
                  "fsync file",
                  1,
                  {"QUODCONV_FAULT_ERRNO=ENOSPC"},
                  "quodconv: cannot write tempquod.$$$ in {directory}: No space left on device "
                  "(its filesystem shows room enough for the new file, so what is full lies "
                  "beneath it: a thinly provisioned disk, say, or a network share's quota); "
                  "quodrel.doc is unchanged\n",
                  false},
        FaultCase{"NoRoomForTheNewEntryThoughTheFilesystemShowsRoom",
                  PlainDataFile,
                  "",
                  "create",
                  1,
                  {"QUODCONV_FAULT_ERRNO=ENOSPC"},
                  "quodconv: cannot create tempquod.$$$ in {directory}: No space left on device "
                  "(its filesystem shows room enough, so the directory itself may be full: some "
                  "filesystems, as FAT in its root directory, hold only so many entries in one); "
                  "quodrel.doc is unchanged\n",
                  false},
        FaultCase{"TheDirectorysFlushFails",
                  PlainDataFile,
                  "",
                  "fsync directory",
                  1,
                  {},
                  "quodconv: cannot flush the directory {directory}: Input/output error; "
                  "quodrel.doc was converted but may not be on disk yet\n",
                  true},
        // The directory cannot be flushed for want of memory: after the rename, so the data
        // file is the new one.
        FaultCase{"NoMemoryToFlushTheDirectory",
                  PlainDataFile,
                  "",
                  "fsync directory",
                  1,
                  {"QUODCONV_FAULT_ERRNO=ENOMEM"},
                  "quodconv: out of memory; quodrel.doc was converted\n",
                  true},
        FaultCase{"TheOwnerCannotBeGiven",
                  ForeignDataFile,
                  "",
                  "fchown",
                  1,
                  {},
                  "quodconv: cannot keep the owner of quodrel.doc in {directory}: Input/output "
                  "error; quodrel.doc is unchanged\n",
                  false},
        FaultCase{"TheModeCannotBeSet",
                  ForeignDataFile,
                  "",
                  "fchmod",
                  0,
                  {},
                  "quodconv: cannot keep the permissions of quodrel.doc in {directory}: "
                  "Input/output error; quodrel.doc is unchanged\n",
                  false},
        // A filesystem that has permissions, but refuses this one when the complete file is given
        // them: the new file cannot take the old file's mode, and must not take the data file's
        // name with a mode of its own.
        FaultCase{"TheModeIsRefused",
                  PlainDataFile,
                  "",
                  "fchmod",
                  0,
                  {"QUODCONV_FAULT_ERRNO=EPERM"},
                  "quodconv: cannot keep the permissions of quodrel.doc in {directory}: Operation "
                  "not permitted; quodrel.doc is unchanged\n",
                  false},
        // A filesystem without access lists answers the look for one so: the file has none, and
        // its permission bits are all there is to keep.
        FaultCase{"NoAccessListsOnTheFilesystem",
                  PlainDataFile,
                  "",
                  "fgetxattr",
                  1,
                  {"QUODCONV_FAULT_ERRNO=EOPNOTSUPP"},
                  "",
                  true},
        // A directory on a filesystem without locks (a network filesystem without lock support)
        // says so in one of two ways: the run goes on without the directory's lock.
        FaultCase{"NoLocksOnTheDirectory",
                  PlainDataFile,
                  "",
                  "flock",
                  1,
                  {"QUODCONV_FAULT_ERRNO=ENOLCK"},
                  "",
                  true},
        FaultCase{"NoLocksOnTheDirectoryInOtherWords",
                  PlainDataFile,
                  "",
                  "flock",
                  1,
                  {"QUODCONV_FAULT_ERRNO=EINVAL"},
                  "",
                  true},
        // ... and so none on its files either: no other program can hold one there.
        FaultCase{"NoLocksOnTheDataFile",
                  PlainDataFile,
                  "",
                  "flock",
                  2,
                  {"QUODCONV_FAULT_ERRNO=ENOLCK"},
                  "",
                  true},
        FaultCase{"NoRecordLocksOnTheDataFile",
                  PlainDataFile,
                  "",
                  "fcntl lock",
                  1,
                  {"QUODCONV_FAULT_ERRNO=ENOLCK"},
                  "",
                  true},
        // A filesystem that takes the mode and silently drops the set-group-ID bit, which the
        // process, a member of the file's group, may set.
        FaultCase{"TheSetGroupIdBitIsDropped",
                  SetGroupIdFileOfNobody,
                  "nobody",
                  "fchmod",
                  0,
                  {"QUODCONV_FAULT_KIND=noop"},
                  "quodconv: cannot keep the set-group-ID bit of quodrel.doc in {directory}: the "
                  "filesystem dropped it (Operation not permitted); quodrel.doc is unchanged\n",
                  false},
        // A change of mode with the set-ID bits refused on the empty new file: the run stops
        // there, before the copy, rather than find out once it is made.
        FaultCase{"TheSetIdBitsAreRefusedOnTheEmptyFile",
                  ForeignDataFile,
                  "",
                  "fchmod",
                  1,
                  {"QUODCONV_FAULT_ERRNO=EPERM"},
                  "quodconv: cannot keep the permissions of quodrel.doc in {directory}: Operation "
                  "not permitted; quodrel.doc is unchanged\n",
                  false},
        // The same for the set-user-ID bit, on the empty new file and once it is written.
        FaultCase{"TheSetUserIdBitIsDroppedOnTheEmptyFile",
                  SetUserIdFileOfNobody,
                  "nobody",
                  "fchmod",
                  1,
                  {"QUODCONV_FAULT_KIND=noop"},
                  "quodconv: cannot keep the set-user-ID bit of quodrel.doc in {directory}: the "
                  "filesystem dropped it (Operation not permitted); quodrel.doc is unchanged\n",
                  false},
        FaultCase{"TheSetUserIdBitIsDroppedOnceWritten",
                  SetUserIdFileOfNobody,
                  "nobody",
                  "fchmod",
                  0,
                  {"QUODCONV_FAULT_KIND=noop"},
                  "quodconv: cannot keep the set-user-ID bit of quodrel.doc in {directory}: the "
                  "filesystem dropped it (Operation not permitted); quodrel.doc is unchanged\n",
                  false},
        // A filesystem that accepts the inode flags and keeps none of them.
        FaultCase{"TheInodeFlagsAreIgnored",
                  NoDumpDataFile,
                  "",
                  "ioctl set flags",
                  1,
                  {"QUODCONV_FAULT_KIND=noop"},
                  "quodconv: cannot keep the inode flags of quodrel.doc in {directory}: Operation "
                  "not supported; quodrel.doc is unchanged\n",
                  false},
        // The listing ends with an error after its first entry: what it gave is not all there
        // is.
        FaultCase{"TheListingFailsPartWay",
                  PlainDataFile,
                  "",
                  "readdir",
                  2,
                  {},
                  "quodconv: cannot list the entries of {directory}: Input/output error; nothing "
                  "was converted\n",
                  false}),
    CaseName());

// Another program moves the new file away and puts a file of its own under the name.
void SwapTheNewFile(const ScratchFolder& folder) {
  fs::rename(folder / kTempFile, folder / "moved");
  WriteFile(folder / kTempFile, "junk\n");
}

struct SignalCase {
  const char* name;
  // Where the program is stopped: before or after the first operation of that name.
  const char* operation;
  bool after;
  int signal;  // sent while it is stopped; it comes when the program goes on
  void (*meanwhile)(const ScratchFolder& folder);  // what another program does, or nothing
  bool streams_closed;            // started with standard input, output and error closed
  bool converted;                 // the data file is the new one afterwards
  std::string error;              // the interrupt's line
  std::set<std::string> entries;  // what the folder holds afterwards besides the data file
};

class SignalAtOneStep : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtOneStep, LeavesTheDataWholeAndSaysWhatBecameOfIt) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const SignalCase& param = GetParam();
  const auto operations = OperationsAs(PlainDataFile, "", param.streams_closed);
  const long position = PositionOf(operations, param.operation);
  ASSERT_GT(position, 0) << "no " << param.operation << " in a run";
  ScratchFolder folder;
  ASSERT_EQ(PlainDataFile(folder), "");
  const std::string old_bytes = ReadFile(folder / kDataFile);
  const Keeping before = KeepingOf(folder / kDataFile);

  RunOptions options;
  options.close_output_streams = options.close_input_stream = param.streams_closed;
  StoppedAtOperation program(folder.path(), position, param.after, {}, options);
  if (param.streams_closed) {
    // A file that the run opened under a standard stream's number would take in what is written to
    // that stream: the interrupt's line, say.
    for (int stream = 0; stream <= 2; ++stream) {
      std::error_code error;
      const fs::path held = fs::read_symlink(
          "/proc/" + std::to_string(program.pid()) + "/fd/" + std::to_string(stream), error);
      EXPECT_EQ(held, "/dev/null") << "standard stream " << stream << ": " << error.message();
    }
  }
  if (param.meanwhile != nullptr) param.meanwhile(folder);
  ::kill(program.pid(), param.signal);
  RunResult result = program.Continue();

  if (param.signal == SIGINT) {
    EXPECT_EQ(result.exit_status, 255) << "signal " << result.signal;
  } else {
    EXPECT_EQ(result.signal, param.signal) << "exit status " << result.exit_status;
  }
  EXPECT_EQ(result.err, param.error);
  EXPECT_TRUE(ReadFile(folder / kDataFile) ==
              (param.converted ? ConvertedFrom(old_bytes) : old_bytes))
      << (param.converted ? "the data file is not the new one"
                          : "the data file is not the old one");
  EXPECT_EQ(KeepingOf(folder / kDataFile), before);
  std::set<std::string> entries = param.entries;
  entries.insert(kDataFile);
  EXPECT_EQ(Entries(folder.path()), entries);
  if (param.meanwhile == SwapTheNewFile && fs::exists(folder / kTempFile)) {
    EXPECT_EQ(ReadFile(folder / kTempFile), "junk\n") << "the other program's file was touched";
  }
}

constexpr char kInterruptedUnchanged[] = "quodconv: interrupted; quodrel.doc is unchanged\n";
constexpr char kInterruptedConverted[] = "quodconv: interrupted; quodrel.doc was converted\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalAtOneStep,
    testing::Values(
        SignalCase{"InterruptWhileTheRecordsAreWritten",
                   "write",
                   true,
                   SIGINT,
                   nullptr,
                   false,
                   false,
                   kInterruptedUnchanged,
                   {}},
        SignalCase{"InterruptBeforeTheNewFilesFlush",
                   "fsync file",
                   false,
                   SIGINT,
                   nullptr,
                   false,
                   false,
                   kInterruptedUnchanged,
                   {}},
        // From the last look at the data file to the rename, signals wait: the rename is done.
        SignalCase{"InterruptJustBeforeTheRename",
                   "rename",
                   false,
                   SIGINT,
                   nullptr,
                   false,
                   true,
                   kInterruptedConverted,
                   {}},
        SignalCase{"InterruptJustAfterTheRename",
                   "rename",
                   true,
                   SIGINT,
                   nullptr,
                   false,
                   true,
                   kInterruptedConverted,
                   {}},
        SignalCase{"TerminationJustAfterTheRename",
                   "rename",
                   true,
                   SIGTERM,
                   nullptr,
                   false,
                   true,
                   kInterruptedConverted,
                   {}},
        SignalCase{"InterruptAfterTheDirectorysFlush",
                   "fsync directory",
                   true,
                   SIGINT,
                   nullptr,
                   false,
                   true,
                   kInterruptedConverted,
                   {}},
        // The name now refers to another program's file, which the handler must leave alone; the
        // moved file is no longer under the name the run gave it.
        SignalCase{"TerminationWithTheNewFileSwapped",
                   "write",
                   true,
                   SIGTERM,
                   SwapTheNewFile,
                   false,
                   false,
                   kInterruptedUnchanged,
                   {kTempFile, "moved"}},
        // Started with no standard streams: the files that the run opens must not take their
        // numbers.
        SignalCase{"InterruptWhileWritingWithNoStandardStreams",
                   "write",
                   true,
                   SIGINT,
                   nullptr,
                   true,
                   false,
                   "",
                   {}},
        SignalCase{"InterruptAfterTheRenameWithNoStandardStreams",
                   "rename",
                   true,
                   SIGINT,
                   nullptr,
                   true,
                   true,
                   "",
                   {}}),
    CaseName());

// Whether the kernel is breaking a lease on `file` for another program's open (/proc/locks).
bool LeaseBeingBroken(const fs::path& file) {
  struct stat status;
  if (::stat(file.c_str(), &status) != 0) return false;
  std::ifstream locks("/proc/locks");  // of size 0 to stat, so read as a stream
  const std::string inode = ":" + std::to_string(status.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

constexpr char kChangedByOther[] =
    "quodconv: quodrel.doc in {directory} changed while it was being converted; it was left as the "
    "other program made it; it is still format 1.0; run quodconv again when the other program is "
    "done\n";

// A writer that opens the data file in the last moments of the run, while the program stands at
// an operation, once signals are held back and the notice of the lease's break cannot come: the
// lease itself tells, and the writer's record lands in the data file.
struct LeaseBreakCase {
  const char* name;
  const char* stop;  // the operation, the first of its name, where the program stands
  bool locks;        // the writer takes a lock to write, as lockf users do
};

class LeaseBreak : public testing::TestWithParam<LeaseBreakCase> {};

TEST_P(LeaseBreak, IsSeenAndTheWritersRecordKept) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const LeaseBreakCase& param = GetParam();
  const auto operations = OperationsAs(PlainDataFile, "");
  const long stop = PositionOf(operations, param.stop);
  ASSERT_GT(stop, 0) << "no " << param.stop << " before the end of the run";
  ScratchFolder folder;
  ASSERT_EQ(PlainDataFile(folder), "");
  const std::string old_bytes = ReadFile(folder / kDataFile);
  const std::string record = MakeV1File(1, 0, 8);

  StoppedAtOperation program(folder.path(), stop);
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int handle = ::open((folder / kDataFile).c_str(), O_WRONLY | O_APPEND);
    const bool done =
        handle >= 0 && (!param.locks || ::lockf(handle, F_LOCK, 0) == 0) &&
        ::write(handle, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::_exit(done ? 0 : 1);
  }
  bool breaking = false;
  for (int waited = 0; !breaking && waited < 10000; ++waited) {
    breaking = LeaseBeingBroken(folder / kDataFile);
    if (!breaking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RunResult result = program.Continue();
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);

  EXPECT_TRUE(breaking) << "the writer's open did not start to break the lease";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled(kChangedByOther, folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == old_bytes + record) << "the writer's record was lost";
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeaseBreak,
    testing::Values(
        // At the last look at the data file before the rename.
        LeaseBreakCase{"DuringTheLastLookAtTheDataFile", "fcntl get lease", true},
        // At the rename itself, after the last look: where the filesystem exchanges names, the
        // lease is looked at once more when nothing can come in any more, and the names go back.
        LeaseBreakCase{"AtTheRename", "rename", false}),
    CaseName());

// Where the filesystem exchanges the two names, the old file's name goes next; where it cannot, the
// names are exchanged back, and the data file is unchanged. Where even that fails, the line says
// what each name may hold, and neither file is removed.
struct ExchangeFaultCase {
  const char* name;
  bool undo_fails;  // the exchange back fails too
  std::string error;
};

class AfterTheExchange : public testing::TestWithParam<ExchangeFaultCase> {};

TEST_P(AfterTheExchange, AFailureLeavesBothFiles) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the faults come from a library preloaded into a POSIX program
  const ExchangeFaultCase& param = GetParam();
  const auto operations = OperationsAs(PlainDataFile, "");
  const long exchange = PositionOf(operations, "rename");
  long unlink = 0;
  for (long at = exchange + 1; at <= static_cast<long>(operations.size()) && unlink == 0; ++at) {
    if (operations[static_cast<std::size_t>(at - 1)] == "unlink") unlink = at;
  }
  ASSERT_GT(unlink, 0) << "no removal of the old file's name after the exchange";
  ScratchFolder folder;
  ASSERT_EQ(PlainDataFile(folder), "");
  const std::string old_bytes = ReadFile(folder / kDataFile);
  ScratchFolder logs;
  std::string faults = std::to_string(unlink);
  if (param.undo_fails) faults += "," + std::to_string(unlink + 1);

  RunResult result =
      RunProgram(folder.path(), WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + faults}));

  const auto log = LogLines(logs / "log");
  ASSERT_GT(log.size(), static_cast<std::size_t>(unlink));
  EXPECT_EQ(log[static_cast<std::size_t>(unlink - 1)], "fault unlink");
  EXPECT_EQ(log[static_cast<std::size_t>(unlink)], param.undo_fails ? "fault rename" : "rename");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled(param.error, folder.path()));
  if (param.undo_fails) {
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
    EXPECT_TRUE(ReadFile(folder / kTempFile) == old_bytes);
    EXPECT_EQ(Entries(folder.path()), (std::set<std::string>{kDataFile, kTempFile}));
  } else {
    ExpectOnlyTheDataFile(folder.path(), old_bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfterTheExchange,
    testing::Values(ExchangeFaultCase{"TheOldNameCannotGo", false,
                                      "quodconv: cannot replace quodrel.doc in {directory}: "
                                      "Input/output error; quodrel.doc is unchanged\n"},
                    ExchangeFaultCase{"NorCanTheNamesGoBack", true,
                                      "quodconv: cannot replace quodrel.doc in {directory}: "
                                      "Input/output error, and its name and tempquod.$$$'s could "
                                      "not be exchanged back (Input/output error): quodrel.doc "
                                      "may hold the new file and tempquod.$$$ what quodrel.doc "
                                      "held; look at both before you remove either\n"}),
    CaseName());

// On a filesystem that grants no lease, a change that keeps the size, made after the last record
// was read: the file's times tell. The other program may put the modification time back as it
// was (as an archiver or a sync tool does); the change time, which no program can set, still
// moves.
class NoLease : public testing::TestWithParam<bool> {};

TEST_P(NoLease, ASameSizeOverwriteAfterTheLastReadIsSeen) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const bool mtime_put_back = GetParam();
  const auto operations = OperationsAs(PlainDataFile, "");
  const long lease = PositionOf(operations, "fcntl set lease");
  const long last_read = LastPositionOf(operations, "pread");
  ASSERT_GT(lease, 0);
  ASSERT_GT(last_read, lease);
  ScratchFolder folder;
  ASSERT_EQ(PlainDataFile(folder), "");
  std::string changed = ReadFile(folder / kDataFile);
  changed[5] = static_cast<char>(changed[5] ^ 0x5a);
  struct stat before;
  ASSERT_EQ(::stat((folder / kDataFile).c_str(), &before), 0);

  StoppedAtOperation program(
      folder.path(), last_read, /*after=*/true,
      {"QUODCONV_FAULT_AT=" + std::to_string(lease), "QUODCONV_FAULT_ERRNO=EINVAL"});
  const int writer = ::open((folder / kDataFile).c_str(), O_WRONLY);
  ASSERT_GE(writer, 0) << "the open waited for a lease";
  // A clock tick later than the file's own times, so that the change time does move.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::pwrite(writer, &changed[5], 1, 5), 1);
  if (mtime_put_back) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::futimens(writer, times), 0);
  }
  ASSERT_EQ(::close(writer), 0);
  struct stat after;
  ASSERT_EQ(::stat((folder / kDataFile).c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  if (mtime_put_back) {
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled(kChangedByOther, folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == changed) << "the other program's change was lost";
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(ModificationTime, NoLease, testing::Bool(), [](const auto& case_info) {
  return case_info.param ? "PutBack" : "Moved";
});

}  // namespace
}  // namespace quodconv_test
