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

// A sandbox's filter that answers calls with ENOSYS, which no filesystem answers for them: the
// data file may have what the calls would have shown, and the run is refused before the copy (a
// copy would meet the file-size limit first), the data file unchanged. The filesystem's own answer
// for what it does not have (EOPNOTSUPP) still means that there is nothing to keep.
struct FilterCase {
  const char* name;
  std::vector<std::string> filter;
  // Gives the data file what the filter hides; returns why the case cannot run here, or nothing.
  std::string (*prepare)(const fs::path& file);
  std::string error;  // empty: converted, with everything kept
};

class UnderAFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(UnderAFilter, NothingIsTakenForAbsentThatTheFilterHides) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const FilterCase& param = GetParam();
  std::string why_not;
  const auto command = UnderCallFilter(param.filter, &why_not);
  if (command.empty()) GTEST_SKIP() << why_not;
  ScratchFolder folder;
  const fs::path file = folder / kDataFile;
  const std::string old_bytes = MakeV1File(100);
  WriteFile(file, old_bytes);
  if (const std::string why = param.prepare(file); !why.empty()) GTEST_SKIP() << why;
  const Keeping before = KeepingOf(file);

  RunOptions options;
  if (!param.error.empty()) options.file_size_limit = 4096;
  RunResult result = FinishProgram(StartProgram(folder.path(), options, &command));

  EXPECT_EQ(result.err, Filled(param.error, folder.path()));
  EXPECT_EQ(result.exit_status, param.error.empty() ? 0 : 1);
  EXPECT_TRUE(ReadFile(file) == (param.error.empty() ? ConvertedFrom(old_bytes) : old_bytes));
  EXPECT_EQ(KeepingOf(file), before);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// An access list whose mask lets the group write, over a group that may only read, and an
// attribute of the user's: the mode's group bits are the mask, not the group's.
std::string AccessListAndAttribute(const fs::path& file) {
  if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
  if (::chmod(file.c_str(), 0640) != 0 || !Shell("setfacl -m u:nobody:rw- " + Quoted(file))) {
    return "this filesystem takes no access lists";
  }
  if (::setxattr(file.c_str(), "user.kept", "yes", 3, 0) != 0) {
    return "this filesystem takes no user attributes";
  }
  return "";
}

// chattr +dA: no dump, no access times.
std::string NoDumpNoAccessTimes(const fs::path& file) {
  const int handle = ::open(file.c_str(), O_RDONLY);
  int flags = 0;
  const bool set =
      handle >= 0 && ::ioctl(handle, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags |= FS_NODUMP_FL | FS_NOATIME_FL, ::ioctl(handle, FS_IOC_SETFLAGS, &flags) == 0);
  if (handle >= 0) ::close(handle);
  return set ? "" : "this filesystem has no inode flags";
}

std::string Nothing(const fs::path&) { return ""; }

INSTANTIATE_TEST_SUITE_P(
    Cases, UnderAFilter,
    testing::Values(
        FilterCase{"ExtendedAttributeCallsAnsweredEnosys",
                   {"xattr=ENOSYS"},
                   AccessListAndAttribute,
                   "quodconv: cannot keep the permissions of quodrel.doc in {directory}: Function "
                   "not implemented; quodrel.doc is unchanged\n"},
        FilterCase{"IoctlAnsweredEnosys",
                   {"ioctl=ENOSYS"},
                   NoDumpNoAccessTimes,
                   "quodconv: cannot keep the project ID and extent layout of quodrel.doc in "
                   "{directory}: Function not implemented; quodrel.doc is unchanged\n"},
        // What a filesystem without extended attributes answers: a file there has none.
        FilterCase{
            "ExtendedAttributeCallsAnsweredAsWithoutThem", {"xattr=EOPNOTSUPP"}, Nothing, ""}),
    CaseName());

}  // namespace
}  // namespace quodconv_test
