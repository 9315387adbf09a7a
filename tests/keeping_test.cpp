// What the converted file keeps of the old one: its owner and group, its permission bits, its
// access list and its extended attributes, on filesystems that have them and on those that do not.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

struct KeepCase {
  const char* name;
  // Prepares the data file (already written) and its folder; returns a text that tells why the
  // case cannot run here, or nothing.
  std::string (*prepare)(const ScratchFolder& folder);
};

class KeepsWhatTheOldFileHad : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepsWhatTheOldFileHad, AfterTheConversion) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);
  const std::string why_not = GetParam().prepare(folder);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const Keeping before = KeepingOf(folder / kDataFile);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes), &before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsWhatTheOldFileHad,
    testing::Values(
        // group::--- and mask rw-: the group's bits in the mode are the mask, not the group's.
        KeepCase{"AccessListWithANamedUserAndAMask",
                 [](const ScratchFolder& folder) -> std::string {
                   if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
                   const fs::path file = folder / kDataFile;
                   if (::chown(file.c_str(), 0, 65534) != 0 || ::chmod(file.c_str(), 0600) != 0 ||
                       !Shell("setfacl -m u:daemon:rw " + Quoted(file))) {
                     return "this filesystem takes no access lists";
                   }
                   return "";
                 }},
        // A new file in the folder takes the folder's default list; the old file had none.
        KeepCase{"FolderDefaultAccessList",
                 [](const ScratchFolder& folder) -> std::string {
                   if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
                   if (::chmod((folder / kDataFile).c_str(), 0640) != 0 ||
                       !Shell("setfacl -d -m u:nobody:rwx " + Quoted(folder.path()))) {
                     return "this filesystem takes no access lists";
                   }
                   return "";
                 }},
        // chmod 0600 after the entry: the mask is ---, and the named user's entry no more than a
        // record, which only the list itself shows.
        KeepCase{"AccessListWhoseMaskHidesANamedUser",
                 [](const ScratchFolder& folder) -> std::string {
                   if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
                   const fs::path file = folder / kDataFile;
                   if (!Shell("setfacl -m u:nobody:rw " + Quoted(file)) ||
                       ::chmod(file.c_str(), 0600) != 0) {
                     return "this filesystem takes no access lists";
                   }
                   return "";
                 }},
        // The same for the folder's default list on a file of its owner's alone: every entry that
        // the new file takes from it is masked, and must go all the same.
        KeepCase{"FolderDefaultAccessListOnAPrivateFile",
                 [](const ScratchFolder& folder) -> std::string {
                   if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
                   if (::chmod((folder / kDataFile).c_str(), 0600) != 0 ||
                       !Shell("setfacl -d -m u:nobody:rwx,g::---,o::--- " +
                              Quoted(folder.path()))) {
                     return "this filesystem takes no access lists";
                   }
                   return "";
                 }},
        // A list of the file's own, all masked, in a folder whose default list the new file
        // takes: the two lists differ in their entries alone.
        KeepCase{"MaskedAccessListInAFolderWithADefaultOne",
                 [](const ScratchFolder& folder) -> std::string {
                   if (!HaveCommand("setfacl")) return "no setfacl (package acl)";
                   const fs::path file = folder / kDataFile;
                   if (!Shell("setfacl -m u:daemon:rw " + Quoted(file)) ||
                       ::chmod(file.c_str(), 0600) != 0 ||
                       !Shell("setfacl -d -m u:nobody:rwx,g::---,o::--- " +
                              Quoted(folder.path()))) {
                     return "this filesystem takes no access lists";
                   }
                   return "";
                 }},
        KeepCase{"EmptyExtendedAttribute",
                 [](const ScratchFolder& folder) -> std::string {
                   if (::setxattr((folder / kDataFile).c_str(), "user.checked", "", 0, 0) != 0) {
                     return "this filesystem takes no user attributes";
                   }
                   return "";
                 }},
        KeepCase{"InodeFlagSynchronousUpdates",
                 [](const ScratchFolder& folder) -> std::string {
                   const int file = ::open((folder / kDataFile).c_str(), O_RDONLY);
                   int flags = 0;
                   const bool set =
                       file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags |= FS_SYNC_FL, ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0);
                   if (file >= 0) ::close(file);
                   return set ? "" : "this filesystem has no inode flags";
                 }},
        KeepCase{"UserExtendedAttribute",
                 [](const ScratchFolder& folder) -> std::string {
                   const std::string value = "copied from the office's disk";
                   if (::setxattr((folder / kDataFile).c_str(), "user.origin", value.data(),
                                  value.size(), 0) != 0) {
                     return "this filesystem takes no user attributes";
                   }
                   return "";
                 }},
        KeepCase{"InodeFlagsNoDumpAndNoAccessTimes",
                 [](const ScratchFolder& folder) -> std::string {
                   const int file = ::open((folder / kDataFile).c_str(), O_RDONLY);
                   int flags = 0;
                   const bool set = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 &&
                                    (flags |= FS_NODUMP_FL | FS_NOATIME_FL,
                                     ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0);
                   if (file >= 0) ::close(file);
                   return set ? "" : "this filesystem has no inode flags";
                 }},
        KeepCase{"OwnerAndGroupOfAnotherUser",
                 [](const ScratchFolder& folder) -> std::string {
                   const fs::path file = folder / kDataFile;
                   if (::chown(file.c_str(), 1234, 5678) != 0 || ::chmod(file.c_str(), 06754)) {
                     return "cannot give the file away here";
                   }
                   return "";
                 }}),
    CaseName());

// Copying tools keep a file's attributes but those that the machine's attribute configuration
// (/etc/xattr.conf) says to skip: another filesystem's own access list, for one, which would mean
// something else here. The converted file has the others, and not those.
TEST(ExtendedAttributes, AreKeptButThoseThatCopiesSkip) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(5);
  const fs::path file = folder / kDataFile;
  WriteFile(file, old_bytes);
  const std::map<std::string, std::string> kept = {{"user.origin", "the office's disk"},
                                                   {"trusted.checked", "2026-12-01"}};
  const std::map<std::string, std::string> skipped = {{"trusted.SGI_ACL_FILE", "xfs list"}};
  for (const auto& attributes : {kept, skipped}) {
    for (const auto& [name, value] : attributes) {
      if (::setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "this filesystem does not take the attribute " << name;
      }
    }
  }
  Keeping expected = KeepingOf(file);
  for (const auto& [name, value] : skipped) {
    ASSERT_EQ(expected.attributes.erase(name), 1u) << name << " was not set";
  }
  for (const auto& [name, value] : kept) ASSERT_EQ(expected.attributes.at(name), value);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(file) == ConvertedFrom(old_bytes));
  EXPECT_EQ(KeepingOf(file), expected);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// The folder, and the file's place in it, open to a user who is not root.
void OpenToEveryone(const ScratchFolder& folder) {
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
}

// Refused before the copy is made: a file-size limit far below the file's size would stop a copy
// with "File too large".
TEST(Owner, AFileOfAnotherUserIsRefusedBeforeAnyCopyAndLeftAsItWas) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ScratchFolder folder;
  OpenToEveryone(folder);
  const std::string old_bytes = MakeV1File(100);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), 0666), 0);
  const Keeping before = KeepingOf(folder / kDataFile);

  RunResult result = RunProgram(folder.path(), {.file_size_limit = 4096, .user = "nobody"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the owner of quodrel.doc in {directory} (root) when run "
                   "by nobody: this process may not give files away (it lacks the capability "
                   "CAP_CHOWN); run quodconv as the file's owner, or with that capability; "
                   "quodrel.doc is unchanged\n",
                   folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes, &before);
}

// The file's own, of a group that its owner is not in: the line names that group by its name, and
// the user the program runs as.
TEST(Group, ThatTheUserIsNotInIsRefusedByName) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  const struct group* daemon = ::getgrnam("daemon");
  if (nobody == nullptr || daemon == nullptr) GTEST_SKIP() << "no user nobody or group daemon";
  ScratchFolder folder;
  OpenToEveryone(folder);
  const std::string old_bytes = MakeV1File(10);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, daemon->gr_gid), 0);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), 0664), 0);
  const Keeping before = KeepingOf(folder / kDataFile);

  RunResult result = RunProgram(folder.path(), {.user = "nobody"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the group of quodrel.doc in {directory} (daemon) when "
                   "run by nobody: this process may not give files to a group it is not in (it "
                   "lacks the capability CAP_CHOWN); run quodconv as a member of that group, or "
                   "with that capability; quodrel.doc is unchanged\n",
                   folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes, &before);
}

// A member of more groups than a table of 1,024 holds converts a file of a group that comes late
// among them, and the file keeps it.
TEST(Group, OfAUserInMoreThan1024GroupsIsKept) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "taking many groups needs root";
  constexpr uid_t kUser = 12345;
  constexpr gid_t kOwnGroup = 12345;
  constexpr gid_t kFirstGroup = 100000;
  constexpr int kGroups = 1100;
  constexpr gid_t kFileGroup = kFirstGroup + 1050;
  ScratchFolder folder;
  OpenToEveryone(folder);
  const std::string old_bytes = MakeV1File(7);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), kUser, kFileGroup), 0);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), 0640), 0);
  const Keeping before = KeepingOf(folder / kDataFile);
  std::vector<std::string> command = {MANY_GROUPS, std::to_string(kUser), std::to_string(kOwnGroup),
                                      std::to_string(kFirstGroup), std::to_string(kGroups)};
  for (const std::string& word : ProgramForAnyUser()) command.push_back(word);

  RunResult result = FinishProgram(StartProgram(folder.path(), {}, &command));

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes), &before);
}

// A filesystem that refuses even root the file's owner (NFS with root squashing, say), shown by a
// preloaded fchown that fails with EPERM: found on the empty new file, before any record of the
// copy is written, and said as the filesystem's refusal.
TEST(Owner, RefusedToRootByTheFilesystemIsFoundBeforeTheCopy) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the refusal comes from a library preloaded into the program
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  const auto prepare = [](const fs::path& folder) {
    WriteFile(folder / kDataFile, MakeV1File(400));
    if (::chown((folder / kDataFile).c_str(), 1234, 5678) != 0) throw std::runtime_error("chown");
  };
  const auto operations = OperationsOf(prepare);
  const long fchown = PositionOf(operations, "fchown");
  ASSERT_GT(fchown, 0) << "the new file was never given its owner";
  ScratchFolder folder;
  prepare(folder.path());
  const std::string old_bytes = ReadFile(folder / kDataFile);
  const Keeping before = KeepingOf(folder / kDataFile);
  ScratchFolder logs;

  RunResult result = RunProgram(
      folder.path(), WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(fchown),
                                                     "QUODCONV_FAULT_ERRNO=EPERM"}));

  const std::string log = ReadFile(logs / "log");
  const std::size_t refused = log.find("fault fchown\n");
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_EQ(log.rfind("\nwrite\n", refused), std::string::npos)
      << "records were written before the refusal";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot keep the owner of quodrel.doc in {directory} "
                               "(1234): the filesystem refused it, even to root (Operation not "
                               "permitted); quodrel.doc is unchanged\n",
                               folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes, &before);
}

// A directory in which the user may not create files: the line names the directory and what it
// must allow, not the program's own temporary file.
TEST(Owner, ADirectoryThatLetsNoFileBeMadeIsNamed) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);

  RunResult result = RunProgram(folder.path(), {.user = "nobody"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot create a file in {directory}: Permission denied; the "
                   "directory must let you create and rename files; quodrel.doc is unchanged\n",
                   folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

// A set-group-ID file of a group that the user is not in, in a set-group-ID folder of that group:
// the new file gets the group from the folder, but the system drops the bit when the user sets it.
// Refused before the copy is made, as the owner is: a file-size limit below the file's size would
// stop a copy with "File too large".
TEST(Owner, ASetGroupIdBitThatTheSystemWouldDropIsRefused) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  const struct group* staff = ::getgrnam("staff");
  if (nobody == nullptr || staff == nullptr) GTEST_SKIP() << "no user nobody or group staff";
  ScratchFolder place;
  ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
  const fs::path folder = place / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, staff->gr_gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02777), 0);
  const std::string old_bytes = MakeV1File(100);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, staff->gr_gid), 0);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), 02664), 0);
  const Keeping before = KeepingOf(folder / kDataFile);

  RunResult result = RunProgram(folder, {.file_size_limit = 4096, .user = "nobody"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the set-group-ID bit of quodrel.doc in {directory} when "
                   "run by nobody: this process may not set it on a file of a group it is not in "
                   "(it lacks the capability CAP_FSETID); run quodconv as a member of the file's "
                   "group, or with that capability; quodrel.doc is unchanged\n",
                   folder));
  ExpectOnlyTheDataFile(folder, old_bytes, &before);
}

TEST(Owner, ConvertingItsOwnFileKeepsOwnerGroupAndMode) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchFolder folder;
  OpenToEveryone(folder);
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), 0664), 0);
  const Keeping before = KeepingOf(folder / kDataFile);

  RunResult result = RunProgram(folder.path(), {.user = "nobody"});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes), &before);
}

// A FAT image mounted through FUSE, as old data often comes: no owners, no modes, no attributes.
class FatVolume {
 public:
  FatVolume() {
    if (!fs::exists("/dev/fuse")) {
      skip_ = "no /dev/fuse on this machine";
      return;
    }
    if (!HaveCommand("fusefat") || !HaveCommand("mkfs.fat")) {
      skip_ = "no fusefat or mkfs.fat (packages fusefat, dosfstools)";
      return;
    }
    // FUSE 2 and FUSE 3 name their unmount helper differently; either serves.
    unmount_ = HaveCommand("fusermount3") ? "fusermount3 -u " : "fusermount -u ";
    image_ = place_ / "fat.img";
    mount_ = place_ / "mnt";
    fs::create_directory(mount_);
    if (!Shell("mkfs.fat -C " + Quoted(image_) + " 8192") ||
        !Shell("fusefat -o rw+ " + Quoted(image_) + " " + Quoted(mount_))) {
      skip_ = "cannot make and mount a FAT image here";
      return;
    }
    mounted_ = true;
  }
  ~FatVolume() {
    if (mounted_) Shell(unmount_ + Quoted(mount_));
  }
  const std::string& skip() const { return skip_; }
  const fs::path& path() const { return mount_; }

 private:
  ScratchFolder place_;
  fs::path image_, mount_;
  std::string skip_, unmount_;
  bool mounted_ = false;
};

// A same-size overwrite, which FAT's coarse times may not show: the lease tells.
TEST(FatVolume, AChangeByAnotherProgramDuringTheRunIsKept) {
  SKIP_UNLESS_POSIX_PROGRAM();
  FatVolume volume;
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const std::string old_bytes = MakeV1File(400, 0, 4);
  WriteFile(volume.path() / kDataFile, old_bytes);
  std::string changed = old_bytes;
  changed[5] = 'Z';

  HeldAtProgressLine program(volume.path());
  const int writer = ::open((volume.path() / kDataFile).c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, "Z", 1, 5), 1);
  ASSERT_EQ(::close(writer), 0);
  RunResult result = program.Release();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: quodrel.doc in {directory} changed while it was being converted; it "
                   "was left as the other program made it; it is still format 1.0; run quodconv "
                   "again when the other program is done\n",
                   volume.path()));
  EXPECT_TRUE(ReadFile(volume.path() / kDataFile) == changed)
      << "the other program's change was lost";
  EXPECT_EQ(Entries(volume.path()), std::set<std::string>{kDataFile});
}

TEST(FatVolume, ConvertsExactlyAndKeepsTheName) {
  SKIP_UNLESS_POSIX_PROGRAM();
  FatVolume volume;
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const std::string old_bytes = MakeV1File(40, 9);
  WriteFile(volume.path() / kDataFile, old_bytes);

  RunResult result = RunProgram(volume.path());

  EXPECT_EQ(result.err, DroppedNote(old_bytes));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(Entries(volume.path()), EntriesAfterConverting(old_bytes));
  EXPECT_TRUE(ReadFile(volume.path() / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_TRUE(ReadFile(volume.path() / kStrayBytesFile) == StrayBytesOf(old_bytes));
}

// As root, a tmpfs of its own in the scratch folder, whose mount point the hard-link note must
// name; otherwise, or where it cannot be mounted, the scratch folder itself. A scratch folder in a
// chroot or on a container's bind mount has no mount of its filesystem's root in sight, and there
// the note rightly gives no search. Unmounted however the test ends, before the scratch folder
// goes.
class LinksVolume {
 public:
  explicit LinksVolume(const fs::path& scratch) : top_(scratch) {
    if (::geteuid() != 0) return;
    fs::create_directory(scratch / "volume");
    if (Shell("mount -t tmpfs quodconv-links " + Quoted(scratch / "volume"))) {
      top_ = scratch / "volume";
      mounted_ = true;
    }
  }
  ~LinksVolume() {
    if (mounted_) Shell("umount " + Quoted(top_));
  }
  LinksVolume(const LinksVolume&) = delete;
  LinksVolume& operator=(const LinksVolume&) = delete;

  const fs::path& top() const { return top_; }
  bool own() const { return mounted_; }

 private:
  fs::path top_;
  bool mounted_ = false;
};

// A data file with other names (hard links): converted, and the user told how to find the names
// that still hold the old file, by a command that works after the run, when the name holds the
// new file, wherever on the filesystem the other names are: the search starts where the
// filesystem is mounted. Off a volume of its own, the search may meet folders that it cannot read.
struct HardLinkCase {
  const char* name;
  std::string data_folder;          // where the data file is, and the program runs
  std::vector<std::string> others;  // the data file's other names, in the scratch folder
  std::string said;                 // the note, up to the command
  std::string after;                // ... and after it
};

class HardLinks : public testing::TestWithParam<HardLinkCase> {};

TEST_P(HardLinks, TheOtherNamesKeepTheOldFileAndTheNoteFindsThem) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the emulator's own hard links are beyond this test
  const auto& param = GetParam();
  ScratchFolder scratch;
  const LinksVolume volume(scratch.path());
  const fs::path& top = volume.top();
  const fs::path folder = top / param.data_folder;
  fs::create_directories(folder);
  fs::create_directories(top / "old");
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);
  for (const auto& other : param.others) {
    fs::create_directories((top / other).parent_path());
    fs::create_hard_link(folder / kDataFile, top / other);
  }

  RunResult result = RunProgram(folder);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  if (!volume.own() && result.err.find("cannot be found here") != std::string::npos) {
    GTEST_SKIP() << "the scratch folder's filesystem is not mounted from its root in sight here "
                    "(a chroot or a bind mount), and a tmpfs needs root: no search to try";
  }
  const bool said = result.err.starts_with(param.said) && result.err.ends_with(param.after);
  const std::string command =
      said ? result.err.substr(param.said.size(),
                               result.err.size() - param.said.size() - param.after.size())
           : "";
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  std::vector<std::string> expected;
  for (const auto& other : param.others) {
    EXPECT_TRUE(ReadFile(top / other) == old_bytes) << other;
    expected.push_back(fs::canonical(top / other).string());
  }
  // The command as the user would paste it, in the folder, after the run.
  const fs::path listed = scratch / "listed";
  if (said) {
    Shell("(cd " + Quoted(folder) + " && " + command + " > " + Quoted(listed) + " 2> /dev/null)");
  }
  std::vector<std::string> found;
  std::istringstream lines(said ? ReadFile(listed) : "");
  for (std::string line; std::getline(lines, line);) found.push_back(line);

  ASSERT_TRUE(said) << result.err;
  if (volume.own()) {
    EXPECT_TRUE(command.starts_with("find " + top.string() + " ")) << command;
  }
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected) << command;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardLinks,
    testing::Values(
        HardLinkCase{"TwoNames",
                     ".",
                     {"backup.doc"},
                     "quodconv: quodrel.doc had 2 names; the other name keeps the format 1.0 "
                     "file; ",
                     " lists it\n"},
        HardLinkCase{"ThreeNames",
                     ".",
                     {"backup.doc", "old/kept.doc"},
                     "quodconv: quodrel.doc had 3 names; the other names keep the format 1.0 "
                     "file; ",
                     " lists them\n"},
        // The other name in another folder of the same filesystem, as a user keeps a copy.
        HardLinkCase{"OtherNameInAFolderBeside",
                     "data",
                     {"real/quodrel.doc"},
                     "quodconv: quodrel.doc had 2 names; the other name keeps the format 1.0 "
                     "file; ",
                     " lists it\n"}),
    CaseName());

// Converted, but the directory's flush failed after the rename: what the conversion left in the
// other name is said all the same, before the line that says the new name may not be on the disk.
TEST(HardLinks, AreToldOfWhenOnlyTheDirectorysFlushFails) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault comes from a library preloaded into the program
  ScratchFolder scratch;
  const LinksVolume volume(scratch.path());
  const fs::path& folder = volume.top();
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);
  fs::create_hard_link(folder / kDataFile, folder / "backup.doc");
  const auto operations = OperationsIn(folder);
  // The counting run converted the file: the fault run starts again from the same two names.
  fs::remove(folder / kDataFile);
  fs::remove(folder / "backup.doc");
  WriteFile(folder / kDataFile, old_bytes);
  fs::create_hard_link(folder / kDataFile, folder / "backup.doc");
  const long flush = PositionOf(operations, "fsync directory");
  ASSERT_GT(flush, 0);
  ScratchFolder logs;

  RunResult result = RunProgram(
      folder, WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(flush)}));

  EXPECT_EQ(result.exit_status, 1);
  struct stat other {};
  ASSERT_EQ(::stat((folder / "backup.doc").c_str(), &other), 0);
  const std::string inode = std::to_string(other.st_ino);
  const std::string note =
      "quodconv: quodrel.doc had 2 names; the other name keeps the format 1.0 "
      "file";
  const std::string flush_line = Filled(
      "quodconv: cannot flush the directory {directory}: Input/output error; quodrel.doc was "
      "converted but may not be on disk yet\n",
      folder);
  if (volume.own()) {
    EXPECT_EQ(result.err, note + "; find " + folder.string() + " -xdev -inum " + inode +
                              " lists it\n" + flush_line);
  } else {
    // Either note, as the scratch folder's mount allows; both name the inode.
    EXPECT_TRUE(result.err.starts_with(note)) << result.err;
    EXPECT_NE(result.err.find(inode), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with(flush_line)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
  }
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_TRUE(ReadFile(folder / "backup.doc") == old_bytes);
}

// Where only a folder of the filesystem is mounted in sight (a container's bind mount), no mount
// point would find every name: the note gives the inode and says why there is no command.
TEST(HardLinks, OnAFolderMountedAloneAreToldWithoutASearch) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the emulator's own hard links are beyond this test
  ScratchFolder scratch;
  LinksVolume volume(scratch.path());
  if (!volume.own()) GTEST_SKIP() << "mounting a volume of its own needs root";
  const fs::path bound = scratch / "bound";
  fs::create_directories(volume.top() / "shown" / "data");
  fs::create_directories(volume.top() / "shown" / "real");
  fs::create_directory(bound);
  ASSERT_TRUE(Shell("mount --bind " + Quoted(volume.top() / "shown") + " " + Quoted(bound)));
  const struct Unmount {
    fs::path bound;
    ~Unmount() { Shell("umount " + Quoted(bound)); }
  } unmount{bound};
  // The volume's own mount goes out of sight, an empty one in its place for the volume to unmount;
  // the bind mount alone holds the filesystem.
  ASSERT_TRUE(Shell("umount " + Quoted(volume.top()) + " && mount -t tmpfs quodconv-links " +
                    Quoted(volume.top())));
  const std::string old_bytes = MakeV1File(5);
  WriteFile(bound / "data" / kDataFile, old_bytes);
  fs::create_hard_link(bound / "data" / kDataFile, bound / "real" / kDataFile);
  struct stat other {};
  ASSERT_EQ(::stat((bound / "real" / kDataFile).c_str(), &other), 0);

  RunResult result = RunProgram(bound / "data");

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            "quodconv: quodrel.doc had 2 names; the other name keeps the format 1.0 "
            "file (inode " +
                std::to_string(other.st_ino) +
                "); where its filesystem is mounted cannot be found here, so no "
                "command to find it is given\n");
  EXPECT_TRUE(ReadFile(bound / "data" / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_TRUE(ReadFile(bound / "real" / kDataFile) == old_bytes);
}

// On FAT, with no lease to tell, another file renamed over the data file while it is read: the
// open file keeps its size and times (FUSE moves it aside), and only the name's identity shows it.
TEST(FatVolume, AnotherFileRenamedOverTheDataFileWithoutALeaseIsSeen) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  FatVolume volume;
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const fs::path dry = volume.path() / "dry";
  const fs::path folder = volume.path() / "data";
  fs::create_directory(dry);
  fs::create_directory(folder);
  WriteFile(dry / kDataFile, MakeV1File(400, 0, 4));
  const auto operations = OperationsIn(dry);
  const long lease = PositionOf(operations, "fcntl set lease");
  const long first_read = PositionOf(operations, "pread");
  ASSERT_GT(lease, 0);
  ASSERT_GT(first_read, lease);
  WriteFile(folder / kDataFile, MakeV1File(400, 0, 4));
  const std::string fresh = MakeV1File(7, 0, 6);

  StoppedAtOperation program(
      folder, first_read, /*after=*/false,
      {"QUODCONV_FAULT_AT=" + std::to_string(lease), "QUODCONV_FAULT_ERRNO=EINVAL"});
  WriteFile(folder / "fresh", fresh);
  fs::rename(folder / "fresh", folder / kDataFile);
  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: quodrel.doc in {directory} changed while it was being converted; it "
                   "was left as the other program made it; it is still format 1.0; run quodconv "
                   "again when the other program is done\n",
                   folder));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == fresh) << "the other program's file was replaced";
  EXPECT_EQ(Entries(folder), std::set<std::string>{kDataFile});
}

// On FAT through FUSE, where a rename moves an open target aside first, the data file is closed
// just before the rename: another file renamed over it in that moment is seen, and kept.
TEST(FatVolume, AnotherFileRenamedOverTheClosedDataFileJustBeforeTheRenameIsKept) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  FatVolume volume;
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const fs::path dry = volume.path() / "dry";
  const fs::path folder = volume.path() / "data";
  fs::create_directory(dry);
  fs::create_directory(folder);
  WriteFile(dry / kDataFile, MakeV1File(40, 0, 4));
  const auto operations = OperationsIn(dry);
  const long rename = PositionOf(operations, "rename");
  ASSERT_GT(rename, 0);
  long last_close = 0;  // the data file's, the last close before the rename
  for (long at = rename - 1; at > 0 && last_close == 0; --at) {
    if (operations[static_cast<std::size_t>(at - 1)] == "close") last_close = at;
  }
  ASSERT_GT(last_close, PositionOf(operations, "fsync file"))
      << "the data file is not closed before the rename";
  WriteFile(folder / kDataFile, MakeV1File(40, 0, 4));
  const std::string fresh = MakeV1File(7, 0, 6);

  StoppedAtOperation program(folder, last_close, /*after=*/true);
  WriteFile(volume.path() / "fresh", fresh);
  fs::rename(volume.path() / "fresh", folder / kDataFile);
  RunResult result = program.Continue();

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: quodrel.doc in {directory} changed while it was being converted; it "
                   "was left as the other program made it; it is still format 1.0; run quodconv "
                   "again when the other program is done\n",
                   folder));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == fresh) << "the other program's file was replaced";
  EXPECT_EQ(Entries(folder), std::set<std::string>{kDataFile});
}

}  // namespace
}  // namespace quodconv_test
