// What happens to the data file when things go wrong: failing file operations, a full disk, the
// program killed or interrupted, a second converter beside the first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"

namespace quodconv_test {
namespace {

constexpr char kUnchanged[] = "; quodrel.doc is unchanged\n";
constexpr char kNotDurable[] = "; quodrel.doc was converted but may not be on disk yet\n";
constexpr char kNothingConverted[] = "; nothing was converted\n";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream stream(ReadFile(path));
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The invariant of every run: the data file is the whole old file or the whole new one, what the
// program said matches which, and no temporary file of its own is left. A leftover from before the
// run may remain, unchanged, when the run failed before it came to remove it. A new data file
// keeps what the old one had, `kept`.
void ExpectWholeAndTruthful(const RunResult& result, const ScratchFolder& folder,
                            const std::string& old_bytes, const std::string& new_bytes,
                            const Keeping& kept, const std::string* leftover = nullptr) {
  ASSERT_TRUE(fs::is_regular_file(folder / kDataFile)) << "the data file is missing";
  const std::string data = ReadFile(folder / kDataFile);
  const bool is_old = data == old_bytes;
  const bool is_new = data == new_bytes;
  ASSERT_TRUE(is_old || is_new) << "the data file is neither the old nor the new one";
  EXPECT_EQ(KeepingOf(folder / kDataFile), kept);

  if (result.exit_status == 0) {
    EXPECT_TRUE(is_new) << "success reported, but the data file is the old one";
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind("quodconv: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    if (EndsWith(result.err, kUnchanged) || EndsWith(result.err, kNothingConverted)) {
      EXPECT_TRUE(is_old) << "said unchanged, but the data file is converted: " << result.err;
    } else if (EndsWith(result.err, kNotDurable)) {
      EXPECT_TRUE(is_new) << "said converted, but the data file is the old one: " << result.err;
    } else {
      ADD_FAILURE() << "the message does not say what became of the data: " << result.err;
    }
  }

  if (fs::exists(fs::symlink_status(folder / kTempFile))) {
    ASSERT_NE(leftover, nullptr) << "the run left its temporary file behind";
    EXPECT_TRUE(ReadFile(folder / kTempFile) == *leftover)
        << "a temporary file of this run remains";
  }
  auto entries = Entries(folder.path());
  entries.erase(kDataFile);
  entries.erase(kTempFile);
  EXPECT_TRUE(entries.empty()) << "the run left other files behind";
}

RunOptions WithFaultAt(long operation, const fs::path& log, const char* kind = "fail") {
  return WithFaultLibrary(log, {"QUODCONV_FAULT_AT=" + std::to_string(operation),
                                std::string("QUODCONV_FAULT_KIND=") + kind});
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
    ScratchFolder logs;
    Prepare(folder);
    RunResult result = RunProgram(folder.path(), WithFaultAt(0, logs / "log"));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == new_bytes_);
    return Lines(logs / "log");
  }

  const std::string old_bytes_ = MakeV1File(kFaultRecords, 17);
  const std::string new_bytes_ = ConvertedFrom(old_bytes_);
  const std::string leftover_ = MakeV1File(2, 0, 99);
};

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

    auto log = Lines(logs / "log");
    ASSERT_GE(log.size(), n);
    EXPECT_EQ(log[n - 1], "fault " + operations[n - 1]) << "the fault was not where expected";
    ExpectWholeAndTruthful(result, folder, old_bytes_, new_bytes_, kept,
                           GetParam() ? &leftover_ : nullptr);
  }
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
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  }
}

INSTANTIATE_TEST_SUITE_P(LeftoverTemporaryFile, EveryOperation, testing::Bool(),
                         [](const auto& info) { return info.param ? "Present" : "Absent"; });

// A write that fails late, reported only by the new file's close (as on a network filesystem):
// the new file is not renamed over the data file.
TEST(LateWriteError, ReportedByTheNewFilesCloseStopsTheRun) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(kFaultRecords);
  WriteFile(folder / kDataFile, old_bytes);
  const auto operations = OperationsOf(
      [](const fs::path& folder) { WriteFile(folder / kDataFile, MakeV1File(kFaultRecords)); });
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
  EXPECT_TRUE(ReadFile(folder / kDataFile) == old_bytes);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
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

// Each allocation of a conversion fails in turn (tests/malloc_shim.c): the run ends with one line
// that says what became of the data file, never with an exception's own words.
TEST(Memory, ThatCannotBeHadAnywhereEndsTheRunWithOneLine) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsSanitized()) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
  const std::string old_bytes = MakeV1File(kFaultRecords, 5);
  const std::string new_bytes = ConvertedFrom(old_bytes);
  ScratchFolder logs;
  const auto run = [&](const ScratchFolder& folder, long failing) {
    WriteFile(folder / kDataFile, old_bytes);
    return RunProgram(folder.path(),
                      {.environment = {"LD_PRELOAD=" MALLOC_SHIM,
                                       "QUODCONV_MALLOC_FAIL_AT=" + std::to_string(failing),
                                       "QUODCONV_MALLOC_COUNT=" + (logs / "count").string()}});
  };
  long before = 0, total = 0;
  {
    ScratchFolder folder;
    ASSERT_EQ(run(folder, 0).exit_status, 0);
    std::istringstream(ReadFile(logs / "count")) >> before >> total;
  }
  ASSERT_GT(total, before) << "the fault library saw no allocation";
  int ended_by_it = 0;
  for (long failing = before + 1; failing <= total; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    ScratchFolder folder;
    RunResult result = run(folder, failing);

    const std::string data = ReadFile(folder / kDataFile);
    ASSERT_TRUE(data == old_bytes || data == new_bytes) << "the data file is neither";
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
    if (result.exit_status == 0) {
      EXPECT_TRUE(data == new_bytes);
      EXPECT_EQ(result.err, "");
      continue;
    }
    ++ended_by_it;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    if (data == new_bytes) {
      EXPECT_EQ(result.err, "quodconv: out of memory; quodrel.doc was converted\n");
    } else {
      EXPECT_TRUE(result.err == "quodconv: out of memory; quodrel.doc is unchanged\n" ||
                  result.err == "quodconv: out of memory; nothing was converted\n")
          << result.err;
    }
  }
  EXPECT_GT(ended_by_it, 0) << "no failed allocation ended a run";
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
    EXPECT_TRUE(EndsWith(result.err, kUnchanged)) << result.err;
  } else {
    EXPECT_EQ(result.err, Filled("quodconv: cannot write tempquod.$$$ in {directory}: File too "
                                 "large; quodrel.doc is unchanged\n",
                                 folder.path()));
  }
  EXPECT_TRUE(ReadFile(folder / kDataFile) == old_bytes);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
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
  EXPECT_TRUE(ReadFile(folder / kDataFile) == old_bytes);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

struct LockCase {
  const char* name;
  // Takes the lock that another program holds: on the data file, open for reading and writing, or
  // on its folder.
  bool (*hold)(int data_file, int folder);
  std::string reason;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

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
        // The lock that a running converter holds on the folder it converts in.
        LockCase{"AnotherConverter", [](int, int folder) { return ::flock(folder, LOCK_EX) == 0; },
                 "another quodconv is converting in this directory"},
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
    [](const auto& info) { return std::string(info.param.name); });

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

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenByAnotherProgram : public testing::TestWithParam<OpenCase> {};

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
                 "another program has it open for writing"},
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
                 "another program has it open for writing"},
        // A write lease, as a file server takes one for a client that caches the file.
        OpenCase{"UnderAWriteLease",
                 [](const fs::path& file) {
                   const int handle = ::open(file.c_str(), O_RDONLY);
                   if (handle < 0 || ::fcntl(handle, F_SETLEASE, F_WRLCK) != 0) ::_exit(1);
                 },
                 "another program holds a lease on it"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChangeCase {
  const char* name;
  // What another program does to the data file while the converter runs; returns what the data
  // file then holds, or nothing when it removed it.
  std::optional<std::string> (*change)(const ScratchFolder& folder, const std::string& old_bytes);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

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
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                               "converted; it was left as the other program made it\n",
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
    [](const auto& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                               "converted; it was left as the other program made it\n",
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
      ++converted;
    } else if (result.exit_status == 0) {
      EXPECT_EQ(rest, "Quodrel.doc is already in Quodrel 2.0 format.\r\n");
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(result.err.find("cannot lock quodrel.doc") != std::string::npos &&
                  EndsWith(result.err, kUnchanged))
          << result.err;
    }
  }
  EXPECT_EQ(converted, 1);
  EXPECT_TRUE(ReadFile(folder / kDataFile) == Large().new_bytes);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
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
    // Only the POSIX program sets POSIX modes itself.
    // Private while it is written; the data file's own mode once it is complete.
    if (!ProgramIsForWindows() && ::lstat((folder / kTempFile).c_str(), &status) == 0) {
      const std::string mode = Octal(status.st_mode & 07777);
      EXPECT_TRUE(mode == "0600" ||
                  (mode == "0644" && ReadFile(folder / kTempFile) == Large().new_bytes))
          << "a half-written file was readable: " << mode;
    }
    (void)killed;

    RunResult next = RunProgram(folder.path());
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == Large().new_bytes);
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  });
}

// What a run stopped by a signal must leave: the old or the new data file, the new one if it said
// it had finished, no message, and no temporary file. `ended_by_it` checks a run that did not
// finish.
template <typename Check>
void ExpectStoppedCleanly(const RunResult& result, const ScratchFolder& folder, Check ended_by_it) {
  ASSERT_TRUE(fs::is_regular_file(folder / kDataFile));
  const std::string data = ReadFile(folder / kDataFile);
  const bool is_new = data == Large().new_bytes;
  EXPECT_TRUE(data == Large().old_bytes || is_new);
  if (result.exit_status == 0) {
    EXPECT_TRUE(is_new) << "it finished before the signal, yet the data file is the old one";
    EXPECT_EQ(result.err, "");
  } else {
    ended_by_it();
    // One line that says what the interrupt left, on a line of its own after the console's text.
    if (is_new) {
      EXPECT_EQ(result.err, "quodconv: interrupted; quodrel.doc was converted\n");
    } else {
      EXPECT_TRUE(result.err == "quodconv: interrupted; quodrel.doc is unchanged\n" ||
                  result.err == "quodconv: interrupted; nothing was converted\n")
          << result.err;
    }
    const std::string end = "\r\n";
    EXPECT_TRUE(result.out.size() >= end.size() &&
                result.out.compare(result.out.size() - end.size(), end.size(), end) == 0)
        << "the console line was left open";
  }
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

TEST(Interrupt, EndsWithStatus255AndLeavesTheDataWhole) {
  StopAtRandomMoments(SIGINT, 10, [](const RunResult& result, const ScratchFolder& folder) {
    ExpectStoppedCleanly(result, folder, [&] {
      EXPECT_EQ(result.exit_status, 255)
          << "signal " << result.signal << ", console: " << result.out;
    });
  });
}

class Termination : public testing::TestWithParam<int> {};

TEST_P(Termination, RemovesTheTemporaryFileAndEndsByTheSameSignal) {
  SKIP_UNLESS_POSIX_PROGRAM();  // an emulator between us and the program takes the signal itself
  const int signal = GetParam();
  StopAtRandomMoments(signal, 8, [signal](const RunResult& result, const ScratchFolder& folder) {
    ExpectStoppedCleanly(result, folder, [&] {
      EXPECT_EQ(result.signal, signal) << "exit status " << result.exit_status;
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Signals, Termination, testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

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
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredByTheParent,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace quodconv_test
