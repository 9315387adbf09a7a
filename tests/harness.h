// Running the built program the way a user does: in a folder of its own, with the bytes it writes
// to the console and the error stream, and its exit status, kept for the test to compare.
//
// The command that starts the program is the environment variable QUODCONV_COMMAND when it is set
// (words separated by blanks, for instance an emulator and a program path: the program is the last
// word), else the program built beside the tests. QUODCONV_HOST=windows says that the program is
// the Windows one, so that the cases only one host can show run where they apply. A program of
// another processor, which an emulator runs, needs the libraries that the tests preload built for
// its processor: QUODCONV_PRELOAD_DIR names the folder that holds them (a cross build's tests/).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quodconv_test {

namespace fs = std::filesystem;

inline constexpr char kDataFile[] = "quodrel.doc";
inline constexpr char kTempFile[] = "tempquod.$$$";
// Where a conversion keeps the bytes after the data file's last whole record.
inline constexpr char kStrayBytesFile[] = "quodrel.doc.dropped";

// What the program shows before it looks for the data file, up to and including the empty line that
// follows the title. The maker's notice in the banner is free text and is checked for its form
// only.
inline constexpr char kBannerStart[] = "\rQuodrel Version 2.0 - ";
inline constexpr char kAfterBanner[] =
    "     \r\n\r\nQuodrel 1.0 to Quodrel 2.0 file converter.\r\n\r\n";

// The tables of cases: a case is a struct whose first member is its `name`, a valid test name.
// gtest names each case by it (INSTANTIATE_TEST_SUITE_P(..., CaseName())) and prints it so; a test
// file brings PrintTo into the namespace of its cases with `using quodconv_test::PrintTo;`.
template <typename Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& tested) const {
    return std::string(tested.param.name);
  }
};

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A tmpfs of its own at `path`, which it makes, mounted with mount's `options` (none where empty)
// where the tests run as root, and unmounted however the test ends.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& path, const std::string& options = "");
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

struct RunOptions {
  std::vector<std::string> arguments = {};
  std::vector<std::string> environment = {};  // NAME=value, added to the test's own
  // Bytes, as `ulimit -f` sets it: SIGXFSZ keeps its default action, as in a shell, so that the
  // program must cope with it (an emulator in between ignores it instead).
  std::optional<std::uint64_t> file_size_limit = {};
  std::optional<std::uint64_t> memory_limit = {};  // bytes of address space, as `ulimit -v` sets
  bool close_output_streams = false;               // start it with standard output and error closed
  std::vector<int> ignored_signals = {};           // set to be ignored, as nohup and shells do
  int console = -1;       // a descriptor to give it as standard output instead of a file
  int error_stream = -1;  // ... and as standard error
  std::string user = {};  // run it as this user (the tests run as root), with the user's group
  bool close_input_stream = false;  // start it with standard input closed too
};

struct RunResult {
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;  // the console (standard output)
  // The error stream, its lines ending in LF; from the Windows program, whose lines end in CR LF,
  // with each CR LF taken as LF, so that a test expects the same lines of either host.
  std::string err;
  std::string err_as_written;  // the error stream's bytes as the program wrote them
};

RunResult RunProgram(const fs::path& folder, const RunOptions& options = {});

bool ProgramIsForWindows();
// The command that starts the program, with the program in a copy that any user may run (the build
// folder may be its owner's alone).
std::vector<std::string> ProgramForAnyUser();
// Whether an emulator in front runs the POSIX program (QUODCONV_COMMAND has words before it): the
// emulator's own signals, messages and address space are then not the program's.
bool ProgramIsEmulated();
// Whether the program was built with the sanitizers, whose runtime needs more address space and a
// memory allocator of its own.
bool ProgramIsSanitized();

// The library `library`, built with the tests, for the program's host: where QUODCONV_PRELOAD_DIR
// names a folder (a cross build's tests/), the one of the same name there.
std::string PreloadForProgramHost(const std::string& library);

// Runs another program of the program's own host in `folder`: `words` follow whatever
// QUODCONV_COMMAND puts before the program (an emulator, say).
RunResult RunOnProgramHost(const fs::path& folder, const std::vector<std::string>& words);

// The command that starts `helper`, a program built beside the program for its host, with
// `arguments`: whatever QUODCONV_COMMAND puts before the program, then the helper's path.
std::vector<std::string> HelperCommand(const std::string& helper,
                                       const std::vector<std::string>& arguments);

// The command that starts the program under a seccomp filter that answers the calls of each of
// `rules` ("statx=EPERM", "xattr,ioctl=ENOSYS": tests/call_filter.c) with that error, through
// the filter program built for the program's host. Empty, with the reason in `why_not`, where it
// cannot be had: an emulator runs the program (its own calls are the machine's, not the
// program's), or the filter cannot be set here.
std::vector<std::string> UnderCallFilter(const std::vector<std::string>& rules,
                                         std::string* why_not);

// Skips the rest of a test that only the POSIX program can show.
#define SKIP_UNLESS_POSIX_PROGRAM()                                            \
  do {                                                                         \
    if (ProgramIsForWindows()) GTEST_SKIP() << "a case for the POSIX program"; \
  } while (0)
#define SKIP_UNLESS_WINDOWS_PROGRAM()                                             \
  do {                                                                            \
    if (!ProgramIsForWindows()) GTEST_SKIP() << "a case for the Windows program"; \
  } while (0)

// For tests that stop the program from outside: Start, then Finish collects what Run returns.
struct StartedProgram {
  pid_t pid = -1;
  fs::path out_path;
  fs::path err_path;
};
StartedProgram StartProgram(const fs::path& folder, const RunOptions& options = {},
                            const std::vector<std::string>* command = nullptr);
RunResult FinishProgram(const StartedProgram& program);
// As FinishProgram, but a program still running after `seconds` is killed and the test fails: for
// cases where the fault would be a program that waits for ever.
RunResult FinishProgramWithin(const StartedProgram& program, int seconds);

// A program stopped at a known point: its standard output is a pipe with room for the banner and
// the title only, so that it waits in writing the progress line, with the data file open and
// locked and no record read yet. Release() lets it go on and returns what it left; its console
// output then is not kept.
class HeldAtProgressLine {
 public:
  explicit HeldAtProgressLine(const fs::path& folder);
  ~HeldAtProgressLine();
  RunResult Release();

 private:
  int pipe_read_ = -1;
  StartedProgram program_;
};

// The fault library (tests/fault_shim.c), preloaded into the program with these settings
// (QUODCONV_FAULT_AT=3, say); QUODCONV_FAULT_LOG goes to `log`.
RunOptions WithFaultLibrary(const fs::path& log, const std::vector<std::string>& settings = {});

// The lines of a log that the fault library wrote; none when it wrote none.
std::vector<std::string> LogLines(const fs::path& log);

// The names of the counted file operations of a run of the program in `folder` with `options`, or
// in a folder made by `prepare`, with no fault, as the fault library logs them. The run must
// succeed.
std::vector<std::string> OperationsIn(const fs::path& folder, RunOptions options = {});
std::vector<std::string> OperationsOf(void (*prepare)(const fs::path& folder));

// The position (from 1) of the `nth` operation named `name` in `operations`; 0 when there is none.
long PositionOf(const std::vector<std::string>& operations, const std::string& name, int nth = 1);

// Where the fault library stops the program: at its `operation`th file operation (from 1), before
// it or, `after`, once it has returned.
struct StopPoint {
  long operation;
  bool after = false;
};

// The program, started in `folder` with `options` and the fault library with `settings` (a fault
// to make, say), stopped at each of `stops` in the order the run comes to them, for the test to act
// meanwhile. The constructor waits for the first stop; GoToNextStop() lets it go on to the next,
// and Continue() to its end, and returns what it left. A program that ends before a stop fails the
// test.
class StoppedAtOperation {
 public:
  StoppedAtOperation(const fs::path& folder, long operation, bool after = false,
                     const std::vector<std::string>& settings = {}, RunOptions options = {});
  StoppedAtOperation(const fs::path& folder, const std::vector<StopPoint>& stops,
                     const std::vector<std::string>& settings = {}, RunOptions options = {});
  ~StoppedAtOperation();
  StoppedAtOperation(const StoppedAtOperation&) = delete;
  StoppedAtOperation& operator=(const StoppedAtOperation&) = delete;
  // False, with what happened in `problem`, when the program ended instead of stopping.
  bool GoToNextStop(std::string* problem);
  RunResult Continue();
  // The stopped process, for a test that signals it meanwhile.
  pid_t pid() const { return program_.pid; }
  // Where the fault library logs the run's operations.
  const fs::path& log() const { return log_; }

 private:
  bool WaitForStop(std::string* problem);

  fs::path log_;
  StartedProgram program_;
  bool finished_ = false;
  std::optional<RunResult> ended_;  // what it left, had it ended before a stop
};

// How the program names `folder` in its messages: its absolute path, on a Windows host as the
// emulator shows it (Z:\tmp\...).
std::string ShownDirectory(const fs::path& folder);
// `expected`, a message as a test expects it, with each "{directory}" replaced by `folder` as the
// program names it.
std::string Filled(std::string expected, const fs::path& folder);

// `lines`, each ending in LF, as the program writes them on the error stream of its host: the
// Windows program ends each in CR LF.
std::string AsWrittenOnErrorStream(std::string lines);

// The part of `out` after the banner and the title, or an explanation in `problem` when `out` does
// not start with them.
std::string AfterHeader(const std::string& out, std::string* problem);

// A format 1.0 file: `records` records of varied bytes (zeros among them) and `trailing` bytes that
// belong to no record. The same arguments give the same bytes.
std::string MakeV1File(std::size_t records, std::size_t trailing = 0, std::uint32_t seed = 1);
// What the conversion must make of `v1`: each whole 355-byte record followed by one zero byte.
std::string ConvertedFrom(const std::string& v1);

// The bytes after the last whole record of `v1`, which its conversion moves to kStrayBytesFile.
std::string StrayBytesOf(const std::string& v1);
// The entries of a folder that held `v1` alone, under the data file's name, once it is converted:
// the data file, and kStrayBytesFile where `v1` has stray bytes.
std::set<std::string> EntriesAfterConverting(const std::string& v1);

// The notes on the error stream of a run that converted `v1`, a file named quodrel.doc: the bytes
// after its last whole record, when there are any, were moved to `stray_file` ("" when there are
// none).
std::string DroppedNote(const std::string& v1, const std::string& stray_file = kStrayBytesFile);
// ... and that removed a regular file of `bytes` bytes left under the temporary name.
std::string RemovedLeftoverNote(std::size_t bytes);

// How the program's last line ends, by what became of the data file.
inline constexpr char kUnchanged[] = "; quodrel.doc is unchanged\n";
inline constexpr char kNotDurable[] = "; quodrel.doc was converted but may not be on disk yet\n";
inline constexpr char kNothingConverted[] = "; nothing was converted\n";
inline constexpr char kStillOld[] =
    "; it is still format 1.0; run quodconv again when the other program is done\n";

struct Keeping;

// The folder `folder` holds the data file alone, with `bytes`, and, where `before` is given,
// with everything that it held of who may do what with the file (KeepingOf).
void ExpectOnlyTheDataFile(const fs::path& folder, const std::string& bytes,
                           const Keeping* before = nullptr);

// The invariant of every run of a fault sweep in `folder`, whose data file held `old_bytes`: the
// data file is the whole old file or the whole new one, what the program said matches which, the
// bytes after the last whole record are in kStrayBytesFile when it is the new one (and that file
// keeps `kept` too), and nothing else of the run's own is left. A leftover from before the run,
// `leftover`, may remain, unchanged, when the run failed before it came to remove it. The data
// file keeps `kept`, where the test gives it.
void ExpectWholeAndTruthful(const RunResult& result, const ScratchFolder& folder,
                            const std::string& old_bytes, const Keeping* kept,
                            const std::string* leftover);

// Everything about a file that decides who may do what with it, or how it is kept: owner, group,
// mode, every extended attribute by its raw value (the access lists among them), and inode flags.
struct Keeping {
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::map<std::string, std::string> attributes;
  int flags;  // the inode flags that a user may set and that are kept (chattr +d, +A, +S, +c, +C)
  bool operator==(const Keeping&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Keeping& k);
Keeping KeepingOf(const fs::path& path);

// Runs a command of the machine's own (setfacl, mkfs.fat, ...) through the shell, its output
// discarded, and says whether it succeeded, or gives its exit status (-1 when it did not exit).
bool Shell(const std::string& command);
int ShellStatus(const std::string& command);
bool HaveCommand(const std::string& name);
// `path` in single quotes, for a shell command.
std::string Quoted(const fs::path& path);

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);
std::set<std::string> Entries(const fs::path& folder);
std::string Octal(std::uint32_t value);

}  // namespace quodconv_test
