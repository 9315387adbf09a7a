// What the system answers, checked rather than taken on trust: a filesystem that takes a change
// and does not make it (FUSE filesystems such as bindfs), a sandbox's filter that answers calls
// with errors of its own, read-only filesystems, a directory that cannot be flushed. Each through
// the built program, on a filesystem or under a filter of the kind, or with the fault library.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

// The run's file operations, as the fault library names them, of a conversion of `old_bytes`.
std::vector<std::string> OperationsFor(const std::string& old_bytes) {
  ScratchFolder dry;
  WriteFile(dry / kDataFile, old_bytes);
  return OperationsIn(dry.path());
}

// The look at whether a file is mounted over the data file's name (statx's mount IDs) is a
// kindness: refused (as older container filters refuse statx, with EPERM), the run goes on, and
// the rename's own refusal stands in for it.
struct RefusedLookCase {
  const char* name;
  std::vector<std::string> filter;  // the filter's rules, or none
  int statx;                        // else: which statx the fault library refuses (from 1)
};

class RefusedLookAtTheMount : public testing::TestWithParam<RefusedLookCase> {};

TEST_P(RefusedLookAtTheMount, LeavesItToTheRename) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const RefusedLookCase& param = GetParam();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(50);
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder logs;

  RunResult result;
  if (!param.filter.empty()) {
    std::string why_not;
    const auto command = UnderCallFilter(param.filter, &why_not);
    if (command.empty()) GTEST_SKIP() << why_not;
    result = FinishProgram(StartProgram(folder.path(), {}, &command));
  } else {
    const long statx = PositionOf(OperationsFor(old_bytes), "statx", param.statx);
    ASSERT_GT(statx, 0) << "no statx " << param.statx;
    result = RunProgram(
        folder.path(),
        WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(statx),
                                        "QUODCONV_FAULT_ERRNO=" + std::to_string(EPERM)}));
  }

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLookAtTheMount,
    testing::Values(RefusedLookCase{"EveryStatxRefusedByAFilter", {"statx=EPERM"}, 0},
                    RefusedLookCase{"TheDataFilesStatxRefused", {}, 1},
                    RefusedLookCase{"TheDirectorysStatxRefused", {}, 2}),
    CaseName());

// ... and a file mounted over the data file's name, with statx refused: the rename cannot replace
// it, and says so, and neither file changes.
TEST(RefusedLookAtTheMount, AFileMountedOverTheNameIsRefusedByTheRename) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string why_not;
  const auto command = UnderCallFilter({"statx=EPERM"}, &why_not);
  if (command.empty()) GTEST_SKIP() << why_not;
  ScratchFolder place;
  const fs::path folder = place / "data";
  fs::create_directory(folder);
  const std::string under_bytes = MakeV1File(3, 0, 1);
  const std::string mounted_bytes = MakeV1File(4, 0, 2);
  WriteFile(folder / kDataFile, under_bytes);
  WriteFile(place / "other.doc", mounted_bytes);
  if (!Shell("mount --bind " + Quoted(place / "other.doc") + " " + Quoted(folder / kDataFile))) {
    GTEST_SKIP() << "cannot bind-mount a file here";
  }

  RunResult result = FinishProgram(StartProgram(folder, {}, &command));
  const bool mounted_kept = ReadFile(folder / kDataFile) == mounted_bytes;
  const auto entries = Entries(folder);
  Shell("umount " + Quoted(folder / kDataFile));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot replace quodrel.doc in {directory}: Device or "
                               "resource busy; quodrel.doc is unchanged\n",
                               folder));
  EXPECT_TRUE(mounted_kept);
  EXPECT_EQ(entries, std::set<std::string>{kDataFile});
  EXPECT_TRUE(ReadFile(folder / kDataFile) == under_bytes);
  EXPECT_TRUE(ReadFile(place / "other.doc") == mounted_bytes);
}

}  // namespace
}  // namespace quodconv_test
