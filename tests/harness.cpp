#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quodconv_test {
namespace {

// Under Wine, one Wine server for all the runs of a test program. Debian's wineserver wrapper
// starts the server with -p0, so that it ends, and Wine's own services with it, the moment a
// program ends; the next program then starts them all again, which takes up to seconds on a busy
// machine, and a test that waits for a program's first words takes that for a program that hangs.
// Started here to linger a minute after the last program; where one is running already (as .ci/run
// starts one), this changes nothing. Wine's services are started with it, by a program of no
// test's: started by a test's program, they would hold its pipes open, and a test that reads a
// pipe to its end would wait for ever.
void KeepOneWineServer(const std::vector<std::string>& words) {
  static bool started = false;
  if (started || words.empty() ||
      fs::path(words.front()).filename().string().rfind("wine", 0) != 0) {
    return;
  }
  started = true;
  Shell("wineserver -p60; " + words.front() + " cmd /c exit");
}

std::vector<std::string> ProgramCommand() {
  std::vector<std::string> words;
  const char* setting = std::getenv("QUODCONV_COMMAND");
  std::istringstream stream(setting != nullptr && *setting != '\0' ? setting : QUODCONV_BINARY);
  for (std::string word; stream >> word;) {
    // The program runs in a folder of its own: a relative path to a file must not depend on that.
    std::error_code error;
    if (fs::path(word).is_relative() && fs::is_regular_file(word, error)) {
      word = fs::absolute(word).string();
    }
    words.push_back(word);
  }
  KeepOneWineServer(words);
  return words;
}

// Where the console output of the runs goes: outside the folder the program works in.
fs::path OutputFolder() {
  static ScratchFolder folder;
  return folder.path();
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A copy of the program that any user may run: the build folder may lie in a folder that only its
// owner may enter.
std::string CopyForAnyUser(const std::string& program) {
  static ScratchFolder folder;
  const fs::path copy = folder / fs::path(program).filename();
  if (!fs::exists(copy)) {
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  }
  return copy.string();
}

// The number of the write call of the process `pid` as the kernel shows it: the call numbers of
// this machine's processor, but those of the i386 ABI for a 32-bit x86 program (an i386 build on
// this x86-64 machine). An emulator's calls are the machine's own.
long WriteCallNumber(pid_t pid) {
  constexpr long kI386Write = 4;
  constexpr unsigned char kElfClass32 = 1;
  constexpr unsigned char kElfMachine386 = 3;
  std::ifstream program("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
  unsigned char header[20] = {};
  program.read(reinterpret_cast<char*>(header), sizeof header);
  const bool i386 = program && header[4] == kElfClass32 && header[18] == kElfMachine386;
  return i386 ? kI386Write : SYS_write;
}

}  // namespace

std::string PreloadForProgramHost(const std::string& library) {
  const char* folder = std::getenv("QUODCONV_PRELOAD_DIR");
  if (folder == nullptr || *folder == '\0') return library;
  const fs::path built = fs::absolute(fs::path(folder) / fs::path(library).filename());
  if (!fs::exists(built))
    throw std::runtime_error("QUODCONV_PRELOAD_DIR holds no " + built.string());
  return built.string();
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "quodconv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Tests make files read-only and folders unwritable; give the owner rights back to clean up.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

Tmpfs::Tmpfs(const fs::path& path, const std::string& options) : path_(path) {
  fs::create_directory(path_);
  const std::string with = options.empty() ? "" : "-o " + options + " ";
  mounted_ = ::geteuid() == 0 && Shell("mount -t tmpfs " + with + "quodconv-test " + Quoted(path_));
}

Tmpfs::~Tmpfs() {
  if (mounted_) Shell("umount " + Quoted(path_));
}

StartedProgram StartProgram(const fs::path& folder, const RunOptions& options,
                            const std::vector<std::string>* command) {
  static int serial = 0;
  ++serial;
  StartedProgram program;
  program.out_path = OutputFolder() / ("out-" + std::to_string(serial));
  program.err_path = OutputFolder() / ("err-" + std::to_string(serial));

  std::vector<std::string> words = command != nullptr     ? *command
                                   : options.user.empty() ? ProgramCommand()
                                                          : ProgramForAnyUser();
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  // A library preloaded into it must be one built for the program's host, and one that the user may
  // read too, wherever the build is.
  std::vector<std::string> environment = options.environment;
  constexpr std::string_view kPreload = "LD_PRELOAD=";
  for (auto& setting : environment) {
    if (!setting.starts_with(kPreload)) continue;
    std::string library = PreloadForProgramHost(setting.substr(kPreload.size()));
    if (!options.user.empty()) library = CopyForAnyUser(library);
    setting = std::string(kPreload) + library;
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::optional<std::pair<uid_t, gid_t>> identity;
  if (!options.user.empty()) {
    const struct passwd* entry = ::getpwnam(options.user.c_str());
    if (entry == nullptr) throw std::runtime_error("no user " + options.user);
    identity = std::pair(entry->pw_uid, entry->pw_gid);
  }

  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec, apart from the environment.
    int out = ::open(program.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(program.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (options.console >= 0) out = options.console;
    if (options.error_stream >= 0) err = options.error_stream;
    if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, ProgramIsForWindows() ? SIG_IGN : SIG_DFL);
      struct rlimit limit = {*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    if (options.memory_limit) {
      struct rlimit limit = {*options.memory_limit, *options.memory_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    for (int signal : options.ignored_signals) ::signal(signal, SIG_IGN);
    // A program ended by SIGQUIT leaves no core file among the files a test compares.
    struct rlimit no_core = {0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(127);
    for (auto& setting : environment) ::putenv(setting.data());
    if (identity && (::setgroups(0, nullptr) != 0 || ::setgid(identity->second) != 0 ||
                     ::setuid(identity->first) != 0)) {
      ::_exit(127);
    }
    if (options.close_output_streams) {
      ::close(1);
      ::close(2);
    }
    if (options.close_input_stream) ::close(0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  program.pid = pid;
  return program;
}

namespace {

// What a run left, once its process has ended with `status`.
RunResult Collect(const StartedProgram& program, int status) {
  RunResult result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = ReadFile(program.out_path);
  result.err_as_written = ReadFile(program.err_path);
  result.err = result.err_as_written;
  if (ProgramIsForWindows()) {
    for (std::size_t at = 0; (at = result.err.find("\r\n", at)) != std::string::npos;) {
      result.err.erase(at, 1);
    }
  }
  return result;
}

}  // namespace

RunResult FinishProgram(const StartedProgram& program) {
  int status = 0;
  while (::waitpid(program.pid, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  return Collect(program, status);
}

RunResult FinishProgramWithin(const StartedProgram& program, int seconds) {
  for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 10) {
    int status = 0;
    const pid_t ended = ::waitpid(program.pid, &status, WNOHANG);
    if (ended < 0 && errno != EINTR) Fail("waitpid");
    if (ended == program.pid) return Collect(program, status);
    ::usleep(10 * 1000);
  }
  ::kill(program.pid, SIGKILL);
  ADD_FAILURE() << "the program was still running after " << seconds << " s";
  return FinishProgram(program);
}

std::vector<std::string> ProgramForAnyUser() {
  std::vector<std::string> command = ProgramCommand();
  command.back() = CopyForAnyUser(command.back());
  return command;
}

bool ProgramIsEmulated() { return !ProgramIsForWindows() && ProgramCommand().size() > 1; }

bool ProgramIsForWindows() {
  const char* host = std::getenv("QUODCONV_HOST");
  return host != nullptr && std::string(host) == "windows";
}

bool ProgramIsSanitized() {
#ifdef QUODCONV_PROGRAM_SANITIZED
  return std::getenv("QUODCONV_COMMAND") == nullptr;
#else
  return false;
#endif
}

RunResult RunOnProgramHost(const fs::path& folder, const std::vector<std::string>& words) {
  std::vector<std::string> command = ProgramCommand();
  command.pop_back();
  command.insert(command.end(), words.begin(), words.end());
  return FinishProgram(StartProgram(folder, {}, &command));
}

std::vector<std::string> HelperCommand(const std::string& helper,
                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> command = ProgramCommand();
  const fs::path program = command.back();
  command.back() = (program.parent_path() / (helper + program.extension().string())).string();
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::vector<std::string> UnderCallFilter(const std::vector<std::string>& rules,
                                         std::string* why_not) {
  if (ProgramIsForWindows() || ProgramIsEmulated()) {
    *why_not = "a seccomp filter acts on the calls of the emulator, not on the program's";
    return {};
  }
  std::vector<std::string> command = {PreloadForProgramHost(CALL_FILTER)};
  command.insert(command.end(), rules.begin(), rules.end());
  command.push_back("--");
  // Tried first with no program: the filter's own exit status says what is lacking.
  ScratchFolder folder;
  const RunResult tried = FinishProgram(StartProgram(folder.path(), {}, &command));
  if (tried.exit_status != 0) {
    *why_not = "no such filter here: " + tried.err;
    return {};
  }
  for (const std::string& word : ProgramCommand()) command.push_back(word);
  return command;
}

RunResult RunProgram(const fs::path& folder, const RunOptions& options) {
  return FinishProgram(StartProgram(folder, options));
}

HeldAtProgressLine::HeldAtProgressLine(const fs::path& folder) {
  // How much the program writes before the progress line: the same as before the missing-file
  // message.
  ScratchFolder empty;
  const std::string missing = RunProgram(empty.path()).out;
  const std::size_t header = missing.find("Quodrel.doc file does not exist.");
  if (header == std::string::npos) throw std::runtime_error("no header: " + missing);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) Fail("pipe2");
  pipe_read_ = ends[0];
  const int size = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  if (size < 0) Fail("F_SETPIPE_SZ");
  const std::string filler(static_cast<std::size_t>(size) - header, 'x');
  if (::write(ends[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
    Fail("fill the pipe");
  }
  program_ = StartProgram(folder, {.console = ends[1]});
  ::close(ends[1]);

  // Held once it waits in a write to standard output (the call's number, then descriptor 1). The
  // program has written, and so is the program, not the test's fork of itself.
  const fs::path call = "/proc/" + std::to_string(program_.pid) + "/syscall";
  for (int tries = 0; tries < 10000; ++tries) {
    int available = 0;
    if (::ioctl(pipe_read_, FIONREAD, &available) == 0 && available == size) {
      const std::string waiting = std::to_string(WriteCallNumber(program_.pid)) + " 0x1 ";
      std::ifstream stream(call);
      std::string now;
      std::getline(stream, now);
      if (now.rfind(waiting, 0) == 0) return;
    }
    ::usleep(1000);
  }
  throw std::runtime_error("the program did not stop at the progress line");
}

HeldAtProgressLine::~HeldAtProgressLine() {
  if (pipe_read_ >= 0) ::close(pipe_read_);
}

RunResult HeldAtProgressLine::Release() {
  char drained[4096];
  while (::read(pipe_read_, drained, sizeof drained) > 0) {
  }
  return FinishProgram(program_);
}

RunOptions WithFaultLibrary(const fs::path& log, const std::vector<std::string>& settings) {
  RunOptions options{.environment = {"LD_PRELOAD=" FAULT_SHIM, "QUODCONV_FAULT_LOG=" + log.string(),
                                     // The sanitizer build must tolerate a library ahead of its
                                     // runtime.
                                     "ASAN_OPTIONS=verify_asan_link_order=0"}};
  options.environment.insert(options.environment.end(), settings.begin(), settings.end());
  return options;
}

std::vector<std::string> LogLines(const fs::path& log) {
  std::vector<std::string> lines;
  if (!fs::exists(log)) return lines;
  std::istringstream stream(ReadFile(log));
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

namespace {

// `options`, with the fault library preloaded and logging to `log`, with `settings`.
RunOptions WithFaultLibraryAdded(RunOptions options, const fs::path& log,
                                 const std::vector<std::string>& settings) {
  const RunOptions library = WithFaultLibrary(log, settings);
  options.environment.insert(options.environment.end(), library.environment.begin(),
                             library.environment.end());
  return options;
}

// A folder for the fault library's logs that the program may write as any user.
fs::path LogFolder() {
  static ScratchFolder logs;
  ::chmod(logs.path().c_str(), 0777);
  return logs.path();
}

fs::path NewLog(const char* kind) {
  static int serial = 0;
  return LogFolder() / (std::string(kind) + "-" + std::to_string(++serial));
}

}  // namespace

std::vector<std::string> OperationsIn(const fs::path& folder, RunOptions options) {
  const fs::path log = NewLog("count");
  RunResult result = RunProgram(folder, WithFaultLibraryAdded(std::move(options), log, {}));
  if (result.exit_status != 0) throw std::runtime_error("the counting run failed: " + result.err);
  return LogLines(log);
}

std::vector<std::string> OperationsOf(void (*prepare)(const fs::path& folder)) {
  ScratchFolder folder;
  prepare(folder.path());
  return OperationsIn(folder.path());
}

long PositionOf(const std::vector<std::string>& operations, const std::string& name, int nth) {
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (operations[i] == name && --nth == 0) return static_cast<long>(i + 1);
  }
  return 0;
}

StoppedAtOperation::StoppedAtOperation(const fs::path& folder, long operation, bool after,
                                       const std::vector<std::string>& settings, RunOptions options)
    : StoppedAtOperation(folder, std::vector<StopPoint>{{operation, after}}, settings,
                         std::move(options)) {}

StoppedAtOperation::StoppedAtOperation(const fs::path& folder, const std::vector<StopPoint>& stops,
                                       const std::vector<std::string>& settings,
                                       RunOptions options) {
  std::string list;
  for (const StopPoint& stop : stops) {
    if (!list.empty()) list += ",";
    list += std::to_string(stop.operation) + (stop.after ? "a" : "b");
  }
  std::vector<std::string> all = settings;
  all.push_back("QUODCONV_STOP_AT=" + list);
  log_ = NewLog("stop");
  program_ = StartProgram(folder, WithFaultLibraryAdded(std::move(options), log_, all));
  std::string problem;
  if (!WaitForStop(&problem)) {
    throw std::runtime_error("the program did not stop at " + list + ": " + problem);
  }
}

bool StoppedAtOperation::WaitForStop(std::string* problem) {
  int status = 0;
  while (::waitpid(program_.pid, &status, WUNTRACED) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  if (WIFSTOPPED(status)) return true;
  finished_ = true;
  ended_ = Collect(program_, status);
  *problem = "status " + std::to_string(status) + ", " + ended_->err;
  return false;
}

StoppedAtOperation::~StoppedAtOperation() {
  if (finished_) return;
  ::kill(program_.pid, SIGKILL);
  (void)FinishProgram(program_);
}

bool StoppedAtOperation::GoToNextStop(std::string* problem) {
  ::kill(program_.pid, SIGCONT);
  return WaitForStop(problem);
}

RunResult StoppedAtOperation::Continue() {
  if (ended_) return *ended_;
  finished_ = true;
  ::kill(program_.pid, SIGCONT);
  return FinishProgram(program_);
}

void ExpectOnlyTheDataFile(const fs::path& folder, const std::string& bytes,
                           const Keeping* before) {
  EXPECT_TRUE(ReadFile(folder / kDataFile) == bytes) << "the data file's bytes are not as expected";
  if (before != nullptr) {
    EXPECT_EQ(KeepingOf(folder / kDataFile), *before);
  }
  EXPECT_EQ(Entries(folder), std::set<std::string>{kDataFile});
}

void ExpectWholeAndTruthful(const RunResult& result, const ScratchFolder& folder,
                            const std::string& old_bytes, const Keeping* kept,
                            const std::string* leftover) {
  ASSERT_TRUE(fs::is_regular_file(folder / kDataFile)) << "the data file is missing";
  const std::string data = ReadFile(folder / kDataFile);
  const bool is_old = data == old_bytes;
  const bool is_new = data == ConvertedFrom(old_bytes);
  ASSERT_TRUE(is_old || is_new) << "the data file is neither the old nor the new one";
  if (kept != nullptr) {
    EXPECT_EQ(KeepingOf(folder / kDataFile), *kept);
  }

  // The notes before the last line: a leftover that the run removed (it came that far), and the
  // bytes that a converted file dropped.
  const fs::path temp = folder / kTempFile;
  const bool leftover_stays =
      leftover != nullptr && fs::exists(fs::symlink_status(temp)) && ReadFile(temp) == *leftover;
  // Windows removes a file marked for deletion as its handle closes, even a close that reports a
  // failure: a run that says it could not remove the leftover may have removed it all the same.
  const bool said_kept =
      ProgramIsForWindows() &&
      result.err.rfind("quodconv: cannot remove the leftover tempquod.$$$ in ", 0) == 0;
  std::string notes = leftover != nullptr && !leftover_stays && !said_kept
                          ? RemovedLeftoverNote(leftover->size())
                          : "";
  if (is_new) notes += DroppedNote(old_bytes);
  if (result.exit_status == 0) {
    EXPECT_TRUE(is_new) << "success reported, but the data file is the old one";
    EXPECT_EQ(result.err, notes);
  } else {
    EXPECT_EQ(result.exit_status, 1) << result.err;
    ASSERT_EQ(result.err.substr(0, notes.size()), notes) << result.err;
    const std::string last = result.err.substr(notes.size());
    EXPECT_EQ(last.rfind("quodconv: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << result.err;
    // The Windows program also meets its own checks of the data file failing in the sweep, and
    // then says that the file is still the old one.
    if (last.ends_with(kUnchanged) || last.ends_with(kNothingConverted) ||
        (ProgramIsForWindows() && last.ends_with(kStillOld))) {
      EXPECT_TRUE(is_old) << "said unchanged, but the data file is converted: " << result.err;
    } else if (last.ends_with(kNotDurable)) {
      EXPECT_TRUE(is_new) << "said converted, but the data file is the old one: " << result.err;
    } else {
      ADD_FAILURE() << "the message does not say what became of the data: " << result.err;
    }
  }
  if (fs::exists(fs::symlink_status(temp))) {
    EXPECT_TRUE(leftover_stays) << "the run left a temporary file of its own";
  }
  // The bytes after the last whole record: in a file of their own once the data file is the new
  // one; before that the data file has them, and the file goes, unless the line says it stays.
  const fs::path stray = folder / kStrayBytesFile;
  const bool stray_said_to_stay =
      result.err.find("; a copy of its bytes after the last whole record stays as " +
                      std::string(kStrayBytesFile) + " (") != std::string::npos;
  if (is_new && !StrayBytesOf(old_bytes).empty()) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stray))) << "the stray bytes were lost";
  }
  if (fs::exists(fs::symlink_status(stray))) {
    EXPECT_TRUE((is_new && !StrayBytesOf(old_bytes).empty()) || stray_said_to_stay)
        << "the run left the file of the stray bytes beside the old data file";
    EXPECT_TRUE(ReadFile(stray) == StrayBytesOf(old_bytes)) << "the stray bytes differ";
    if (kept != nullptr && is_new) {
      EXPECT_EQ(KeepingOf(stray), *kept) << "the stray bytes' file";
    }
  }
  auto entries = Entries(folder.path());
  entries.erase(kDataFile);
  entries.erase(kTempFile);
  entries.erase(kStrayBytesFile);
  EXPECT_TRUE(entries.empty()) << "the run left other files behind";
}

std::string ShownDirectory(const fs::path& folder) {
  std::string shown = fs::canonical(folder).string();
  if (ProgramIsForWindows()) {
    std::replace(shown.begin(), shown.end(), '/', '\\');
    shown = "Z:" + shown;
  }
  return shown;
}

std::string AsWrittenOnErrorStream(std::string lines) {
  if (!ProgramIsForWindows()) return lines;
  for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos; at += 2) {
    lines.insert(at, 1, '\r');
  }
  return lines;
}

std::string Filled(std::string expected, const fs::path& folder) {
  const std::string field = "{directory}";
  const std::string directory = ShownDirectory(folder);
  for (std::size_t at = expected.find(field); at != std::string::npos;
       at = expected.find(field, at + directory.size())) {
    expected.replace(at, field.size(), directory);
  }
  return expected;
}

std::string AfterHeader(const std::string& out, std::string* problem) {
  const std::string start = kBannerStart;
  const std::string after = kAfterBanner;
  std::size_t end = out.find(after);
  if (out.compare(0, start.size(), start) != 0 || end == std::string::npos) {
    *problem = "the console does not start with the banner and the title";
    return out;
  }
  std::string notice = out.substr(start.size(), end - start.size());
  if (notice.empty() || notice.find_first_of("\r\n") != std::string::npos) {
    *problem = "the maker's notice is not one line of text";
    return out;
  }
  problem->clear();
  return out.substr(end + after.size());
}

std::string MakeV1File(std::size_t records, std::size_t trailing, std::uint32_t seed) {
  std::string bytes(records * 355 + trailing, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // About one byte in eight is zero, so that a lost or shifted zero shows.
    byte = (state & 7) == 0 ? '\0' : static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string ConvertedFrom(const std::string& v1) {
  std::string v2;
  for (std::size_t start = 0; start + 355 <= v1.size(); start += 355) {
    v2.append(v1, start, 355);
    v2.push_back('\0');
  }
  return v2;
}

std::string StrayBytesOf(const std::string& v1) { return v1.substr(v1.size() / 355 * 355); }

std::set<std::string> EntriesAfterConverting(const std::string& v1) {
  if (StrayBytesOf(v1).empty()) return {kDataFile};
  return {kDataFile, kStrayBytesFile};
}

std::string DroppedNote(const std::string& v1, const std::string& stray_file) {
  const std::size_t dropped = StrayBytesOf(v1).size();
  if (dropped == 0) return "";
  if (dropped == 1) {
    return "quodconv: the last byte of quodrel.doc makes no whole record and was moved to " +
           stray_file + "\n";
  }
  return "quodconv: the last " + std::to_string(dropped) +
         " bytes of quodrel.doc make no whole record and were moved to " + stray_file + "\n";
}

std::string RemovedLeftoverNote(std::size_t bytes) {
  return "quodconv: removed a leftover tempquod.$$$ (" + std::to_string(bytes) +
         (bytes == 1 ? " byte" : " bytes") + ") from an earlier run\n";
}

std::ostream& operator<<(std::ostream& os, const Keeping& k) {
  os << "owner " << k.owner << " group " << k.group << " mode " << Octal(k.mode) << " flags "
     << Octal(static_cast<std::uint32_t>(k.flags)) << " attributes";
  for (const auto& [name, value] : k.attributes) os << " " << name << "(" << value.size() << ")";
  return os;
}

Keeping KeepingOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) Fail("lstat " + path.string());
  Keeping keeping{status.st_uid, status.st_gid, status.st_mode & 07777, {}, 0};
  if (S_ISREG(status.st_mode)) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &keeping.flags) == 0) {
      keeping.flags &= FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOW_FL;
    }
    if (file >= 0) ::close(file);
  }
  std::string names(65536, '\0');
  const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
  for (std::size_t at = 0; length > 0 && at < static_cast<std::size_t>(length);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    std::string value(65536, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    keeping.attributes[name] = value;
  }
  return keeping;
}

int ShellStatus(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Shell(const std::string& command) { return ShellStatus(command) == 0; }

bool HaveCommand(const std::string& name) { return Shell("command -v " + name); }

std::string Quoted(const fs::path& path) {
  // Appended piece by piece: g++ 12 warns, wrongly, of an overlap in "'" + path + "'".
  return std::string("'").append(path.string()).append("'");
}

std::string ReadFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  if (!stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string Octal(std::uint32_t value) {
  std::ostringstream stream;
  stream << '0' << std::oct << value;
  return stream.str();
}

}  // namespace quodconv_test
