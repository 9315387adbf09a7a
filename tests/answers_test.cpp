// What the system answers, checked rather than taken on trust: a filesystem that takes a change
// and does not make it (FUSE filesystems such as bindfs), a sandbox's filter that answers calls
// with errors of its own, read-only filesystems, a directory that cannot be flushed. Each through
// the built program, on a filesystem or under a filter of the kind, or with the fault library.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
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
        folder.path(), WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(statx),
                                                       "QUODCONV_FAULT_ERRNO=EPERM"}));
  }

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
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

// A folder seen through bindfs, a FUSE filesystem that mirrors another folder, with `options`
// (--chown-ignore, --chmod-deny, ...): `source()` is the folder as it is stored, `path()` the
// mirror, which the program works in.
class Mirror {
 public:
  explicit Mirror(const std::string& options) {
    if (!fs::exists("/dev/fuse")) {
      skip_ = "no /dev/fuse on this machine";
      return;
    }
    if (!HaveCommand("bindfs")) {
      skip_ = "no bindfs (package bindfs)";
      return;
    }
    if (::geteuid() != 0) {
      skip_ = "giving files away through bindfs needs root";
      return;
    }
    unmount_ = HaveCommand("fusermount3") ? "fusermount3 -u " : "fusermount -u ";
    fs::create_directory(source());
    fs::create_directory(path());
    if (!Shell("bindfs " + options + " " + Quoted(source()) + " " + Quoted(path()))) {
      skip_ = "bindfs " + options + " cannot mount here";
      return;
    }
    mounted_ = true;
  }
  ~Mirror() {
    if (mounted_) Shell(unmount_ + Quoted(path()));
  }
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;
  const std::string& skip() const { return skip_; }
  fs::path source() const { return place_ / "stored"; }
  fs::path path() const { return place_ / "mirror"; }

 private:
  ScratchFolder place_;
  std::string skip_, unmount_;
  bool mounted_ = false;
};

// A filesystem that answers a change of owner, group or mode with success and does not make it,
// or refuses a change of mode: found on the empty new file, before the first record is written,
// and the run refused, the data file unchanged; a filesystem that keeps them converts.
struct MirrorCase {
  const char* name;
  const char* options;
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::string error;  // empty: converted, with everything kept
};

class IgnoringFilesystem : public testing::TestWithParam<MirrorCase> {};

TEST_P(IgnoringFilesystem, IsFoundBeforeTheCopy) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const MirrorCase& param = GetParam();
  Mirror mirror(param.options);
  if (!mirror.skip().empty()) GTEST_SKIP() << mirror.skip();
  const fs::path stored = mirror.source() / kDataFile;
  const std::string old_bytes = MakeV1File(400);
  WriteFile(stored, old_bytes);
  ASSERT_EQ(::chown(stored.c_str(), param.owner, param.group), 0);
  ASSERT_EQ(::chmod(stored.c_str(), param.mode), 0);
  const Keeping before = KeepingOf(stored);
  ScratchFolder logs;

  RunResult result = RunProgram(mirror.path(), WithFaultLibrary(logs / "log"));
  const auto log = LogLines(logs / "log");

  EXPECT_EQ(result.err, Filled(param.error, mirror.path()));
  EXPECT_EQ(result.exit_status, param.error.empty() ? 0 : 1);
  EXPECT_TRUE(ReadFile(stored) == (param.error.empty() ? ConvertedFrom(old_bytes) : old_bytes));
  EXPECT_EQ(KeepingOf(stored), before);
  EXPECT_EQ(Entries(mirror.source()), std::set<std::string>{kDataFile});
  if (!param.error.empty()) {
    EXPECT_EQ(std::count(log.begin(), log.end(), "write"), 0) << "records were written first";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoringFilesystem,
    testing::Values(
        MirrorCase{"KeepingEverything", "", 65534, 65534, 0640, ""},
        MirrorCase{"ChownIgnored", "--chown-ignore", 65534, 0, 0640,
                   "quodconv: cannot keep the owner of quodrel.doc in {directory} (nobody): the "
                   "filesystem ignored the change, and the new file would belong to root; "
                   "quodrel.doc is unchanged\n"},
        MirrorCase{"ChgrpIgnored", "--chgrp-ignore", 0, 65534, 0640,
                   "quodconv: cannot keep the group of quodrel.doc in {directory} (nogroup): the "
                   "filesystem ignored the change, and the new file would belong to group root; "
                   "quodrel.doc is unchanged\n"},
        MirrorCase{"ChmodIgnored", "--chmod-ignore", 0, 0, 0640,
                   "quodconv: cannot keep the permissions of quodrel.doc in {directory} (mode "
                   "640): the filesystem ignored the change, and the new file would have mode "
                   "600; quodrel.doc is unchanged\n"},
        MirrorCase{"ChmodRefused", "--chmod-deny", 0, 0, 0640,
                   "quodconv: cannot keep the permissions of quodrel.doc in {directory}: "
                   "Operation not permitted; quodrel.doc is unchanged\n"}),
    CaseName());

// A member of the file's group, who may give the new file that group, refused all the same by a
// filesystem that lets no group be changed (bindfs --chgrp-deny): the line says that the
// filesystem refused it to a member, not "even to root", which the user is not.
TEST(RefusingFilesystem, RefusesAGroupToItsMemberAndSaysSo) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (!HaveCommand("setpriv")) GTEST_SKIP() << "no setpriv (package util-linux)";
  const struct passwd* nobody = ::getpwnam("nobody");
  const struct group* staff = ::getgrnam("staff");
  if (nobody == nullptr || staff == nullptr) GTEST_SKIP() << "no user nobody or group staff";
  Mirror mirror("--chgrp-deny");
  if (!mirror.skip().empty()) GTEST_SKIP() << mirror.skip();
  ASSERT_EQ(::chmod(mirror.source().c_str(), 0777), 0);
  const fs::path stored = mirror.source() / kDataFile;
  const std::string old_bytes = MakeV1File(50);
  WriteFile(stored, old_bytes);
  ASSERT_EQ(::chown(stored.c_str(), nobody->pw_uid, staff->gr_gid), 0);
  ASSERT_EQ(::chmod(stored.c_str(), 0660), 0);
  const Keeping before = KeepingOf(stored);
  std::vector<std::string> command = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                      "--groups=" + std::to_string(staff->gr_gid)};
  for (const std::string& word : ProgramForAnyUser()) command.push_back(word);

  RunResult result = FinishProgram(StartProgram(mirror.path(), {}, &command));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot keep the group of quodrel.doc in {directory} "
                               "(staff): the filesystem refused it to a member of that group "
                               "(Operation not permitted); quodrel.doc is unchanged\n",
                               mirror.path()));
  EXPECT_TRUE(ReadFile(stored) == old_bytes);
  EXPECT_EQ(KeepingOf(stored), before);
  EXPECT_EQ(Entries(mirror.source()), std::set<std::string>{kDataFile});
}

// The same through the fault library's "noop" kind: one call that reports success and does
// nothing. Found where it happens, on the empty new file or once the records are written, and the
// run refused, the data file unchanged.
struct NoEffectCase {
  const char* name;
  // Makes the data file; returns why the case cannot run here, or nothing.
  std::string (*prepare)(const fs::path& file);
  const char* operation;  // the first of that name in a run is the one without effect
  bool before_the_copy;   // no record is written before the refusal
  std::string error;
};

class CallWithoutEffect : public testing::TestWithParam<NoEffectCase> {};

TEST_P(CallWithoutEffect, IsReadBackAndRefused) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault comes from a library preloaded into the program
  const NoEffectCase& param = GetParam();
  ScratchFolder folder;
  const fs::path file = folder / kDataFile;
  WriteFile(file, MakeV1File(400));
  if (const std::string why = param.prepare(file); !why.empty()) GTEST_SKIP() << why;
  const std::string old_bytes = ReadFile(file);
  const Keeping before = KeepingOf(file);
  ScratchFolder dry;
  WriteFile(dry / kDataFile, old_bytes);
  ASSERT_EQ(param.prepare(dry / kDataFile), "");
  const long position = PositionOf(OperationsIn(dry.path()), param.operation);
  ASSERT_GT(position, 0) << "no " << param.operation << " in a run";
  ScratchFolder logs;

  RunResult result =
      RunProgram(folder.path(),
                 WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(position),
                                                 "QUODCONV_FAULT_KIND=noop"}));
  const auto log = LogLines(logs / "log");

  ASSERT_GE(log.size(), static_cast<std::size_t>(position));
  EXPECT_EQ(log[position - 1], "fault " + std::string(param.operation));
  EXPECT_EQ(result.err, Filled(param.error, folder.path()));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(ReadFile(file) == old_bytes);
  EXPECT_EQ(KeepingOf(file), before);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  const bool written = std::find(log.begin(), log.end(), "write") != log.end();
  EXPECT_EQ(written, !param.before_the_copy);
}

std::string OfAnotherUser(const fs::path& file) {
  if (::geteuid() != 0) return "giving files away needs root";
  return ::chown(file.c_str(), 1234, 5678) == 0 && ::chmod(file.c_str(), 0640) == 0
             ? ""
             : "cannot give the file away here";
}

std::string GroupReadable(const fs::path& file) {
  return ::chmod(file.c_str(), 0640) == 0 ? "" : "cannot change the mode here";
}

std::string WithUserAttribute(const fs::path& file) {
  return ::setxattr(file.c_str(), "user.origin", "office", 6, 0) == 0
             ? ""
             : "this filesystem takes no user attributes";
}

std::string WithAccessList(const fs::path& file) {
  if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
  return ::chmod(file.c_str(), 0600) == 0 && Shell("setfacl -m u:daemon:r " + Quoted(file))
             ? ""
             : "this filesystem takes no access lists";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallWithoutEffect,
    testing::Values(
        NoEffectCase{"Owner", OfAnotherUser, "fchown", true,
                     "quodconv: cannot keep the owner of quodrel.doc in {directory} (1234): the "
                     "filesystem ignored the change, and the new file would belong to root; "
                     "quodrel.doc is unchanged\n"},
        // The mode is tried on the empty file: the first change of mode is ignored.
        NoEffectCase{"ModeOnTheEmptyFile", GroupReadable, "fchmod", true,
                     "quodconv: cannot keep the permissions of quodrel.doc in {directory} (mode "
                     "640): the filesystem ignored the change, and the new file would have mode "
                     "600; quodrel.doc is unchanged\n"},
        NoEffectCase{"ExtendedAttribute", WithUserAttribute, "fsetxattr", true,
                     "quodconv: cannot keep the extended attribute user.origin of quodrel.doc in "
                     "{directory}: the filesystem ignored it; quodrel.doc is unchanged\n"},
        // The access list is given once the records are written.
        NoEffectCase{"AccessList", WithAccessList, "fsetxattr", false,
                     "quodconv: cannot keep the access list of quodrel.doc in {directory}: the "
                     "filesystem ignored it; quodrel.doc is unchanged\n"}),
    CaseName());

// The directory's flush, after the rename: a filesystem that cannot flush a directory at all (fsync
// answers EINVAL, as on some FUSE and network filesystems) leaves nothing more to do, and a note
// says so; the close of the directory after a flush that succeeded tells nothing of the data.
struct DirectoryFlushCase {
  const char* name;
  const char* operation;  // the operation that fails, the first of that name after the flush's
  const char* error;      // by its name
  std::string said;
};

class AfterTheRename : public testing::TestWithParam<DirectoryFlushCase> {};

TEST_P(AfterTheRename, TheDirectorysFlushThatCannotBeHadIsNoFailure) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault comes from a library preloaded into the program
  const DirectoryFlushCase& param = GetParam();
  const std::string old_bytes = MakeV1File(50);
  const auto operations = OperationsFor(old_bytes);
  const long flush = PositionOf(operations, "fsync directory");
  ASSERT_GT(flush, 0);
  long position = 0;
  for (long at = flush; at <= static_cast<long>(operations.size()) && position == 0; ++at) {
    if (operations[static_cast<std::size_t>(at - 1)] == param.operation) position = at;
  }
  ASSERT_GT(position, 0) << "no " << param.operation << " from the directory's flush on";
  ScratchFolder folder;
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder logs;

  RunResult result = RunProgram(
      folder.path(),
      WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(position),
                                      "QUODCONV_FAULT_ERRNO=" + std::string(param.error)}));

  EXPECT_EQ(LogLines(logs / "log").at(static_cast<std::size_t>(position - 1)),
            "fault " + std::string(param.operation));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, Filled(param.said, folder.path()));
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfterTheRename,
    testing::Values(DirectoryFlushCase{"FlushOfADirectoryUnsupported", "fsync directory", "EINVAL",
                                       "quodconv: the directory {directory} cannot be flushed on "
                                       "its filesystem; the new name of quodrel.doc reaches the "
                                       "disk in the filesystem's own time\n"},
                    DirectoryFlushCase{"CloseOfTheFlushedDirectoryFails", "close", "EIO", ""}),
    CaseName());

// The same filesystem, with bytes after the last whole record: their file's directory flush, before
// the rename, cannot be had either, and is no failure there.
TEST(AfterTheRename, EveryDirectoryFlushThatCannotBeHadIsNoFailure) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault comes from a library preloaded into the program
  const std::string old_bytes = MakeV1File(50, 9);
  const auto operations = OperationsFor(old_bytes);
  std::string positions;
  for (int nth = 1; PositionOf(operations, "fsync directory", nth) > 0; ++nth) {
    if (!positions.empty()) positions += ",";
    positions += std::to_string(PositionOf(operations, "fsync directory", nth));
  }
  ASSERT_NE(positions.find(','), std::string::npos) << "fewer than two flushes of the directory";
  ScratchFolder folder;
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder logs;

  RunResult result =
      RunProgram(folder.path(), WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + positions,
                                                                "QUODCONV_FAULT_ERRNO=EINVAL"}));

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            DroppedNote(old_bytes) +
                Filled("quodconv: the directory {directory} cannot be flushed on its "
                       "filesystem; the new name of quodrel.doc reaches the disk in the "
                       "filesystem's own time\n",
                       folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(ReadFile(folder / kStrayBytesFile), StrayBytesOf(old_bytes));
  EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
}

// A folder "data" on a filesystem that lets nothing be written, made from `source` (a folder that
// holds "data"): a squashfs or erofs image, a read-only bind mount, or an overlay without an upper
// layer. `mount_point()` is where that filesystem is mounted.
class ReadOnlyVolume {
 public:
  ReadOnlyVolume(const std::string& kind, const fs::path& source) {
    if (::geteuid() != 0) {
      skip_ = "mounting needs root";
      return;
    }
    mount_ = place_ / "mount";
    fs::create_directory(mount_);
    const fs::path image = place_ / "image";
    std::string mount;
    if (kind == "squashfs" || kind == "erofs") {
      const std::string make = kind == "squashfs" ? "mksquashfs" : "mkfs.erofs";
      if (!HaveCommand(make)) {
        skip_ = "no " + make + " (package " + kind + (kind == "erofs" ? "-utils)" : "-tools)");
        return;
      }
      const std::string made =
          kind == "squashfs"
              ? "mksquashfs " + Quoted(source) + " " + Quoted(image) + " -noappend -quiet"
              : "mkfs.erofs --quiet " + Quoted(image) + " " + Quoted(source);
      if (!Shell(made)) {
        skip_ = made + " failed";
        return;
      }
      mount = "mount -t " + kind + " -o loop " + Quoted(image) + " " + Quoted(mount_);
    } else if (kind == "bind") {
      mount = "mount --bind " + Quoted(source) + " " + Quoted(mount_) +
              " && mount -o remount,bind,ro " + Quoted(mount_);
    } else {
      // Two lower layers and no upper one: the overlay is read-only.
      fs::create_directory(place_ / "empty");
      mount = "mount -t overlay quodconv-overlay -o lowerdir=" + source.string() + ":" +
              (place_ / "empty").string() + " " + Quoted(mount_);
    }
    if (!Shell(mount)) {
      skip_ = "the kernel cannot mount " + kind + " here";
      Shell("umount " + Quoted(mount_));
      return;
    }
    mounted_ = true;
  }
  ~ReadOnlyVolume() {
    if (mounted_ && !Shell("umount " + Quoted(mount_))) Shell("umount -l " + Quoted(mount_));
  }
  ReadOnlyVolume(const ReadOnlyVolume&) = delete;
  ReadOnlyVolume& operator=(const ReadOnlyVolume&) = delete;
  const std::string& skip() const { return skip_; }
  const fs::path& mount_point() const { return mount_; }
  fs::path folder() const { return mount_ / "data"; }

 private:
  ScratchFolder place_;
  fs::path mount_;
  std::string skip_;
  bool mounted_ = false;
};

// A data file where it cannot be written: on a read-only filesystem, where no chmod can help and
// the line says so, and where it is; and in format 2.0 already, which needs nothing written and so
// is no failure, whatever keeps it from being written.
struct ReadOnlyCase {
  const char* name;
  const char* kind;  // a ReadOnlyVolume's, or "" for the scratch folder's own filesystem
  bool version2;     // the file is in format 2.0 already
  mode_t mode;
  std::string user;  // who runs the program; the test's own user when empty
  bool owned_by_user = true;
};

class CannotBeWritten : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(CannotBeWritten, IsSaidForWhatItIsOrNeedsNothing) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const ReadOnlyCase& param = GetParam();
  ScratchFolder source;
  ASSERT_EQ(::chmod(source.path().c_str(), 0755), 0);
  fs::create_directory(source / "data");
  const std::string old_bytes = param.version2 ? ConvertedFrom(MakeV1File(20)) : MakeV1File(20);
  const fs::path stored = source / "data" / kDataFile;
  WriteFile(stored, old_bytes);
  if (!param.user.empty()) {
    const struct passwd* user = ::getpwnam(param.user.c_str());
    if (::geteuid() != 0 || user == nullptr) GTEST_SKIP() << "running as " << param.user;
    if (param.owned_by_user) {
      ASSERT_EQ(::chown(stored.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    ASSERT_EQ(::chmod((source / "data").c_str(), 0777), 0);
  }
  ASSERT_EQ(::chmod(stored.c_str(), param.mode), 0);
  std::optional<ReadOnlyVolume> volume;
  fs::path folder = source / "data";
  if (*param.kind != '\0') {
    volume.emplace(param.kind, source.path());
    if (!volume->skip().empty()) GTEST_SKIP() << volume->skip();
    folder = volume->folder();
  }
  const Keeping before = KeepingOf(folder / kDataFile);

  RunResult result = RunProgram(folder, {.user = param.user});

  std::string problem;
  if (param.version2) {
    EXPECT_EQ(AfterHeader(result.out, &problem),
              "Quodrel.doc is already in Quodrel 2.0 format.\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  } else {
    // An emulator gives statx's mount ID as 0: where the mount is cannot be known there.
    const std::string where =
        ProgramIsEmulated() ? "" : ", mounted at " + volume->mount_point().string();
    EXPECT_EQ(AfterHeader(result.out, &problem), "");
    EXPECT_EQ(result.err,
              Filled("quodconv: quodrel.doc in {directory} is on a read-only filesystem" + where +
                         "; copy the directory to a writable one and run quodconv "
                         "there; quodrel.doc is unchanged\n",
                     folder));
    EXPECT_EQ(result.exit_status, 1);
  }
  EXPECT_EQ(problem, "");
  ExpectOnlyTheDataFile(folder, old_bytes, &before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CannotBeWritten,
    testing::Values(ReadOnlyCase{"SquashfsReadOnlyFile", "squashfs", false, 0444, ""},
                    ReadOnlyCase{"SquashfsWritableFile", "squashfs", false, 0644, ""},
                    ReadOnlyCase{"Erofs", "erofs", false, 0444, ""},
                    ReadOnlyCase{"ReadOnlyBindMount", "bind", false, 0444, ""},
                    ReadOnlyCase{"OverlayWithoutAnUpperLayer", "overlay", false, 0644, ""},
                    ReadOnlyCase{"Version2OnSquashfs", "squashfs", true, 0444, ""},
                    ReadOnlyCase{"Version2OnAReadOnlyBindMount", "bind", true, 0644, ""},
                    ReadOnlyCase{"Version2MarkedReadOnly", "", true, 0444, ""},
                    ReadOnlyCase{"Version2MarkedReadOnlyByItsOwner", "", true, 0444, "nobody"},
                    ReadOnlyCase{"Version2OfAnotherUser", "", true, 0644, "nobody", false}),
    CaseName());

}  // namespace
}  // namespace quodconv_test
