// The Windows program's system calls failing: its test build, quodconv_faults.exe, makes the calls
// through a counting table (platform/win32/system_calls.h) that the environment sets to make one of
// them go wrong. Each call in turn, and the failures that the emulator never gives by itself.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "windows_harness.h"

namespace quodconv_test {
namespace {

constexpr int kErrorAccessDenied = 5;
constexpr int kErrorIoDevice = 1117;  // the table's error unless told
constexpr int kErrorNetnameDeleted = 64;

// A run of the test build in `folder` with these settings; the calls it made, as its table logs
// them ("fault NAME" for the one that went wrong), go to `calls`.
//
// Its table logs "started" before the program's main: a run without it never ran the program. Wine
// now and then fails to start a program on a busy machine (status 1, not a word, not one
// instruction of the program's own run); such a run is said to be one, and made again, up to three
// times in all, so that it is never taken for the program's own end. The folder is as it was then,
// since the program never touched it.
RunResult RunFaultBuild(const fs::path& folder, const std::vector<std::string>& settings,
                        std::vector<std::string>* calls = nullptr) {
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    ScratchFolder logs;
    RunOptions options;
    options.environment = settings;
    options.environment.push_back("QUODCONV_FAULT_LOG=" + ShownDirectory(logs.path()) + "\\calls");
    const std::vector<std::string> command = HelperCommand("quodconv_faults", {});
    RunResult result = FinishProgramWithin(StartProgram(folder, options, &command), 120);
    std::vector<std::string> logged;
    std::istringstream lines(fs::exists(logs / "calls") ? ReadFile(logs / "calls") : "");
    for (std::string line; std::getline(lines, line);) logged.push_back(line);
    const bool started = !logged.empty() && logged.front() == "started";
    if (!started) {
      const std::string what = "the emulator did not start the program (status " +
                               std::to_string(result.exit_status) + ", error stream \"" +
                               result.err + "\")";
      if (start == kStarts) {
        ADD_FAILURE() << what << ", " << kStarts << " times";
      } else {
        std::cerr << "note: " << what << "; starting it again\n";
        continue;
      }
    }
    if (calls != nullptr) calls->assign(logged.begin() + (started ? 1 : 0), logged.end());
    return result;
  }
}

// The call that a line of the log names: its first word, after "fault " for the one that went
// wrong. The words after it name what the call acts on: the file, by the name it was opened by,
// or the standard stream; for the calls that take one, the class of information.
std::string CallName(const std::string& line) {
  const std::string call = line.starts_with("fault ") ? line.substr(6) : line;
  return call.substr(0, call.find(' '));
}

bool IsOnAStandardStream(const std::string& line) {
  return line.ends_with(" standard output") || line.ends_with(" standard error") ||
         line.ends_with(" standard input");
}

std::vector<std::string> FaultAt(std::size_t call, const std::string& kind = "fail",
                                 int error = 0) {
  std::vector<std::string> settings = {"QUODCONV_FAULT_AT=" + std::to_string(call),
                                       "QUODCONV_FAULT_KIND=" + kind};
  if (error != 0) settings.push_back("QUODCONV_FAULT_ERROR=" + std::to_string(error));
  return settings;
}

// A run of the test build in `folder` that pauses before its `call`th call
// (QUODCONV_FAULT_PAUSE_AT), with the other `settings`, for the test to act meanwhile. The
// constructor waits for the pause; Resume() lets the program go on and returns what it left, its
// calls in `calls`. A run that the emulator did not start is started again, as RunFaultBuild does.
class PausedRun {
 public:
  PausedRun(const fs::path& folder, std::size_t call,
            const std::vector<std::string>& settings = {}) {
    for (int start = 1; start <= 3 && !paused_; ++start) {
      fs::remove(logs_ / "calls");
      ended_.reset();
      RunOptions options;
      options.environment = settings;
      options.environment.push_back("QUODCONV_FAULT_PAUSE_AT=" + std::to_string(call));
      options.environment.push_back("QUODCONV_FAULT_LOG=" + ShownDirectory(logs_.path()) +
                                    "\\calls");
      const std::vector<std::string> command = HelperCommand("quodconv_faults", {});
      program_ = StartProgram(folder, options, &command);
      bool ended = false;
      for (int waited = 0; waited < 60000 && !paused_ && !ended; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        paused_ = fs::exists(logs_ / "calls.paused");
        siginfo_t info = {};
        ended = ::waitid(P_PID, static_cast<id_t>(program_.pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == program_.pid;
      }
      if (paused_) break;
      ended_ = FinishProgramWithin(program_, 60);
      if (!Logged().empty() && Logged().front() == "started") break;
      std::cerr << "note: the emulator did not start the program; starting it again\n";
    }
    EXPECT_TRUE(paused_) << "the program did not pause at call " << call << ": status "
                         << (ended_ ? ended_->exit_status : -1) << ", error stream \""
                         << (ended_ ? ended_->err : "") << "\"";
  }
  PausedRun(const PausedRun&) = delete;
  PausedRun& operator=(const PausedRun&) = delete;
  ~PausedRun() {
    if (!ended_) (void)Resume();
  }

  bool paused() const { return paused_; }

  RunResult Resume(std::vector<std::string>* calls = nullptr) {
    if (!ended_) {
      WriteFile(logs_ / "calls.resume", "");
      ended_ = FinishProgramWithin(program_, 120);
    }
    if (calls != nullptr) {
      *calls = Logged();
      if (!calls->empty()) calls->erase(calls->begin());  // "started"
    }
    return *ended_;
  }

 private:
  std::vector<std::string> Logged() const {
    std::vector<std::string> lines;
    std::istringstream logged(fs::exists(logs_ / "calls") ? ReadFile(logs_ / "calls") : "");
    for (std::string line; std::getline(logged, line);) lines.push_back(line);
    return lines;
  }

  ScratchFolder logs_;
  StartedProgram program_;
  bool paused_ = false;
  std::optional<RunResult> ended_;
};

// The program that users get keeps no hook: the same settings change nothing in its run.
TEST(ShippedProgram, TakesNoFaultFromTheEnvironment) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  ScratchFolder logs;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  RunOptions options;
  options.environment = FaultAt(1);
  options.environment.push_back("QUODCONV_FAULT_LOG=" + ShownDirectory(logs.path()) + "\\calls");
  for (const char* setting :
       {"QUODCONV_FAULT_REPEAT=1", "QUODCONV_FAULT_PAUSE_AT=2", "QUODCONV_FAULT_EVENT_AT=3",
        "QUODCONV_FAULT_ALLOCATION=1", "QUODCONV_FAULT_WINDOWS_10=1",
        "QUODCONV_FAULT_LINK=quodrel.doc,elsewhere", "QUODCONV_FAULT_NOT_INDEXED=quodrel.doc",
        "QUODCONV_FAULT_ACCESS_LIST=D:PAI(A;;FA;;;WD)", "QUODCONV_FAULT_OWN_WINDOW=1"}) {
    options.environment.push_back(setting);
  }

  // Within a minute: the test build would wait at the pause for ever.
  RunResult result = FinishProgramWithin(StartProgram(folder.path(), options), 60);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(logs.path()), std::set<std::string>{}) << "the shipped program logs its calls";
}

// A file of 400 records spans two blocks, so that reads and writes happen more than once.
constexpr std::size_t kFaultRecords = 400;

// The start of the line, up to its reason, that a failure of the `n`th of a run's `calls` (from 1)
// gives, where it ends the run: the step that the call is made for, as the program's headers
// describe the steps in their order (core/data_file.h, core/temp_file.h, core/stray_bytes.h,
// platform/host.h, platform/data_file_host.h). Empty where the call is none of those steps': the
// console's, the look for the data file before the directory's lock (whose failures
// FaultAtOneCallLine's cases say), the closes that leave nothing to do.
std::string StepLineOf(const std::vector<std::string>& calls, std::size_t n) {
  enum class Phase {
    kFinding,
    kLockingDirectory,
    kOpening,
    kRemovingLeftover,
    kCreating,
    kGivingOwner,
    kCopying,
    kKeepingStrayBytes,
    kFinishing,
    kKeepingPermissions,
    kReplacing,
    kFlushingDirectory,
    kDone,
  };
  Phase phase = Phase::kFinding;
  const auto on = [](const std::string& line, const std::string& call) {
    return line == call || line.starts_with(call + " ");
  };
  std::string step;
  for (std::size_t at = 1; at <= n && at <= calls.size(); ++at) {
    const std::string& line = calls[at - 1];
    const std::string call = CallName(line);
    step.clear();
    if (IsOnAStandardStream(line) || call == "GetConsoleMode") continue;
    switch (phase) {
      case Phase::kFinding:
        if (line == "CreateFileW .") phase = Phase::kLockingDirectory;
        break;
      case Phase::kLockingDirectory:
        if (call == "CreateMutexW") phase = Phase::kOpening;
        step = "cannot lock the directory {directory}: ";
        break;
      case Phase::kOpening:
        if (on(line, "CreateFileW tempquod.$$$")) {
          phase = Phase::kRemovingLeftover;
        } else {
          step = call == "LockFileEx" ? "cannot lock quodrel.doc in {directory}: "
                                      : "cannot open quodrel.doc in {directory}: ";
        }
        break;
      case Phase::kRemovingLeftover:
      case Phase::kCreating:
      case Phase::kGivingOwner:
      case Phase::kCopying:
      case Phase::kKeepingStrayBytes:
      case Phase::kFinishing:
      case Phase::kKeepingPermissions:
      case Phase::kReplacing:
      case Phase::kFlushingDirectory:
      case Phase::kDone:
        break;
    }
    if (phase == Phase::kRemovingLeftover && call == "OpenProcessToken") phase = Phase::kCreating;
    if (phase == Phase::kCreating && call == "GetSecurityInfo") phase = Phase::kGivingOwner;
    if (phase == Phase::kGivingOwner && on(line, "ReadFile quodrel.doc")) phase = Phase::kCopying;
    if (phase == Phase::kCopying && call == "OpenProcessToken") phase = Phase::kKeepingStrayBytes;
    if ((phase == Phase::kCopying || phase == Phase::kKeepingStrayBytes) &&
        line == "GetFileInformationByHandleEx quodrel.doc FileBasicInfo" && at < calls.size() &&
        on(calls[at], "SetFileInformationByHandle tempquod.$$$")) {
      phase = Phase::kFinishing;
    }
    if (phase == Phase::kFinishing && line == "GetSecurityInfo quodrel.doc") {
      phase = Phase::kKeepingPermissions;
    }
    if (phase == Phase::kKeepingPermissions && on(line, "FlushFileBuffers tempquod.$$$")) {
      phase = Phase::kReplacing;
      step = "cannot write tempquod.$$$ in {directory}: ";
      continue;
    }
    switch (phase) {
      case Phase::kRemovingLeftover:
        step = "cannot remove the leftover tempquod.$$$ in {directory}: ";
        break;
      case Phase::kCreating:
        // The close of the process's token, after it was read, leaves nothing to do.
        if (!on(line, "CloseHandle")) step = "cannot create tempquod.$$$ in {directory}: ";
        break;
      case Phase::kGivingOwner:
        step = "cannot keep the owner of quodrel.doc in {directory}: ";
        break;
      case Phase::kCopying:
        step = call == "ReadFile" ? "cannot read quodrel.doc in {directory}: "
                                  : "cannot write tempquod.$$$ in {directory}: ";
        break;
      case Phase::kKeepingStrayBytes:
        if (on(line, "WriteFile tempquod.$$$")) {
          step = "cannot write tempquod.$$$ in {directory}: ";
        } else if (!on(line, "CloseHandle") || line == "CloseHandle .") {
          step =
              "cannot keep the bytes after the last whole record of quodrel.doc in {directory} as "
              "quodrel.doc.dropped: ";
        }
        break;
      case Phase::kFinishing:
        step = "cannot keep the attributes of quodrel.doc in {directory}: ";
        break;
      case Phase::kKeepingPermissions:
        step = "cannot keep the permissions of quodrel.doc in {directory}: ";
        break;
      case Phase::kReplacing:
        // The last rename that is tried (the plain one after FileRenameInfoEx, where that is
        // refused); the directory's flush follows.
        if (line.starts_with("SetFileInformationByHandle tempquod.$$$ FileRenameInfo") &&
            (at == calls.size() || !on(calls[at], "SetFileInformationByHandle tempquod.$$$"))) {
          phase = Phase::kDone;
        }
        step = "cannot replace quodrel.doc in {directory}: ";
        break;
      case Phase::kFlushingDirectory:
        if (line == "FlushFileBuffers ." || line == "CloseHandle .") {
          step = "cannot flush the directory {directory}: ";
        }
        if (line == "CloseHandle .") phase = Phase::kDone;
        break;
      case Phase::kDone:
        if (line == "ReOpenFile .") phase = Phase::kFlushingDirectory;
        break;
      case Phase::kFinding:
      case Phase::kLockingDirectory:
      case Phase::kOpening:
        break;
    }
  }
  return step.empty() ? step : "quodconv: " + step;
}

// Where the `n`th of a run's `calls` (from 1) went wrong and ended the run: its last line names
// that call's step (StepLineOf), and `reason`, where given, as the reason.
void ExpectTheStepOfTheCall(const RunResult& result, const fs::path& folder,
                            const std::vector<std::string>& calls, std::size_t n,
                            const std::string& reason = {}) {
  if (result.exit_status == 0) return;
  const std::string step = StepLineOf(calls, n);
  if (step.empty()) return;
  std::string last = result.err;
  if (last.ends_with('\n')) last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  // A read that finds the data file shorter than it was is taken as another program's doing.
  if (CallName(calls[n - 1]) == "ReadFile" &&
      last ==
          Filled("quodconv: quodrel.doc in {directory} changed while it was being converted; it "
                 "was left as the other program made it; it is still format 1.0; run "
                 "quodconv again when the other program is done",
                 folder)) {
    return;
  }
  const std::string expected = Filled(step, folder) + reason;
  EXPECT_TRUE(last.starts_with(expected)) << "the line names another step than the call's, or "
                                             "another reason: expected it to start with\n  "
                                          << expected << "\nbut it is\n  " << last;
}

// Where the sweeps run: with or without a leftover, under the emulator as it is, or as Windows 10
// on a volume that renames over open files, where the data file stays open through the rename.
struct SweepCase {
  bool leftover;
  bool as_windows_10;
};

class EveryCall : public testing::TestWithParam<SweepCase> {
 protected:
  void Prepare(const ScratchFolder& folder) {
    WriteFile(folder / kDataFile, old_bytes_);
    if (GetParam().leftover) WriteFile(folder / kTempFile, leftover_);
  }
  std::vector<std::string> CountCalls() {
    ScratchFolder folder;
    Prepare(folder);
    std::vector<std::string> calls;
    RunResult result = RunFaultBuild(folder.path(), Settings(FaultAt(0)), &calls);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes_));
    return calls;
  }
  const std::string* leftover() const { return GetParam().leftover ? &leftover_ : nullptr; }
  // `fault`, and Windows 10's settings where the case says.
  std::vector<std::string> Settings(std::vector<std::string> fault) const {
    if (GetParam().as_windows_10) {
      fault.push_back("QUODCONV_FAULT_WINDOWS_10=1");
      fault.push_back("QUODCONV_FAULT_RENAMES_OPEN_FILES=1");
    }
    return fault;
  }

  const std::string old_bytes_ = MakeV1File(kFaultRecords, 17);
  const std::string leftover_ = MakeV1File(2, 0, 99);
};

TEST_P(EveryCall, FailingInTurnLeavesTheDataWhole) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const auto calls = CountCalls();
  ASSERT_GE(calls.size(), 30u) << "the table did not see the program's calls";
  const std::string io_error = WindowsWords(kErrorIoDevice) + ";";
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    // The standard streams are not the data's: the program tests cover a console that fails.
    if (calls[n - 1].ends_with(" standard output") || calls[n - 1].ends_with(" standard error")) {
      continue;
    }
    SCOPED_TRACE("call " + std::to_string(n) + ": " + calls[n - 1]);
    ScratchFolder folder;
    Prepare(folder);

    std::vector<std::string> log;
    RunResult result = RunFaultBuild(folder.path(), Settings(FaultAt(n)), &log);

    // A program that ended before it came to the call: a fault of its own, such as a crash.
    ASSERT_GE(log.size(), n) << "it ended early, with status " << result.exit_status
                             << " and error stream \"" << result.err << "\"";
    EXPECT_EQ(log[n - 1], "fault " + calls[n - 1]) << "the fault was not where expected";
    ExpectWholeAndTruthful(result, folder, old_bytes_, nullptr, leftover());
    ExpectTheStepOfTheCall(result, folder.path(), calls, n, io_error);
    // A flush that fails is never taken as done.
    if (CallName(calls[n - 1]) == "FlushFileBuffers") {
      EXPECT_EQ(result.exit_status, 1) << "a failed flush was taken as done";
    }
  }
}

// A read or a write that does less than it was asked, or reports no byte at all.
TEST_P(EveryCall, ShortOrEmptyReadsAndWritesInTurnLeaveTheDataWhole) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const auto calls = CountCalls();
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    const std::string call = CallName(calls[n - 1]);
    if ((call != "ReadFile" && call != "WriteFile") || IsOnAStandardStream(calls[n - 1])) continue;
    for (const std::string kind : {"short", "nothing"}) {
      SCOPED_TRACE("call " + std::to_string(n) + ": " + calls[n - 1] + ", " + kind);
      ScratchFolder folder;
      Prepare(folder);

      RunResult result = RunFaultBuild(folder.path(), Settings(FaultAt(n, kind)));

      ExpectWholeAndTruthful(result, folder, old_bytes_, nullptr, leftover());
      ExpectTheStepOfTheCall(result, folder.path(), calls, n);
      if (kind == "short") {
        EXPECT_EQ(result.exit_status, 0) << result.err;
      }
    }
  }
}

std::string LeftoverName(const testing::TestParamInfo<SweepCase>& case_info) {
  return case_info.param.leftover ? "Present" : "Absent";
}

INSTANTIATE_TEST_SUITE_P(LeftoverTemporaryFile, EveryCall,
                         testing::Values(SweepCase{false, false}, SweepCase{true, false}),
                         LeftoverName);
INSTANTIATE_TEST_SUITE_P(AsWindows10RenamingOpenFilesLeftoverTemporaryFile, EveryCall,
                         testing::Values(SweepCase{false, true}, SweepCase{true, true}),
                         LeftoverName);

// The calls of a run with no fault in a folder that `prepare` made.
std::vector<std::string> CallsOf(void (*prepare)(const ScratchFolder&)) {
  ScratchFolder folder;
  prepare(folder);
  std::vector<std::string> calls;
  RunFaultBuild(folder.path(), FaultAt(0), &calls);
  return calls;
}

// The position (from 1) of the `nth` call whose line is `line` in such a run; 0 when there is none.
std::size_t CallOf(const std::string& line, int nth, void (*prepare)(const ScratchFolder&)) {
  const auto calls = CallsOf(prepare);
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    if (calls[n - 1] == line && --nth == 0) return n;
  }
  return 0;
}

std::size_t LastCallOf(const std::string& line, void (*prepare)(const ScratchFolder&)) {
  const auto calls = CallsOf(prepare);
  const auto last = std::find(calls.rbegin(), calls.rend(), line);
  return last == calls.rend() ? 0 : static_cast<std::size_t>(calls.rend() - last);
}

const std::string& ThreeRecords() {
  static const std::string bytes = MakeV1File(3);
  return bytes;
}

void DataFileAlone(const ScratchFolder& folder) { WriteFile(folder / kDataFile, ThreeRecords()); }

// A run that the emulator did not start (here, with the C library that the program needs kept from
// loading) is said to be one, and tried again, never taken for the program's own end.
const fs::path* unstarted_folder = nullptr;

TEST(FaultBuild, ARunThatTheEmulatorDidNotStartIsSaidToBeOne) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const char* command = std::getenv("QUODCONV_COMMAND");
  if (command == nullptr || !std::string_view(command).starts_with("wine")) {
    GTEST_SKIP() << "keeps the emulator from loading a library";
  }
  ScratchFolder folder;
  DataFileAlone(folder);
  unstarted_folder = &folder.path();

  EXPECT_NONFATAL_FAILURE(RunFaultBuild(*unstarted_folder, {"WINEDLLOVERRIDES=msvcrt=d"}),
                          "the emulator did not start the program");

  EXPECT_TRUE(ReadFile(folder / kDataFile) == ThreeRecords());
}

// A system that refuses the new file: the user hears what the directory must allow.
TEST(FaultAtOneCall, AccessDeniedAtTheCreateNamesWhatTheDirectoryMustAllow) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::size_t create = CallOf("CreateFileW tempquod.$$$ CREATE_NEW", 1, DataFileAlone);
  ASSERT_GT(create, 0u) << "no creation of the new file";
  ScratchFolder folder;
  DataFileAlone(folder);
  const DataFileBefore before = TakeDataFile(folder.path());

  RunResult result = RunFaultBuild(folder.path(), FaultAt(create, "fail", kErrorAccessDenied));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(
      result.err.rfind(Filled("quodconv: cannot create a file in {directory}: ", folder.path()), 0),
      0u)
      << result.err;
  EXPECT_TRUE(
      result.err.ends_with("; the directory must let you create and rename files; "
                           "quodrel.doc is unchanged\n"))
      << result.err;
  ExpectLeftAsItWas(folder.path(), before);
}

// A process that may not give a file to another owner (the system refuses the owner, and the
// privilege to restore files cannot be had: two calls made to fail, since the emulator lets every
// process give files away) is told so, and what to do, before any copy is made.
TEST(FaultAtOneCall, AnOwnerThatTheProcessMayNotGiveIsRefusedBeforeTheCopy) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const auto prepare = [](const ScratchFolder& folder) {
    DataFileAlone(folder);
    // Another POSIX user's file, which the emulator shows as another owner's.
    ASSERT_TRUE(Shell("chown nobody " + Quoted(folder / kDataFile))) << "cannot chown (not root?)";
  };
  const std::size_t give = CallOf("SetSecurityInfo tempquod.$$$", 1, prepare);
  ASSERT_GT(give, 0u) << "the owner was never given";
  constexpr int kErrorInvalidOwner = 1307;
  std::vector<std::string> calls;
  {
    ScratchFolder folder;
    prepare(folder);
    RunFaultBuild(folder.path(), FaultAt(give, "fail", kErrorInvalidOwner), &calls);
  }
  const auto adjust = std::find(calls.begin(), calls.end(), "AdjustTokenPrivileges");
  ASSERT_NE(adjust, calls.end()) << "the privilege to restore files was never asked for";
  ScratchFolder folder;
  prepare(folder);
  const DataFileBefore before = TakeDataFile(folder.path());

  RunResult result = RunFaultBuild(folder.path(),
                                   {"QUODCONV_FAULT_AT=" + std::to_string(give) + "," +
                                        std::to_string(adjust - calls.begin() + 1),
                                    "QUODCONV_FAULT_ERROR=" + std::to_string(kErrorInvalidOwner)},
                                   &calls);

  EXPECT_EQ(result.exit_status, 1);
  const std::string start =
      Filled("quodconv: cannot keep the owner of quodrel.doc in {directory} (", folder.path());
  EXPECT_TRUE(result.err.starts_with(start)) << result.err;
  EXPECT_NE(result.err.find(") when run by "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(": only a program with the privilege to restore files "
                            "(SeRestorePrivilege, which administrators have when run as "
                            "administrator) may give a file to another owner; run quodconv as "),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(result.err.ends_with(", or as administrator; quodrel.doc is unchanged\n"))
      << result.err;
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "WriteFile tempquod.$$$"), calls.end())
      << "the new file was written before its owner was refused";
  ExpectLeftAsItWas(folder.path(), before);
}

// The directory's listing breaks off after its first entries (a network share that went away): no
// verdict on what the directory holds, and nothing touched.
TEST(FaultAtOneCall, AListingThatFailsPartWayIsNotTakenAsTheWholeDirectory) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const auto prepare = [](const ScratchFolder& folder) {
    WriteFile(folder / "another file", "");
    DataFileAlone(folder);
    WriteFile(folder / "yet another", "");
  };
  for (int nth : {1, 2, 3}) {
    SCOPED_TRACE("FindNextFileW " + std::to_string(nth));
    const std::size_t next = CallOf("FindNextFileW", nth, prepare);
    ASSERT_GT(next, 0u);
    ScratchFolder folder;
    prepare(folder);
    const DataFileBefore before = TakeDataFile(folder.path());

    RunResult result = RunFaultBuild(folder.path(), FaultAt(next, "fail", kErrorNetnameDeleted));

    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err.rfind(
                  Filled("quodconv: cannot list the entries of {directory}: ", folder.path()), 0),
              0u)
        << result.err;
    EXPECT_TRUE(result.err.ends_with(kNothingConverted)) << result.err;
    ExpectLeftAsItWas(folder.path(), before, {"another file", "yet another"});
  }
}

// The new name is on the disk only once the directory is flushed: a failure there is said.
TEST(FaultAtOneCall, TheDirectorysFlushFailingIsSaid) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::size_t flush = LastCallOf("FlushFileBuffers .", DataFileAlone);
  ASSERT_GT(flush, 0u);
  ScratchFolder folder;
  DataFileAlone(folder);

  RunResult result = RunFaultBuild(folder.path(), FaultAt(flush));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.ends_with(kNotDurable)) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// A leftover that stays under the temporary name, its removal lost (reported done, but not made),
// here a second name of a file elsewhere: the new file is never made by truncating it in place.
TEST(FaultAtOneCall, ALeftoverThatStaysIsNeverTruncatedInPlace) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const auto prepare = [](const ScratchFolder& folder) {
    DataFileAlone(folder);
    WriteFile(folder / kTempFile, "a leftover");
  };
  // The removal marks the leftover for deletion.
  const std::size_t mark =
      CallOf("SetFileInformationByHandle tempquod.$$$ FileDispositionInfo", 1, prepare);
  ASSERT_GT(mark, 0u);
  ScratchFolder folder;
  ScratchFolder elsewhere;
  DataFileAlone(folder);
  const std::string precious = MakeV1File(2, 0, 7);
  WriteFile(elsewhere / "precious", precious);
  fs::create_hard_link(elsewhere / "precious", folder / kTempFile);

  RunResult result = RunFaultBuild(folder.path(), FaultAt(mark, "skip"));

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_TRUE(result.err.ends_with(kUnchanged)) << result.err;
  EXPECT_TRUE(ReadFile(elsewhere / "precious") == precious) << "the other file was overwritten";
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ThreeRecords());
}

// In a console window of its own, whose keyboard and screen are its standard streams (which Wine
// never shows: the test build's table says so), the program asks for a key before the window
// closes, and tells the user of a read-only file what to do in Explorer, where they started it.
TEST(OwnWindow, AsksForAKeyAndGivesExplorersWayToClearReadOnly) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::vector<std::string> own_window = {"QUODCONV_FAULT_OWN_WINDOW=1"};
  {
    ScratchFolder folder;
    DataFileAlone(folder);

    RunResult result = RunFaultBuild(folder.path(), own_window);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        result.out.ends_with("Converting 3 quodrels...\r\nPress any key to close this window.\r\n"))
        << result.out;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  }
  {
    ScratchFolder folder;
    DataFileAlone(folder);
    ASSERT_EQ(RunOnProgramHost(folder.path(), {"cmd", "/c", "attrib", "+r", kDataFile}).exit_status,
              0);
    const DataFileBefore before = TakeDataFile(folder.path());

    RunResult result = RunFaultBuild(folder.path(), own_window);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              Filled("quodconv: quodrel.doc in {directory} has the read-only attribute; make it "
                     "writable in File Explorer (right-click quodrel.doc, Properties, clear "
                     "Read-only, OK) and start quodconv again; quodrel.doc is unchanged\n",
                     folder.path()));
    EXPECT_TRUE(result.out.ends_with("Press any key to close this window.\r\n")) << result.out;
    ExpectLeftAsItWas(folder.path(), before);
  }
}

// Every call that can fail goes through the table, so that the sweep reaches it: the console's,
// the close of the directory's listing, the new file's security descriptor, and on a full disk
// the look at the room left.
TEST(EveryCall, GoesThroughTheTable) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const auto calls = CallsOf(DataFileAlone);
  for (const char* call :
       {"GetStdHandle", "GetConsoleMode", "GetConsoleProcessList", "GetConsoleWindow",
        "SetConsoleCtrlHandler", "FindClose", "InitializeAcl", "AddAccessAllowedAce",
        "InitializeSecurityDescriptor", "SetSecurityDescriptorDacl", "SetSecurityDescriptorControl",
        "GetSecurityDescriptorControl"}) {
    const auto made = [&](const std::string& line) {
      return line == call || line.starts_with(std::string(call) + " ");
    };
    EXPECT_NE(std::find_if(calls.begin(), calls.end(), made), calls.end()) << call;
  }
  const std::size_t write = CallOf("WriteFile tempquod.$$$", 1, DataFileAlone);
  ASSERT_GT(write, 0u) << "no write of the new file";
  ScratchFolder folder;
  DataFileAlone(folder);
  constexpr int kErrorDiskFull = 112;
  std::vector<std::string> full;
  RunResult result = RunFaultBuild(folder.path(), FaultAt(write, "fail", kErrorDiskFull), &full);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(std::find(full.begin(), full.end(), "GetDiskFreeSpaceExW"), full.end())
      << "the room left on a full disk is not looked at through the table";
}

// Where the volume renames over open files (POSIX semantics, as NTFS has them), the data file stays
// open through the rename, and the last look at it must see on its own what another program did.
const char kRenamesOpenFiles[] = "QUODCONV_FAULT_RENAMES_OPEN_FILES=1";

bool AwaitEntry(const fs::path& path) {
  for (int waited = 0; waited < 30000; ++waited) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Large enough that what the other program does comes while the records are being copied.
constexpr std::size_t kLongRunRecords = 30000;

// Deleted by another program while we hold it: the deletion waits for our handle, and shows on it
// as pending (which the emulator never shows: the table says so at the last look).
TEST(RenamesOverOpenFiles, ADeletionPendingAtTheLastLookStands) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  // The last look's query of the data file's standard information, with or without the rename of
  // open files.
  const std::size_t look =
      LastCallOf("GetFileInformationByHandleEx quodrel.doc FileStandardInfo", DataFileAlone);
  ASSERT_GT(look, 0u);
  ScratchFolder folder;
  DataFileAlone(folder);
  const DataFileBefore before = TakeDataFile(folder.path());

  std::vector<std::string> settings = FaultAt(look, "deletepending");
  settings.push_back(kRenamesOpenFiles);
  RunResult result = RunFaultBuild(folder.path(), settings);

  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                               "converted; it was left as the other program made it; it is still "
                               "format 1.0; run quodconv again when the other program is done\n",
                               folder.path()));
  ExpectLeftAsItWas(folder.path(), before);
}

// Another file renamed over the data file (here from outside the emulator, which would refuse it
// while the data file is open): the file we hold is no longer the one under the name.
TEST(RenamesOverOpenFiles, AnotherFileRenamedOverTheDataFileStays) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  WriteFile(folder / kDataFile, MakeV1File(kLongRunRecords));
  const std::string other_bytes = MakeV1File(5, 0, 42);
  WriteFile(folder / "other", other_bytes);

  const std::vector<std::string> command = HelperCommand("quodconv_faults", {});
  StartedProgram program =
      StartProgram(folder.path(), {.environment = {kRenamesOpenFiles}}, &command);
  const bool started = AwaitEntry(folder / kTempFile);
  const bool renamed =
      started && std::rename((folder / "other").c_str(), (folder / kDataFile).c_str()) == 0;
  RunResult result = FinishProgramWithin(program, 60);

  ASSERT_TRUE(renamed) << "the new file never appeared, or the rename failed";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                               "converted; it was left as the other program made it; it is still "
                               "format 1.0; run quodconv again when the other program is done\n",
                               folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == other_bytes);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// The position (from 1) of the `nth` of `calls` whose line is `line`, or starts with it and a
// blank; 0 where there is none.
std::size_t PositionIn(const std::vector<std::string>& calls, const std::string& line,
                       int nth = 1) {
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    const std::string& made = calls[n - 1];
    if ((made == line || made.starts_with(line + " ")) && --nth == 0) return n;
  }
  return 0;
}

void DataFileAndLeftover(const ScratchFolder& folder) {
  DataFileAlone(folder);
  WriteFile(folder / kTempFile, "a leftover");
}

// One call of a run that goes wrong, and the whole line that the run ends with: each field from
// the case, the reason in the system's words for the error ({words}) or the program's own.
struct StepLineCase {
  const char* name;
  const char* call;  // its line, or the start of it
  int nth;           // which of the calls of that line
  int error;
  bool lasting;  // each same call goes wrong again (QUODCONV_FAULT_REPEAT), as the other program's
                 // hold, or a refusal, lasts
  void (*prepare)(const ScratchFolder&);
  const char* line;
  bool converted = false;  // the run ends after the data file is converted
};

class FaultAtOneCallLine : public testing::TestWithParam<StepLineCase> {};

TEST_P(FaultAtOneCallLine, IsTheStepsWithItsReason) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const StepLineCase& c = GetParam();
  const std::size_t at = PositionIn(CallsOf(c.prepare), c.call, c.nth);
  ASSERT_GT(at, 0u) << "no such call: " << c.call;
  ScratchFolder folder;
  c.prepare(folder);
  const bool leftover = fs::exists(folder / kTempFile);
  const DataFileBefore before = TakeDataFile(folder.path());
  std::vector<std::string> settings = FaultAt(at, "fail", c.error);
  if (c.lasting) settings.push_back("QUODCONV_FAULT_REPEAT=1");

  RunResult result = RunFaultBuild(folder.path(), settings);

  std::string line = c.line;
  if (const std::size_t words = line.find("{words}"); words != std::string::npos) {
    line.replace(words, 7, WindowsWords(c.error));
  }
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled(line, folder.path()));
  if (c.converted) {
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(before.bytes));
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  } else {
    ExpectLeftAsItWas(folder.path(), before,
                      leftover ? std::set<std::string>{kTempFile} : std::set<std::string>{});
  }
}

constexpr int kErrorSharingViolation = 32;
constexpr int kErrorLockViolation = 33;

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultAtOneCallLine,
    testing::Values(
        StepLineCase{"TheListing", "FindFirstFileExW", 1, kErrorIoDevice, false, DataFileAlone,
                     "quodconv: cannot list the entries of {directory}: {words}; nothing was "
                     "converted\n"},
        StepLineCase{"TheDirectorysOpenForItsLock", "CreateFileW .", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot lock the directory {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        StepLineCase{"TheDataFilesEntry", "GetFileAttributesW", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot open quodrel.doc in {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        // The first two are the looks at whether a standard stream is the data file.
        StepLineCase{"TheDataFilesOpen", "CreateFileW quodrel.doc", 3, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot open quodrel.doc in {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        StepLineCase{"TheDataFileSharedWithAnotherProgram", "CreateFileW quodrel.doc", 3,
                     kErrorSharingViolation, true, DataFileAlone,
                     "quodconv: cannot lock quodrel.doc in {directory}: another program has it "
                     "open; quodrel.doc is unchanged\n"},
        StepLineCase{"TheDataFileLockedByAnotherProgram", "LockFileEx quodrel.doc", 1,
                     kErrorLockViolation, true, DataFileAlone,
                     "quodconv: cannot lock quodrel.doc in {directory}: it is locked by another "
                     "program; quodrel.doc is unchanged\n"},
        StepLineCase{"TheLeftoversMarkForDeletion",
                     "SetFileInformationByHandle tempquod.$$$ FileDispositionInfo", 1,
                     kErrorIoDevice, false, DataFileAndLeftover,
                     "quodconv: cannot remove the leftover tempquod.$$$ in {directory}: {words}; "
                     "quodrel.doc is unchanged\n"},
        // The first two are the looks at whether a standard stream is the new file; the third,
        // at what the leftover is; the fourth, the removal's open.
        StepLineCase{"TheLeftoverHeldByAnotherProgram", "CreateFileW tempquod.$$$", 4,
                     kErrorSharingViolation, true, DataFileAndLeftover,
                     "quodconv: cannot remove the leftover tempquod.$$$ in {directory}: another "
                     "program has it open; quodrel.doc is unchanged\n"},
        StepLineCase{"TheNewFilesCreation", "CreateFileW tempquod.$$$ CREATE_NEW", 1,
                     kErrorIoDevice, false, DataFileAlone,
                     "quodconv: cannot create tempquod.$$$ in {directory}: {words}; quodrel.doc "
                     "is unchanged\n"},
        StepLineCase{"TheNewFilesOwner", "GetSecurityInfo tempquod.$$$", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot keep the owner of quodrel.doc in {directory}: {words}; "
                     "quodrel.doc is unchanged\n"},
        StepLineCase{"TheDataFilesRead", "ReadFile quodrel.doc", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot read quodrel.doc in {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        StepLineCase{"TheNewFilesWrite", "WriteFile tempquod.$$$", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot write tempquod.$$$ in {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        StepLineCase{"TheNewFilesAttributes",
                     "SetFileInformationByHandle tempquod.$$$ FileBasicInfo", 1, kErrorIoDevice,
                     false, DataFileAlone,
                     "quodconv: cannot keep the attributes of quodrel.doc in {directory}: {words}; "
                     "quodrel.doc is unchanged\n"},
        StepLineCase{"TheNewFilesAccessList", "SetSecurityInfo tempquod.$$$", 1, kErrorIoDevice,
                     false, DataFileAlone,
                     "quodconv: cannot keep the permissions of quodrel.doc in {directory}: "
                     "{words}; quodrel.doc is unchanged\n"},
        StepLineCase{"TheNewFilesFlush", "FlushFileBuffers tempquod.$$$", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot write tempquod.$$$ in {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        // Refused for another reason than another program's open: said as it is.
        StepLineCase{"TheRenameRefused", "SetFileInformationByHandle tempquod.$$$ FileRenameInfo",
                     1, kErrorAccessDenied, true, DataFileAlone,
                     "quodconv: cannot replace quodrel.doc in {directory}: {words}; quodrel.doc is "
                     "unchanged\n"},
        StepLineCase{"TheRenameKeptOutByAnotherProgram",
                     "SetFileInformationByHandle tempquod.$$$ FileRenameInfo", 1,
                     kErrorSharingViolation, true, DataFileAlone,
                     "quodconv: cannot replace quodrel.doc in {directory}: another program has it "
                     "open; quodrel.doc is unchanged\n"},
        StepLineCase{"TheDirectorysFlush", "FlushFileBuffers .", 1, kErrorIoDevice, false,
                     DataFileAlone,
                     "quodconv: cannot flush the directory {directory}: {words}; quodrel.doc was "
                     "converted but may not be on disk yet\n",
                     true}),
    CaseName());

// The converters' lock is a mutex named for the directory, for every session (Global\); where the
// session may not make one (access denied), the session's own (Local\), under the same name.
struct MutexCase {
  const char* name;
  int fault_calls;  // CreateMutexW's calls that fail, from the first
  int error;
  const char* line;  // "" for a conversion
};

class ConvertersLock : public testing::TestWithParam<MutexCase> {};

TEST_P(ConvertersLock, FallsBackToTheSessionsOwnOnlyWhereTheGlobalOneIsDenied) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const MutexCase& c = GetParam();
  const std::size_t global = CallOf("CreateMutexW Global", 1, DataFileAlone);
  ASSERT_GT(global, 0u);
  ScratchFolder folder;
  DataFileAlone(folder);
  std::string at = "QUODCONV_FAULT_AT=" + std::to_string(global);
  if (c.fault_calls == 2) at += "," + std::to_string(global + 1);

  std::vector<std::string> calls;
  RunResult result =
      RunFaultBuild(folder.path(), {at, "QUODCONV_FAULT_ERROR=" + std::to_string(c.error)}, &calls);

  ASSERT_GE(calls.size(), global);
  const bool fell_back = calls.size() > global && CallName(calls[global]) == "CreateMutexW";
  EXPECT_EQ(fell_back, c.error == kErrorAccessDenied);
  if (fell_back) {
    EXPECT_EQ(calls[global],
              c.fault_calls == 2 ? "fault CreateMutexW Local" : "CreateMutexW Local");
  }
  if (*c.line == '\0') {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  } else {
    std::string line = c.line;
    line.replace(line.find("{words}"), 7, WindowsWords(c.error));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, Filled(line, folder.path()));
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ThreeRecords());
  }
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertersLock,
    testing::Values(MutexCase{"GlobalDenied", 1, kErrorAccessDenied, ""},
                    MutexCase{"BothDenied", 2, kErrorAccessDenied,
                              "quodconv: cannot lock the directory {directory}: {words}; "
                              "quodrel.doc is unchanged\n"},
                    MutexCase{"GlobalFailingOtherwise", 1, kErrorIoDevice,
                              "quodconv: cannot lock the directory {directory}: {words}; "
                              "quodrel.doc is unchanged\n"}),
    CaseName());

// A second converter started in the folder while the first is converting (held at its first read
// of the data file): it touches nothing, and says why; the first finishes. Where the session may
// not make the lock for every session, both take the session's own; where only the second may
// not, it comes as far as the data file, which the first holds.
struct SecondConverterCase {
  const char* name;
  bool first_denied_global, second_denied_global;
  const char* line;
};

class SecondConverter : public testing::TestWithParam<SecondConverterCase> {};

TEST_P(SecondConverter, TouchesNothingSaysWhyAndTheFirstFinishes) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const SecondConverterCase& c = GetParam();
  const auto calls = CallsOf(DataFileAlone);
  const std::size_t global = PositionIn(calls, "CreateMutexW Global");
  const std::size_t read = PositionIn(calls, "ReadFile quodrel.doc");
  // The second lists the first's new file too.
  const std::size_t second_global = CallOf("CreateMutexW Global", 1, DataFileAndLeftover);
  ASSERT_GT(global, 0u);
  ASSERT_GT(read, 0u);
  ASSERT_GT(second_global, 0u);
  const auto denied = [](bool is, std::size_t at) {
    return is ? FaultAt(at, "fail", kErrorAccessDenied) : std::vector<std::string>{};
  };
  ScratchFolder folder;
  DataFileAlone(folder);
  // Its fallback is one call more.
  PausedRun first(folder.path(), read + (c.first_denied_global ? 1 : 0),
                  denied(c.first_denied_global, global));
  ASSERT_TRUE(first.paused());

  RunResult second = RunFaultBuild(folder.path(), denied(c.second_denied_global, second_global));
  const auto meanwhile = Entries(folder.path());
  RunResult result = first.Resume();

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, Filled(c.line, folder.path()));
  EXPECT_EQ(meanwhile, (std::set<std::string>{kDataFile, kTempFile}));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondConverter,
    testing::Values(
        SecondConverterCase{"BothForEverySession", false, false,
                            "quodconv: cannot lock the directory {directory}: another quodconv "
                            "is converting in this directory; quodrel.doc is unchanged\n"},
        SecondConverterCase{"BothForTheirSession", true, true,
                            "quodconv: cannot lock the directory {directory}: another quodconv "
                            "is converting in this directory; quodrel.doc is unchanged\n"},
        SecondConverterCase{"TheSecondForItsSessionAlone", false, true,
                            "quodconv: cannot lock quodrel.doc in {directory}: another program "
                            "has it open; quodrel.doc is unchanged\n"}),
    CaseName());

// The error stream's line in a console window of the program's own goes to the console in pieces,
// converted to UTF-16: a piece that ended inside a character would show it as two wrong ones. The
// folder's name puts a character of 2, 3 or 4 bytes across the first piece's end, at each of its
// inner bytes; the line is the read-only attribute's, which names the folder.
TEST(OwnWindow, ShowsACharacterAcrossTwoPiecesOfALineWhole) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  constexpr std::size_t kPiece = 256;  // the console writer's piece, in bytes
  for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\x81"}) {
    for (std::size_t inside = 1; inside < character.size(); ++inside) {
      SCOPED_TRACE(std::to_string(character.size()) + "-byte character, " + std::to_string(inside) +
                   " of its bytes in the first piece");
      ScratchFolder place;
      const std::string start = "quodconv: quodrel.doc in " + ShownDirectory(place.path()) + "\\";
      ASSERT_LT(start.size() + 10, kPiece);
      std::string name(kPiece - inside - start.size(), 'a');
      for (int repeat = 0; repeat < 3; ++repeat) name += character;
      const fs::path folder = place / name;
      fs::create_directory(folder);
      WriteFile(folder / kDataFile, ThreeRecords());
      // The emulator shows a file that nobody may write as read-only (its attrib finds no file in
      // a folder of so long a name).
      fs::permissions(folder / kDataFile,
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

      RunResult result = RunFaultBuild(folder, {"QUODCONV_FAULT_OWN_WINDOW=1"});

      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err,
                Filled("quodconv: quodrel.doc in {directory} has the read-only attribute; make it "
                       "writable in File Explorer (right-click quodrel.doc, Properties, clear "
                       "Read-only, OK) and start quodconv again; quodrel.doc is unchanged\n",
                       folder));
      EXPECT_TRUE(ReadFile(folder / kDataFile) == ThreeRecords());
    }
  }
}

// Each write to standard output in turn made for half of what it is given, or for nothing at all,
// in a console window of the program's own (WriteConsoleW) and on a pipe (WriteFile): a write cut
// short goes on with the rest, and the console shows what a run without the fault shows; one that
// takes nothing is said once, and the conversion goes on. (In a window of its own, the prompt for
// the key that closes it comes once the run is over and said all it had to: its failure is not
// said.)
class StandardOutputWrite : public testing::TestWithParam<bool> {};

TEST_P(StandardOutputWrite, CutShortLosesNothingAndTakingNothingIsSaid) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const bool own_window = GetParam();
  const std::vector<std::string> window =
      own_window ? std::vector<std::string>{"QUODCONV_FAULT_OWN_WINDOW=1"}
                 : std::vector<std::string>{};
  const std::string write =
      own_window ? "WriteConsoleW standard output" : "WriteFile standard output";
  std::vector<std::string> calls;
  RunResult whole;
  {
    ScratchFolder folder;
    DataFileAlone(folder);
    whole = RunFaultBuild(folder.path(), window, &calls);
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
  }
  const auto writes = std::count(calls.begin(), calls.end(), write);
  ASSERT_GE(writes, 3) << "no writes of the banner, the title and the progress line";
  // The prompt's writes: after the directory's lock is let go, before the console's input is
  // opened for the key.
  const std::size_t key = PositionIn(calls, "CreateFileW CONIN$");
  std::size_t run_over = 0;
  for (std::size_t n = 1; n < key; ++n) {
    if (calls[n - 1] == "CloseHandle .") run_over = n;
  }
  ASSERT_EQ(key > 0, own_window) << "the key is waited for only in a window of the program's own";
  for (std::size_t n = 1; n <= calls.size(); ++n) {
    if (calls[n - 1] != write) continue;
    const bool prompt = n > run_over && n < key;
    for (const std::string kind : {"short", "nothing"}) {
      SCOPED_TRACE("call " + std::to_string(n) + ", " + kind);
      ScratchFolder folder;
      DataFileAlone(folder);
      std::vector<std::string> settings = FaultAt(n, kind);
      settings.insert(settings.end(), window.begin(), window.end());

      RunResult result = RunFaultBuild(folder.path(), settings);

      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
      if (kind == "short") {
        EXPECT_EQ(result.out, whole.out);
        EXPECT_EQ(result.err, whole.err);
      } else if (prompt) {
        EXPECT_EQ(result.err, "");
      } else {
        // A write that takes nothing would be made again for ever: the program's reason.
        EXPECT_EQ(result.err,
                  "quodconv: cannot write to standard output: No space left on device\n");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Console, StandardOutputWrite, testing::Bool(),
                         [](const auto& own) { return own.param ? "OwnWindow" : "Pipe"; });

// What Windows 10 does where the emulator does not (QUODCONV_FAULT_WINDOWS_10, and the table's
// links, attributes and access lists as Windows keeps them).
const char kAsWindows10[] = "QUODCONV_FAULT_WINDOWS_10=1";

// The rename by FileRenameInfoEx, which Windows 10 takes: with REPLACE_IF_EXISTS and
// POSIX_SEMANTICS it replaces the data file whether the program holds it open (a volume with POSIX
// renames) or has closed it first; the plain rename is never needed.
class AsWindows10Rename : public testing::TestWithParam<bool> {};

TEST_P(AsWindows10Rename, IsMadeWithFileRenameInfoExAndItsFlags) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  DataFileAlone(folder);
  std::vector<std::string> settings = {kAsWindows10};
  if (GetParam()) settings.push_back(kRenamesOpenFiles);

  std::vector<std::string> calls;
  RunResult result = RunFaultBuild(folder.path(), settings, &calls);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "SetFileInformationByHandle tempquod.$$$ FileRenameInfoEx"),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "SetFileInformationByHandle tempquod.$$$ FileRenameInfo"),
            0)
      << "the plain rename was needed";
}

INSTANTIATE_TEST_SUITE_P(Volumes, AsWindows10Rename, testing::Bool(), [](const auto& posix) {
  return posix.param ? "RenamingOpenFiles" : "RenamingClosedFilesAlone";
});

// A symbolic link under the data file's name (the table makes a file of that name one, to a data
// file elsewhere): refused, and neither the link nor what it points to is touched.
TEST(AsWindows10, ALinkUnderTheDataFilesNameIsRefused) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  ScratchFolder elsewhere;
  WriteFile(folder / kDataFile, "");  // the link itself
  WriteFile(elsewhere / kDataFile, ThreeRecords());
  const DataFileBefore before = TakeDataFile(folder.path());

  RunResult result = RunFaultBuild(
      folder.path(), {kAsWindows10, "QUODCONV_FAULT_LINK=quodrel.doc," +
                                        ShownDirectory(elsewhere.path()) + "\\quodrel.doc"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} is a symbolic link; quodconv "
                               "converts only a regular file of that name; quodrel.doc is "
                               "unchanged\n",
                               folder.path()));
  ExpectLeftAsItWas(folder.path(), before);
  EXPECT_TRUE(ReadFile(elsewhere / kDataFile) == ThreeRecords());
}

// A leftover tempquod.$$$ that is a symbolic link to another file: the link goes, and what it
// points to stays; it was no file of the run's, and so no note says how long it was.
TEST(AsWindows10, ALeftoverThatIsALinkGoesAndWhatItPointsToStays) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  ScratchFolder elsewhere;
  DataFileAlone(folder);
  WriteFile(folder / kTempFile, "");  // the link itself
  const std::string precious = MakeV1File(2, 0, 7);
  WriteFile(elsewhere / "precious", precious);

  RunResult result = RunFaultBuild(
      folder.path(), {kAsWindows10, "QUODCONV_FAULT_LINK=tempquod.$$$," +
                                        ShownDirectory(elsewhere.path()) + "\\precious"});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  EXPECT_TRUE(ReadFile(elsewhere / "precious") == precious) << "what the link points to changed";
}

// Files that NTFS keeps in one record of its file table, reused, differ in the high words of their
// indexes alone: converters in two such folders each have a lock of their own.
TEST(AsWindows10, ConvertersInTwoFoldersWhoseIndexesDifferInTheHighWordAloneBothConvert) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::size_t read = CallOf("ReadFile quodrel.doc", 1, DataFileAlone);
  ASSERT_GT(read, 0u);
  ScratchFolder one;
  ScratchFolder other;
  DataFileAlone(one);
  DataFileAlone(other);
  PausedRun first(one.path(), read, {kAsWindows10});
  ASSERT_TRUE(first.paused());

  RunResult second = RunFaultBuild(other.path(), {kAsWindows10});
  RunResult result = first.Resume();

  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(ReadFile(other / kDataFile) == ConvertedFrom(ThreeRecords()));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(one / kDataFile) == ConvertedFrom(ThreeRecords()));
}

// A leftover tempquod.$$$ is told from the data file by the high word of its index, and a second
// name of the data file under the temporary name is refused.
TEST(AsWindows10, ALeftoverIsToldFromTheDataFileByTheWholeIndex) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  {
    ScratchFolder folder;
    DataFileAndLeftover(folder);

    RunResult result = RunFaultBuild(folder.path(), {kAsWindows10});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err,
              "quodconv: removed a leftover tempquod.$$$ (10 bytes) from an earlier run\n");
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  }
  {
    ScratchFolder folder;
    DataFileAlone(folder);
    fs::create_hard_link(folder / kDataFile, folder / kTempFile);
    const DataFileBefore before = TakeDataFile(folder.path());

    RunResult result = RunFaultBuild(folder.path(), {kAsWindows10});

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              Filled("quodconv: cannot remove the leftover tempquod.$$$ in {directory}: it is the "
                     "data file under another name; quodrel.doc is unchanged\n",
                     folder.path()));
    ExpectLeftAsItWas(folder.path(), before, {kTempFile});
  }
}

// Standard output sent to another file of the folder is told from the data file by the whole of
// its file id; sent to the data file itself, it is refused.
TEST(AsWindows10, StandardOutputIsToldFromTheDataFileByTheWholeFileId) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  for (const bool to_data_file : {false, true}) {
    SCOPED_TRACE(to_data_file ? "to the data file" : "to another file");
    ScratchFolder folder;
    DataFileAlone(folder);
    const DataFileBefore before = TakeDataFile(folder.path());
    const fs::path target = to_data_file ? folder / kDataFile : folder / "console.txt";
    const int console = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(console, 0);
    RunOptions options;
    options.console = console;
    options.environment = {kAsWindows10};
    const std::vector<std::string> command = HelperCommand("quodconv_faults", {});

    RunResult result = FinishProgramWithin(StartProgram(folder.path(), options, &command), 60);
    ::close(console);

    if (to_data_file) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err,
                "quodconv: standard output is quodrel.doc itself; quodrel.doc is "
                "unchanged\n");
      ExpectLeftAsItWas(folder.path(), before);
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
      EXPECT_NE(ReadFile(target).find("Converting 3 quodrels..."), std::string::npos);
    }
  }
}

// Another file put under the data file's name in the instant after the program closed it for the
// rename (the volume renames no open file), just before the last look (the test build waits
// there): it is left as it is, even with the same length and last-write time as the data file,
// its index alone telling it apart (and under Windows 10, the high word of its index alone).
class RenamedOverTheClosedDataFile : public testing::TestWithParam<bool> {};

TEST_P(RenamedOverTheClosedDataFile, InThatInstantIsLeftAsItIs) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::vector<std::string> settings =
      GetParam() ? std::vector<std::string>{kAsWindows10} : std::vector<std::string>{};
  std::vector<std::string> calls;
  {
    ScratchFolder folder;
    DataFileAlone(folder);
    RunFaultBuild(folder.path(), settings, &calls);
  }
  // The close of the data file before the rename, and the look at its name after it.
  const std::size_t volume = PositionIn(calls, "GetVolumeInformationByHandleW quodrel.doc");
  ASSERT_GT(volume, 0u);
  ASSERT_EQ(calls.at(volume), "CloseHandle quodrel.doc");
  ASSERT_EQ(calls.at(volume + 1), "CreateFileW quodrel.doc");
  ScratchFolder folder;
  DataFileAlone(folder);
  const std::string other_bytes = MakeV1File(3, 0, 42);  // as long as the data file
  WriteFile(folder / "other", other_bytes);
  ASSERT_TRUE(Shell("touch -r " + Quoted(folder / kDataFile) + " " + Quoted(folder / "other")));
  PausedRun program(folder.path(), volume + 2, settings);
  ASSERT_TRUE(program.paused());

  ASSERT_EQ(std::rename((folder / "other").c_str(), (folder / kDataFile).c_str()), 0);
  RunResult result = program.Resume();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                               "converted; it was left as the other program made it; it is still "
                               "format 1.0; run quodconv again when the other program is done\n",
                               folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == other_bytes);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(Indexes, RenamedOverTheClosedDataFile, testing::Bool(),
                         [](const auto& large) { return large.param ? "AsWindows10" : "AsWine"; });

// The not-content-indexed attribute, which Windows keeps and the emulator does not (the table
// says that the data file has it), is given to the new file with the others.
TEST(AsWindows10, KeepsTheNotContentIndexedAttribute) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  DataFileAlone(folder);
  ASSERT_EQ(RunOnProgramHost(folder.path(), {"cmd", "/c", "attrib", "+h", kDataFile}).exit_status,
            0);

  std::vector<std::string> calls;
  RunResult result = RunFaultBuild(
      folder.path(), {kAsWindows10, "QUODCONV_FAULT_NOT_INDEXED=quodrel.doc"}, &calls);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
  const std::string given = "SetFileInformationByHandle tempquod.$$$ FileBasicInfo attributes ";
  const auto set = std::find_if(calls.begin(), calls.end(),
                                [&](const std::string& line) { return line.starts_with(given); });
  ASSERT_NE(set, calls.end()) << "the new file was given no attributes";
  const unsigned long attributes = std::stoul(set->substr(given.size()), nullptr, 16);
  EXPECT_NE(attributes & 0x2000, 0u) << "not content indexed: " << *set;  // NOT_CONTENT_INDEXED
  EXPECT_NE(attributes & 0x2, 0u) << "hidden: " << *set;
}

// Each allocation of a run fails in turn (QUODCONV_FAULT_ALLOCATION), from the first once the
// program has set its new handler: the run ends with status 1 and one line that says out of memory
// and what became of the data file, which is whole, and nothing of the run's own is left.
TEST(WindowsMemory, ThatCannotBeHadAnywhereEndsTheRunWithOneLine) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::string old_bytes = MakeV1File(kFaultRecords, 5);
  const auto prepare = [&](const ScratchFolder& folder) {
    WriteFile(folder / kDataFile, old_bytes);
    WriteFile(folder / kTempFile, "a leftover");
  };
  long total = 0;
  {
    ScratchFolder folder;
    prepare(folder);
    std::vector<std::string> calls;
    RunResult result = RunFaultBuild(folder.path(), {"QUODCONV_FAULT_ALLOCATION=0"}, &calls);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_FALSE(calls.empty());
    ASSERT_TRUE(calls.back().starts_with("allocations ")) << calls.back();
    total = std::stol(calls.back().substr(12));
  }
  ASSERT_GT(total, 0) << "the table saw no allocation";
  for (long failing = 1; failing <= total; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    ScratchFolder folder;
    prepare(folder);

    std::vector<std::string> calls;
    RunResult result = RunFaultBuild(
        folder.path(), {"QUODCONV_FAULT_ALLOCATION=" + std::to_string(failing)}, &calls);

    EXPECT_NE(std::find(calls.begin(), calls.end(), "fault allocation " + std::to_string(failing)),
              calls.end())
        << "the allocation was not made";
    const std::string data = ReadFile(folder / kDataFile);
    const bool converted = data == ConvertedFrom(old_bytes);
    ASSERT_TRUE(converted || data == old_bytes) << "the data file is neither";
    EXPECT_EQ(result.exit_status, 1);
    const std::string line = result.err.substr(
        result.err.rfind("quodconv: ") == std::string::npos ? 0 : result.err.rfind("quodconv: "));
    if (converted) {
      EXPECT_EQ(line, "quodconv: out of memory; quodrel.doc was converted\n") << result.err;
      EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
    } else {
      EXPECT_TRUE(line == "quodconv: out of memory; quodrel.doc is unchanged\n" ||
                  line == "quodconv: out of memory; nothing was converted\n")
          << result.err;
      // The leftover stays where the run ended before it came to remove it.
      auto entries = Entries(folder.path());
      entries.erase(kTempFile);
      EXPECT_EQ(entries, std::set<std::string>{kDataFile});
      if (fs::exists(folder / kTempFile)) {
        EXPECT_EQ(ReadFile(folder / kTempFile), "a leftover");
      }
    }
  }
}

// A console event (Ctrl-C) just after each call in turn, from the program's setting of its
// handler on, as Windows delivers it, on a thread of its own: the run ends with the interrupt's
// status and one line that says what became of the data file, which is whole, and nothing of the
// run's own is left; an event after the run is over changes nothing.
class ConsoleEvent : public testing::TestWithParam<bool> {};

TEST_P(ConsoleEvent, JustAfterEachCallEndsTheRunWithTheDataWhole) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const bool leftover = GetParam();
  const std::string old_bytes = MakeV1File(kFaultRecords, 5);
  const auto prepare = [&](const ScratchFolder& folder) {
    WriteFile(folder / kDataFile, old_bytes);
    if (leftover) WriteFile(folder / kTempFile, "a leftover");
  };
  std::vector<std::string> calls;
  RunResult whole;
  {
    ScratchFolder folder;
    prepare(folder);
    whole = RunFaultBuild(folder.path(), {}, &calls);
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
  }
  const std::size_t handler = PositionIn(calls, "SetConsoleCtrlHandler");
  ASSERT_GT(handler, 0u);
  int interrupted = 0;
  for (std::size_t n = handler; n <= calls.size(); ++n) {
    SCOPED_TRACE("just after call " + std::to_string(n) + ": " + calls[n - 1]);
    ScratchFolder folder;
    prepare(folder);

    RunResult result =
        RunFaultBuild(folder.path(), {"QUODCONV_FAULT_EVENT_AT=" + std::to_string(n)});

    const std::string data = ReadFile(folder / kDataFile);
    const bool converted = data == ConvertedFrom(old_bytes);
    ASSERT_TRUE(converted || data == old_bytes) << "the data file is neither";
    if (result.exit_status == 0) {
      EXPECT_TRUE(converted);
      EXPECT_EQ(result.err, whole.err);
      EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
      continue;
    }
    ++interrupted;
    EXPECT_EQ(result.exit_status, 255) << result.err;
    const std::string line = result.err.substr(
        result.err.rfind("quodconv: ") == std::string::npos ? 0 : result.err.rfind("quodconv: "));
    if (converted) {
      EXPECT_EQ(line, "quodconv: interrupted; quodrel.doc was converted\n") << result.err;
      EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
    } else {
      EXPECT_TRUE(line == "quodconv: interrupted; quodrel.doc is unchanged\n" ||
                  line == "quodconv: interrupted; nothing was converted\n")
          << result.err;
      auto entries = Entries(folder.path());
      if (leftover && fs::exists(folder / kTempFile)) {
        EXPECT_EQ(ReadFile(folder / kTempFile), "a leftover") << "a copy of the run's stays";
        entries.erase(kTempFile);
      }
      EXPECT_EQ(entries, std::set<std::string>{kDataFile});
    }
  }
  EXPECT_GT(interrupted, 0) << "no event ended a run";
}

// With a leftover, whose removal comes first, the run makes every call that it makes without one.
INSTANTIATE_TEST_SUITE_P(LeftoverTemporaryFile, ConsoleEvent, testing::Values(true),
                         [](const auto&) { return "Present"; });

// Each event that ends the run, just after the rename that converts the data file (with the
// program's guard still held): the data file is converted, and stays so, and the bytes after its
// last whole record stay in their file (the run ends before its notes: the one line says what
// became of the data file).
struct EventCase {
  const char* name;
  int event;
};

class ConsoleEventAfterTheRename : public testing::TestWithParam<EventCase> {};

TEST_P(ConsoleEventAfterTheRename, LeavesTheDataFileConverted) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::string old_bytes = MakeV1File(kFaultRecords, 5);
  const auto prepare = [&](const ScratchFolder& folder) {
    WriteFile(folder / kDataFile, old_bytes);
  };
  std::vector<std::string> calls;
  {
    ScratchFolder folder;
    prepare(folder);
    RunFaultBuild(folder.path(), {}, &calls);
  }
  const std::size_t rename =
      PositionIn(calls, "SetFileInformationByHandle tempquod.$$$ FileRenameInfo");
  ASSERT_GT(rename, 0u);
  ScratchFolder folder;
  prepare(folder);

  RunResult result =
      RunFaultBuild(folder.path(), {"QUODCONV_FAULT_EVENT_AT=" + std::to_string(rename),
                                    "QUODCONV_FAULT_EVENT=" + std::to_string(GetParam().event)});

  EXPECT_EQ(result.exit_status, 255) << result.err;
  EXPECT_EQ(result.err, "quodconv: interrupted; quodrel.doc was converted\n");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
  EXPECT_TRUE(ReadFile(folder / kStrayBytesFile) == StrayBytesOf(old_bytes));
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventAfterTheRename,
                         testing::Values(EventCase{"CtrlC", 0}, EventCase{"CtrlBreak", 1},
                                         EventCase{"Close", 2}, EventCase{"Logoff", 5},
                                         EventCase{"Shutdown", 6}),
                         CaseName());

// Access lists as Windows keeps and inherits them (the table keeps them so, where the emulator
// keeps only a POSIX mode): the data file's, protected from the directory's inheritable entries or
// not, and with entries of its own, inherited ones or both; the directory's, whose inheritable
// entries a new file gets unless its list is protected. "{runner}" is the user who runs the
// program.
struct AccessListCase {
  const char* name;
  const char* data_file;  // SDDL, as the table writes it
  const char* directory;
};

std::string WithRunner(std::string sddl) {
  static const std::string runner = RunnerSid();
  for (std::size_t at; (at = sddl.find("{runner}")) != std::string::npos;) {
    sddl.replace(at, 8, runner);
  }
  return sddl;
}

// The access list that the run's last line of `prefix` in `calls` ends in.
std::string AccessListIn(const std::vector<std::string>& calls, const std::string& prefix) {
  std::string list;
  for (const std::string& line : calls) {
    if (line.starts_with(prefix + " D:")) list = line.substr(prefix.size() + 1);
  }
  return list;
}

class AsWindows10AccessList : public testing::TestWithParam<AccessListCase> {};

// While it is written, the new file (and the file of the bytes after the last whole record) lets
// the user who runs the program alone at it, whatever the directory gives its files; then it has
// the old file's list, entry for entry, its protection with it.
TEST_P(AsWindows10AccessList, IsTheRunnersAloneWhileWrittenThenTheOldFilesEntryForEntry) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3, 5);
  WriteFile(folder / kDataFile, old_bytes);
  const std::string old_list = WithRunner(GetParam().data_file);

  std::vector<std::string> calls;
  RunResult result =
      RunFaultBuild(folder.path(),
                    {kAsWindows10, "QUODCONV_FAULT_ACCESS_LIST=" + old_list,
                     "QUODCONV_FAULT_DIRECTORY_ACCESS_LIST=" + WithRunner(GetParam().directory)},
                    &calls);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  const std::string private_list = WithRunner("D:PAI(A;;FA;;;{runner})");
  EXPECT_EQ(AccessListIn(calls, "CreateFileW tempquod.$$$ CREATE_NEW"), private_list);
  EXPECT_EQ(AccessListIn(calls, "CreateFileW quodrel.doc.dropped CREATE_NEW"), private_list);
  EXPECT_EQ(AccessListIn(calls, "SetSecurityInfo tempquod.$$$"), old_list);
  EXPECT_EQ(AccessListIn(calls, "SetSecurityInfo quodrel.doc.dropped"), old_list);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AsWindows10AccessList,
    testing::Values(AccessListCase{"ProtectedWithEntriesOfItsOwn",
                                   "D:PAI(A;;FA;;;{runner})(A;;FR;;;BU)", "D:(A;OICI;FA;;;WD)"},
                    AccessListCase{"InheritedAndItsOwn", "D:AI(A;;FA;;;{runner})(A;ID;FR;;;WD)",
                                   "D:(A;OICI;FR;;;WD)(A;CI;FA;;;BU)"},
                    AccessListCase{"InheritedAlone", "D:AI(A;ID;FR;;;WD)(A;ID;FA;;;SY)",
                                   "D:(A;OICI;FR;;;WD)(A;OICI;FA;;;SY)"}),
    CaseName());

// While the new file is written (the test build waits at its first write), its access list, as
// the emulator keeps it, is that of a file made for the user who runs the program alone: nobody
// else may read it, though the data file lets everyone read and write it.
TEST(WhileTheNewFileIsWritten, ItsAccessListLetsTheRunnerAlone) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  const std::size_t write = CallOf("WriteFile tempquod.$$$", 1, DataFileAlone);
  ASSERT_GT(write, 0u);
  ScratchFolder folder;
  DataFileAlone(folder);
  fs::permissions(folder / kDataFile, fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::group_write |
                                          fs::perms::others_read | fs::perms::others_write);
  ScratchFolder reference;
  const std::vector<std::string> make = HelperCommand("win32_facts", {"private", "reference"});
  const RunResult made = FinishProgramWithin(StartProgram(reference.path(), {}, &make), 60);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::string runners_alone = WindowsStateOf(reference.path(), "reference");
  const auto access = [](const std::string& state) { return state.substr(state.find("access ")); };
  PausedRun program(folder.path(), write);
  ASSERT_TRUE(program.paused());

  const std::string meanwhile = WindowsStateOf(folder.path(), kTempFile);
  RunResult result = program.Resume();

  EXPECT_EQ(access(meanwhile), access(runners_alone));
  EXPECT_EQ(meanwhile.find(";;;WD)"), std::string::npos) << "everyone may use it: " << meanwhile;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(ThreeRecords()));
}

}  // namespace
}  // namespace quodconv_test
