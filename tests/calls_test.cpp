// The fault library sees every call that the program makes on its files: each call that the
// kernel sees on the data file, the new file, the file of the stray bytes, a leftover and the
// directory, as strace shows them, the library counts, so that the sweeps that make each counted
// call fail in turn leave none untried.

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"

namespace quodconv_test {
namespace {

// What a call is, counted alike on both sides: the system call's name, with the C library's many
// names for one call (fstat, lstat, stat and statx, which a 32-bit C library makes of all of them;
// the fcntl requests; the 64-bit forms of a 32-bit program) as one.
std::string KindOfSystemCall(const std::string& call) {
  static const std::map<std::string, std::string> kinds = {
      {"openat", "open"},      {"newfstatat", "stat"},     {"statx", "stat"},
      {"fcntl64", "fcntl"},    {"fstatfs64", "fstatfs"},   {"pread64", "pread"},
      {"renameat2", "rename"}, {"faccessat2", "faccessat"}};
  const auto kind = kinds.find(call);
  return kind == kinds.end() ? call : kind->second;
}

std::string KindOfCounted(const std::string& name) {
  static const std::map<std::string, std::string> kinds = {{"create", "open"},
                                                           {"open directory", "open"},
                                                           {"fstat", "stat"},
                                                           {"lstat", "stat"},
                                                           {"statx", "stat"},
                                                           {"fcntl lock", "fcntl"},
                                                           {"fcntl set lease", "fcntl"},
                                                           {"fcntl get lease", "fcntl"},
                                                           {"ioctl get flags", "ioctl"},
                                                           {"ioctl set flags", "ioctl"},
                                                           {"ioctl get project", "ioctl"},
                                                           {"ioctl set project", "ioctl"},
                                                           {"fsync file", "fsync"},
                                                           {"fsync directory", "fsync"},
                                                           {"fstatvfs", "fstatfs"}};
  const auto kind = kinds.find(name);
  return kind == kinds.end() ? name : kind->second;
}

// The calls of a strace log on `names` and on the descriptors opened on them, by kind. The
// directory stream that the listing opens is the C library's own: its look, its reads and its close
// happen inside opendir, readdir and closedir, which the library counts as "opendir" and "readdir".
std::map<std::string, int> CallsOnTheFiles(const std::string& trace,
                                           const std::set<std::string>& names) {
  static const std::regex call(R"(^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+))");
  static const std::regex named(R"(^(?:AT_FDCWD, )?"([^"]*)\")");
  static const std::regex handle(R"(^(\d+)(?:,|$))");
  std::map<int, bool> open;  // our descriptors, and whether each is the listing's stream
  std::map<std::string, int> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    if (!std::regex_search(line, parts, call)) continue;
    const std::string name = parts[1], arguments = parts[2];
    const int result = std::stoi(parts[3]);
    std::smatch argument;
    bool ours = false, listing = false;
    if (std::regex_search(arguments, argument, named)) {
      ours = names.contains(argument[1]);
      if (ours && name == "openat" && result >= 0) {
        listing = arguments.find("O_NONBLOCK") != std::string::npos &&
                  arguments.find("O_DIRECTORY") != std::string::npos;
        open[result] = listing;
      }
    } else if (std::regex_search(arguments, argument, handle)) {
      const auto held = open.find(std::stoi(argument[1]));
      ours = held != open.end();
      listing = ours && held->second;
      if (ours && name == "close") open.erase(held);
    }
    if (ours && !listing) ++calls[KindOfSystemCall(name)];
  }
  return calls;
}

TEST(FaultLibrary, CountsEveryCallOnTheFiles) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsEmulated()) GTEST_SKIP() << "strace would trace the emulator";
  if (!HaveCommand("strace")) GTEST_SKIP() << "no strace (package strace)";
  // A run with work for every step: a leftover, bytes after the last whole record, a second name,
  // an access list and an attribute.
  ScratchFolder folder;
  WriteFile(folder / kDataFile, MakeV1File(400, 9));
  WriteFile(folder / kTempFile, "left over\n");
  fs::create_hard_link(folder / kDataFile, folder / "other.doc");
  const std::string origin = "office";
  ASSERT_EQ(
      ::setxattr((folder / kDataFile).c_str(), "user.origin", origin.data(), origin.size(), 0), 0);
  ASSERT_TRUE(Shell("setfacl -m u:daemon:rw " + Quoted(folder / kDataFile)))
      << "no setfacl (package acl)";
  ScratchFolder logs;
  const fs::path trace = logs / "trace";
  const std::vector<std::string> program = ProgramForAnyUser();
  std::vector<std::string> command = {"strace", "-f", "-qq", "-o", trace.string(), "-E",
                                      "LD_PRELOAD=" + PreloadForProgramHost(FAULT_SHIM), "-E",
                                      "QUODCONV_FAULT_LOG=" + (logs / "log").string(),
                                      // A sanitized program's runtime need not come first,
                                      // and finds no leaks under a tracer.
                                      "-E", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  command.insert(command.end(), program.begin(), program.end());

  const RunResult result = FinishProgram(StartProgram(folder.path(), {}, &command));

  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::map<std::string, int> counted;
  for (const std::string& name : LogLines(logs / "log")) {
    if (name != "opendir" && name != "readdir") ++counted[KindOfCounted(name)];
  }
  const std::map<std::string, int> seen =
      CallsOnTheFiles(ReadFile(trace), {".", kDataFile, kTempFile, kStrayBytesFile, "other.doc"});
  EXPECT_GE(seen.size(), 15u) << "strace saw too few kinds of calls to tell";
  EXPECT_EQ(counted, seen);
}

}  // namespace
}  // namespace quodconv_test
