// What the converted file keeps in each filesystem's own terms (btrfs compression and copy on
// write, xfs and ext4 project IDs and extent hints), and the refusals that come before the copy:
// for what the process may not do, for a folder that would not take the file's project, for
// attributes too many to read, for a file mounted over the data file. Each on the filesystem where
// it happens, made on an image for the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

// A filesystem of the kernel's on an image of its own, mounted through a loop device (freed again
// as it is unmounted), with an empty folder on it for the data file.
class Volume {
 public:
  Volume(const std::string& type, const std::string& size, const std::string& make_options,
         const std::string& mount_options) {
    if (::geteuid() != 0) {
      skip_ = "mounting an image needs root";
      return;
    }
    if (!HaveCommand("mkfs." + type) || !HaveCommand("losetup")) {
      skip_ = "no mkfs." + type + " or losetup";
      return;
    }
    const fs::path image = place_ / "image";
    mount_ = place_ / "mount";
    fs::create_directory(mount_);
    if (!Shell("truncate -s " + size + " " + Quoted(image) + " && mkfs." + type + " -q " +
               make_options + " " + Quoted(image))) {
      skip_ = "mkfs." + type + " failed";
      return;
    }
    if (!Shell("mount -t " + type + " -o loop" + (mount_options.empty() ? "" : ",") +
               mount_options + " " + Quoted(image) + " " + Quoted(mount_))) {
      skip_ = "the kernel cannot mount " + type + " made with \"" + make_options + "\" here";
      return;
    }
    mounted_ = true;
    folder_ = mount_ / "data";
    fs::create_directory(folder_);
  }
  ~Volume() {
    if (mounted_ && !Shell("umount " + Quoted(mount_))) Shell("umount -l " + Quoted(mount_));
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const std::string& skip() const { return skip_; }
  const fs::path& folder() const { return folder_; }

 private:
  ScratchFolder place_;
  fs::path mount_, folder_;
  bool mounted_ = false;
  std::string skip_;
};

// A format 1.0 file that compresses well: records of text, as a data file's often are.
std::string CompressibleV1File(std::size_t records) {
  std::string bytes;
  for (std::size_t i = 0; i < records; ++i) {
    std::string record = "record " + std::to_string(i) + ": ";
    while (record.size() < 355) record += "the office's accounts, line by line; ";
    record.resize(355);
    bytes += record;
  }
  return bytes;
}

int FlagsOf(const fs::path& path) {
  const int file = ::open(path.c_str(), O_RDONLY);
  int flags = -1;
  if (file < 0 || ::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (file >= 0) ::close(file);
  return flags;
}

bool SetFlags(const fs::path& path, int added) {
  const int file = ::open(path.c_str(), O_RDONLY);
  int flags = 0;
  const bool set = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= added, ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0);
  if (file >= 0) ::close(file);
  return set;
}

std::optional<struct fsxattr> ExtendedFlagsOf(const fs::path& path) {
  const int file = ::open(path.c_str(), O_RDONLY);
  struct fsxattr attributes {};
  const bool read = file >= 0 && ::ioctl(file, FS_IOC_FSGETXATTR, &attributes) == 0;
  if (file >= 0) ::close(file);
  if (!read) return std::nullopt;
  return attributes;
}

bool ChangeExtendedFlags(const fs::path& path, const std::function<void(struct fsxattr&)>& change) {
  const int file = ::open(path.c_str(), O_RDONLY);
  struct fsxattr attributes {};
  const bool set = file >= 0 && ::ioctl(file, FS_IOC_FSGETXATTR, &attributes) == 0 &&
                   (change(attributes), ::ioctl(file, FS_IOC_FSSETXATTR, &attributes) == 0);
  if (file >= 0) ::close(file);
  return set;
}

// The project ID and what the owner may set of the layout, as FSGETXATTR gives them.
std::string LayoutOf(const fs::path& path) {
  const auto attributes = ExtendedFlagsOf(path);
  if (!attributes) return "none";
  constexpr unsigned kLayoutFlags = FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG |
                                    FS_XFLAG_FILESTREAM | FS_XFLAG_COWEXTSIZE;
  return "project " + std::to_string(attributes->fsx_projid) + ", flags " +
         Octal(attributes->fsx_xflags & kLayoutFlags) + ", extent size " +
         std::to_string(attributes->fsx_extsize) + ", copy-on-write extent size " +
         std::to_string(attributes->fsx_cowextsize);
}

// How many of the file's extents are stored encoded (compressed, on btrfs), and how many it has,
// once its data are on the disk.
std::pair<int, int> EncodedExtents(const fs::path& path) {
  const int file = ::open(path.c_str(), O_RDONLY);
  if (file < 0) return {-1, -1};
  constexpr int kRoom = 1024;
  std::vector<char> buffer(sizeof(struct fiemap) + kRoom * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kRoom;
  const bool mapped = ::ioctl(file, FS_IOC_FIEMAP, map) == 0;
  ::close(file);
  if (!mapped) return {-1, -1};
  int encoded = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_ENCODED) ++encoded;
  }
  return {encoded, static_cast<int>(map->fm_mapped_extents)};
}

std::string AttributeOf(const fs::path& path, const char* name) {
  std::string value(256, '\0');
  const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (size < 0) return "(none)";
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// qemu-user answers FS_IOC_FSGETXATTR and FS_IOC_FSSETXATTR with ENOSYS, and gives statx's mount ID
// as 0: an emulated program sees neither project IDs nor mount points.
constexpr char kEmulatorHasNoExtendedFlags[] =
    "the emulator passes no FS_IOC_FSGETXATTR or FS_IOC_FSSETXATTR on to the kernel";
constexpr char kEmulatorHasNoMountIds[] = "the emulator gives statx's mount ID as 0";

// What a filesystem keeps beside a file's bytes, set on the data file while it is still empty, so
// that its data are stored accordingly, and checked on the converted file.
struct VolumeCase {
  const char* name;
  const char* type;
  const char* size;
  const char* make_options;
  const char* mount_options;
  // Sets it on the empty data file; returns why the case cannot run here, or nothing.
  std::string (*prepare)(const fs::path& file);
  // What the case compares, before and after.
  std::string (*look)(const fs::path& file);
};

class KeepsWhatTheFilesystemKeeps : public testing::TestWithParam<VolumeCase> {};

TEST_P(KeepsWhatTheFilesystemKeeps, OnTheEmptyNewFile) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const VolumeCase& param = GetParam();
  if (ProgramIsEmulated() && param.look == LayoutOf) GTEST_SKIP() << kEmulatorHasNoExtendedFlags;
  Volume volume(param.type, param.size, param.make_options, param.mount_options);
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const fs::path file = volume.folder() / kDataFile;
  WriteFile(file, "");
  if (const std::string why_not = param.prepare(file); !why_not.empty()) GTEST_SKIP() << why_not;
  const std::string old_bytes = CompressibleV1File(3000);
  {
    // Written into the prepared file, not in place of it.
    const int data = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(data, 0);
    ASSERT_EQ(::write(data, old_bytes.data(), old_bytes.size()),
              static_cast<ssize_t>(old_bytes.size()));
    ASSERT_EQ(::fsync(data), 0);
    ::close(data);
  }
  const std::string before = param.look(file);
  const Keeping keeping = KeepingOf(file);

  RunResult result = RunProgram(volume.folder());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(file) == ConvertedFrom(old_bytes));
  EXPECT_EQ(param.look(file), before);
  EXPECT_EQ(KeepingOf(file), keeping);
  EXPECT_EQ(Entries(volume.folder()), (std::set<std::string>{kDataFile}));
}

std::string NoCompressionLook(const fs::path& file) {
  const auto [encoded, extents] = EncodedExtents(file);
  return std::string("no-compression flag ") + ((FlagsOf(file) & FS_NOCOMP_FL) ? "on" : "off") +
         ", " + std::to_string(encoded) + " compressed extents" +
         (extents > 0 ? "" : " (no extents)");
}

// What a command of the machine's own writes on its standard output.
std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    ::pclose(pipe);
  }
  return output;
}

// The compression methods of the data extents in the btrfs filesystem that holds `file`, the only
// file on it, read from its tree as the disk holds it once synced (FIEMAP tells that an extent
// is compressed, not how).
std::string CompressionMethodsOnDisk(const fs::path& file) {
  const std::string folder = Quoted(file.parent_path());
  return Output("btrfs filesystem sync " + folder +
                " >/dev/null && btrfs inspect-internal dump-tree -t 5 \"$(findmnt -n -o SOURCE "
                "--target " +
                folder + ")\" | grep -o 'compression [0-9]* ([a-z]*)' | sort -u");
}

std::string CompressionPropertyLook(const fs::path& file) {
  return "compression " + AttributeOf(file, "btrfs.compression") + ", extents:\n" +
         CompressionMethodsOnDisk(file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsWhatTheFilesystemKeeps,
    testing::Values(
        // chattr +m on a mount that compresses: the data stay stored as they are.
        VolumeCase{"BtrfsNoCompression", "btrfs", "128M", "-f", "compress=zstd",
                   [](const fs::path& file) -> std::string {
                     return SetFlags(file, FS_NOCOMP_FL) ? "" : "no no-compression flag here";
                   },
                   NoCompressionLook},
        // btrfs property set quodrel.doc compression zstd, on a mount that does not compress.
        VolumeCase{"BtrfsCompressionProperty", "btrfs", "128M", "-f", "",
                   [](const fs::path& file) -> std::string {
                     if (!HaveCommand("findmnt")) return "no findmnt (package util-linux)";
                     return ::setxattr(file.c_str(), "btrfs.compression", "zstd", 4, 0) == 0
                                ? ""
                                : "no compression property here";
                   },
                   CompressionPropertyLook},
        // chattr +C: no copy on write, which takes effect only on an empty file.
        VolumeCase{"BtrfsNoCopyOnWrite", "btrfs", "128M", "-f", "",
                   [](const fs::path& file) -> std::string {
                     return SetFlags(file, FS_NOCOW_FL) ? "" : "no no-copy-on-write flag here";
                   },
                   [](const fs::path& file) -> std::string {
                     return (FlagsOf(file) & FS_NOCOW_FL) ? "no copy on write" : "copy on write";
                   }},
        // xfs_io -c 'chproj 42' -c 'extsize 1m' -c 'chattr +f'.
        VolumeCase{"XfsProjectExtentSizeAndNoDefrag", "xfs", "300M", "-f", "",
                   [](const fs::path& file) -> std::string {
                     return ChangeExtendedFlags(file,
                                                [](struct fsxattr& attributes) {
                                                  attributes.fsx_projid = 42;
                                                  attributes.fsx_xflags |=
                                                      FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG;
                                                  attributes.fsx_extsize = 1 << 20;
                                                })
                                ? ""
                                : "no project IDs or extent hints here";
                   },
                   LayoutOf},
        // chattr -p 42, on ext4 made with project IDs.
        VolumeCase{"Ext4Project", "ext4", "64M", "-F -I 256 -O project,quota", "",
                   [](const fs::path& file) -> std::string {
                     return ChangeExtendedFlags(
                                file,
                                [](struct fsxattr& attributes) { attributes.fsx_projid = 42; })
                                ? ""
                                : "no project IDs here";
                   },
                   LayoutOf}),
    CaseName());

// Room for the new file, made sure of before its first record: reserved where that costs nothing
// (ext4), and on tmpfs, where a reservation would zero every page ahead of the copy, only looked
// at (a full one is refused before the copy too: tests/program_test.cpp). Seen at the copy's first
// write, by the blocks that the new file holds then.
struct ReservationCase {
  const char* name;
  const char* type;
  bool reserved;  // the new file holds blocks for its whole length before its first write
};

class RoomForTheNewFile : public testing::TestWithParam<ReservationCase> {};

TEST_P(RoomForTheNewFile, IsReservedOnlyWhereThatCostsNothing) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const ReservationCase& param = GetParam();
  std::optional<Volume> volume;
  ScratchFolder place;
  fs::path folder = place / "tmpfs";
  std::optional<Tmpfs> tmpfs;
  if (std::string(param.type) == "tmpfs") {
    tmpfs.emplace(folder);
    if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  } else {
    volume.emplace(param.type, "64M", "-F", "");
    if (!volume->skip().empty()) GTEST_SKIP() << volume->skip();
    folder = volume->folder();
  }
  const std::string old_bytes = MakeV1File(3000);
  WriteFile(folder / kDataFile, old_bytes);
  ScratchFolder dry;
  WriteFile(dry / kDataFile, old_bytes);
  const long first_write = PositionOf(OperationsIn(dry.path()), "write");
  ASSERT_GT(first_write, 0);

  std::uint64_t held = 0;
  RunResult result;
  {
    StoppedAtOperation program(folder, first_write);
    struct stat status;
    if (::stat((folder / kTempFile).c_str(), &status) == 0) {
      held = static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
    result = program.Continue();
  }

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  const std::uint64_t length = 3000 * 356;
  if (param.reserved) {
    EXPECT_GE(held, length) << "the new file's room was not reserved";
  } else {
    EXPECT_LT(held, length) << "the new file's room was reserved, and its pages written twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomForTheNewFile,
                         testing::Values(ReservationCase{"Ext4", "ext4", true},
                                         ReservationCase{"Tmpfs", "tmpfs", false}),
                         CaseName());

// Where the room is reserved (ext4), what the reservation meets stops the run before the first
// record: a quota out of room (here the fault library's EDQUOT), a disk with no room for all of a
// new file past 4 GiB (whose length no 32-bit figure holds), and, for a user other than root, a
// disk whose free blocks are root's alone; the line gives what the user may use.
struct ReservationRefusalCase {
  const char* name;
  std::string make_options;  // for mkfs.ext4
  void (*prepare)(const fs::path& folder);
  std::string user;
  std::vector<std::string> fault;  // at the reservation, where given
  // The line's room: the new file's length, and whether the free bytes follow.
  std::uint64_t needed;
  const char* reason;
  bool free_given;
};

class ReservationRefusal : public testing::TestWithParam<ReservationRefusalCase> {};

TEST_P(ReservationRefusal, StopsTheRunBeforeTheFirstRecord) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault and the log come from a library preloaded into it
  const ReservationRefusalCase& param = GetParam();
  Volume volume("ext4", "64M", param.make_options, "");
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const fs::path folder = volume.folder();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  param.prepare(folder);
  const std::uintmax_t length = fs::file_size(folder / kDataFile);
  std::vector<std::string> settings = param.fault;
  if (!settings.empty()) {
    const long reservation = PositionOf(OperationsIn(folder, {.user = param.user}), "fallocate");
    ASSERT_GT(reservation, 0) << "no reservation on ext4";
    settings.push_back("QUODCONV_FAULT_AT=" + std::to_string(reservation));
    // The counting run converted it: the same file again.
    fs::remove_all(folder);
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    param.prepare(folder);
  }
  ScratchFolder logs;
  ::chmod(logs.path().c_str(), 0777);
  RunOptions options = WithFaultLibrary(logs / "log", settings);
  options.user = param.user;

  RunResult result = RunProgram(folder, options);
  const std::string log = ReadFile(logs / "log");
  struct statvfs after;
  ASSERT_EQ(::statvfs(folder.c_str(), &after), 0);
  // What this user may use: without the blocks kept for root, but for root.
  const std::uint64_t free_bytes =
      static_cast<std::uint64_t>(param.user.empty() ? after.f_bfree : after.f_bavail) *
      after.f_frsize;

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(
      result.err,
      Filled("quodconv: cannot write tempquod.$$$ in {directory}: " + std::string(param.reason) +
                 " (the new file needs " + std::to_string(param.needed) + " bytes" +
                 (param.free_given ? "; " + std::to_string(free_bytes) + " are free there"
                                   : std::string()) +
                 "); quodrel.doc is unchanged\n",
             folder));
  EXPECT_EQ(log.find("\nwrite\n"), std::string::npos) << "records were written first";
  EXPECT_EQ(fs::file_size(folder / kDataFile), length);
  EXPECT_EQ(Entries(folder), std::set<std::string>{kDataFile});
}

// 12,100,000 records, 4,295,500,000 bytes, sparse: 4,307,600,000 bytes new.
void DataFilePastFourGiB(const fs::path& folder) {
  ASSERT_TRUE(Shell("truncate -s 4295500000 " + Quoted(folder / kDataFile)));
}

// 21 MB of records, nobody's, on a disk of 64 MB of which half is root's alone, and 20 MB more
// taken by root: root would have some room left there, nobody none.
void NobodysDataFileOfTwentyMegabytes(const fs::path& folder) {
  WriteFile(folder / kDataFile, MakeV1File(60'000));
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_TRUE(Shell("fallocate -l 20M " + Quoted(folder / ".." / "roots")));
}

void PlainDataFileOfAThousandRecords(const fs::path& folder) {
  WriteFile(folder / kDataFile, MakeV1File(1000));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReservationRefusal,
                         testing::Values(ReservationRefusalCase{"AQuotaWithoutRoom",
                                                                "",
                                                                PlainDataFileOfAThousandRecords,
                                                                "",
                                                                {"QUODCONV_FAULT_ERRNO=EDQUOT"},
                                                                356'000,
                                                                "Disk quota exceeded",
                                                                false},
                                         ReservationRefusalCase{"ANewFilePastFourGiB",
                                                                "",
                                                                DataFilePastFourGiB,
                                                                "",
                                                                {},
                                                                4'307'600'000,
                                                                "No space left on device",
                                                                true},
                                         ReservationRefusalCase{"ADiskWhoseFreeBlocksAreRootsAlone",
                                                                "-m 50",
                                                                NobodysDataFileOfTwentyMegabytes,
                                                                "nobody",
                                                                {},
                                                                21'360'000,
                                                                "No space left on device",
                                                                true}),
                         CaseName());

// A folder whose project-inherit flag gives its files its own project: the filesystem would refuse
// the rename of a new file of the data file's project, so the run stops before the copy, and says
// both IDs.
TEST(ProjectInheritingFolder, RefusesAFileOfAnotherProjectBeforeTheCopy) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsEmulated()) GTEST_SKIP() << kEmulatorHasNoExtendedFlags;
  Volume volume("xfs", "300M", "-f", "");
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  if (!ChangeExtendedFlags(volume.folder(), [](struct fsxattr& attributes) {
        attributes.fsx_projid = 7;
        attributes.fsx_xflags |= FS_XFLAG_PROJINHERIT;
      })) {
    GTEST_SKIP() << "no project IDs here";
  }
  const fs::path file = volume.folder() / kDataFile;
  const std::string old_bytes = MakeV1File(100);
  WriteFile(file, old_bytes);
  ASSERT_TRUE(
      ChangeExtendedFlags(file, [](struct fsxattr& attributes) { attributes.fsx_projid = 42; }));
  const std::string layout = LayoutOf(file);

  // A copy would meet the limit, and say so, long before its end.
  RunResult result = RunProgram(volume.folder(), {.file_size_limit = 4096});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the project ID of quodrel.doc in {directory} (42): the "
                   "directory gives its files project ID 7, and the filesystem would not let the "
                   "file keep its own; quodrel.doc is unchanged\n",
                   volume.folder()));
  EXPECT_TRUE(ReadFile(file) == old_bytes);
  EXPECT_EQ(LayoutOf(file), layout);
  EXPECT_EQ(Entries(volume.folder()), std::set<std::string>{kDataFile});
}

// More attribute names than the kernel's listing can return (64 KiB): said before the copy, which
// the file-size limit would otherwise stop first.
TEST(ExtendedAttributes, MoreThanTheListingHoldsAreRefusedBeforeTheCopy) {
  SKIP_UNLESS_POSIX_PROGRAM();
  Volume volume("xfs", "300M", "-f", "");
  if (!volume.skip().empty()) GTEST_SKIP() << volume.skip();
  const fs::path file = volume.folder() / kDataFile;
  const std::string old_bytes = MakeV1File(100);
  WriteFile(file, old_bytes);
  for (int i = 0; i < 300; ++i) {
    std::string name = "user." + std::to_string(1000 + i);
    name.resize(240, 'n');
    ASSERT_EQ(::setxattr(file.c_str(), name.c_str(), "v", 1, 0), 0) << name;
  }
  ASSERT_GT(::listxattr(file.c_str(), nullptr, 0), 65536) << "the names fit in one listing";

  RunResult result = RunProgram(volume.folder(), {.file_size_limit = 4096});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot keep the extended attributes of quodrel.doc in "
                               "{directory}: Argument list too long; quodrel.doc is unchanged\n",
                               volume.folder()));
  EXPECT_TRUE(ReadFile(file) == old_bytes);
  EXPECT_EQ(Entries(volume.folder()), std::set<std::string>{kDataFile});
}

// What the process may do, not what root may: a run with fewer capabilities than root has, or a
// user given some, is told apart from the filesystem's refusal, before the copy.
struct RightsCase {
  const char* name;
  std::vector<std::string> command;  // what starts the program, which follows it
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::string error;  // empty: converted, with everything kept
};

class RunWithTheseRights : public testing::TestWithParam<RightsCase> {};

TEST_P(RunWithTheseRights, IsDecidedByTryingOnTheEmptyNewFile) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "changing capabilities needs root";
  const RightsCase& param = GetParam();
  if (!HaveCommand(param.command.front())) {
    GTEST_SKIP() << "no " << param.command.front() << " (packages util-linux, libcap2-bin)";
  }
  ScratchFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  const fs::path file = folder / kDataFile;
  const std::string old_bytes = MakeV1File(100);
  WriteFile(file, old_bytes);
  ASSERT_EQ(::chown(file.c_str(), param.owner, param.group), 0);
  ASSERT_EQ(::chmod(file.c_str(), param.mode), 0);
  const Keeping before = KeepingOf(file);
  std::vector<std::string> command = param.command;
  for (const std::string& word : ProgramForAnyUser()) command.push_back(word);

  // Where the run is refused, a copy would have met the limit first.
  RunOptions options;
  if (!param.error.empty()) options.file_size_limit = 4096;
  RunResult result = FinishProgram(StartProgram(folder.path(), options, &command));

  if (param.error.empty()) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(ReadFile(file) == ConvertedFrom(old_bytes));
  } else {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, Filled(param.error, folder.path()));
    EXPECT_TRUE(ReadFile(file) == old_bytes);
  }
  EXPECT_EQ(KeepingOf(file), before);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunWithTheseRights,
    testing::Values(
        // capsh --drop=cap_chown: root that may not give files away. capsh starts the program
        // through env rather than its shell, which warns on standard error when LC_ALL names a
        // locale that is not installed.
        RightsCase{"RootWithoutChown",
                   {"capsh", "--drop=cap_chown", "--shell=/usr/bin/env", "--"},
                   1234,
                   5678,
                   0640,
                   "quodconv: cannot keep the owner of quodrel.doc in {directory} (1234) when run "
                   "by root: this process may not give files away (it lacks the capability "
                   "CAP_CHOWN); run quodconv as the file's owner, or with that capability; "
                   "quodrel.doc is unchanged\n"},
        // setpriv --bounding-set=-fsetid: root that may not set the set-group-ID bit of a file of a
        // group it is not in.
        RightsCase{"RootWithoutFsetid",
                   {"setpriv", "--bounding-set=-fsetid", "--inh-caps=-fsetid"},
                   1234,
                   5678,
                   02640,
                   "quodconv: cannot keep the set-group-ID bit of quodrel.doc in {directory} when "
                   "run by root: this process may not set it on a file of a group it is not in (it "
                   "lacks the capability CAP_FSETID); run quodconv as a member of the file's "
                   "group, or with that capability; quodrel.doc is unchanged\n"},
        // setpriv --bounding-set=-fowner: root that may not change the mode of a file it does not
        // own.
        RightsCase{"RootWithoutFowner",
                   {"setpriv", "--bounding-set=-fowner", "--inh-caps=-fowner"},
                   1234,
                   5678,
                   0640,
                   "quodconv: cannot keep the permissions of quodrel.doc in {directory} when run "
                   "by root: this process may not change the permissions of a file it does not "
                   "own (it lacks the capability CAP_FOWNER); run quodconv as the file's owner, or "
                   "with that capability; quodrel.doc is unchanged\n"},
        // A service's user given the rights it needs by ambient capabilities.
        RightsCase{"UserWithAmbientChownAndFowner",
                   {"setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups",
                    "--inh-caps=+chown,+fowner", "--ambient-caps=+chown,+fowner"},
                   1234,
                   5678,
                   0666,
                   ""}),
    CaseName());

// A capability in the program file's permitted set alone (setcap cap_chown=p) is not in the
// process's effective set, which is what the kernel asks: the user who runs it may not give files
// away, and is told so, not that the filesystem refused.
TEST(FileCapabilities, PermittedButNotEffectiveAreNotTheProcesss) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsEmulated()) GTEST_SKIP() << "the emulator, not the program, is what runs";
  if (::geteuid() != 0) GTEST_SKIP() << "setting capabilities needs root";
  if (!HaveCommand("setcap") || !HaveCommand("setpriv")) {
    GTEST_SKIP() << "no setcap or setpriv (packages libcap2-bin, util-linux)";
  }
  ScratchFolder place;
  fs::permissions(place.path(), fs::perms(0755));
  const fs::path program = place / "quodconv";
  fs::copy_file(ProgramForAnyUser().back(), program);
  fs::permissions(program, fs::perms(0755));
  if (!Shell("setcap cap_chown=p " + Quoted(program))) {
    GTEST_SKIP() << "this filesystem keeps no file capabilities";
  }
  const fs::path folder = place / "data";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0777));
  const std::string old_bytes = MakeV1File(100);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chown((folder / kDataFile).c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), 0666), 0);
  const std::vector<std::string> command = {"setpriv", "--reuid=daemon", "--regid=daemon",
                                            "--clear-groups", program.string()};

  RunResult result = FinishProgram(StartProgram(folder, {}, &command));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot keep the owner of quodrel.doc in {directory} (1234) when run "
                   "by daemon: this process may not give files away (it lacks the capability "
                   "CAP_CHOWN); run quodconv as the file's owner, or with that capability; "
                   "quodrel.doc is unchanged\n",
                   folder));
  ExpectOnlyTheDataFile(folder, old_bytes);
}

// A single file bind-mounted over the data file: no rename can replace it, which is said at the
// open, before the copy, and neither file changes.
TEST(MountedOver, TheDataFileIsRefusedAtTheOpen) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (ProgramIsEmulated()) GTEST_SKIP() << kEmulatorHasNoMountIds;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScratchFolder place;
  const fs::path folder = place / "data";
  fs::create_directory(folder);
  const fs::path mounted = place / "other.doc";
  const std::string under_bytes = MakeV1File(3, 0, 1);
  const std::string mounted_bytes = MakeV1File(4, 0, 2);
  WriteFile(folder / kDataFile, under_bytes);
  WriteFile(mounted, mounted_bytes);
  if (!Shell("mount --bind " + Quoted(mounted) + " " + Quoted(folder / kDataFile))) {
    GTEST_SKIP() << "cannot bind-mount a file here";
  }

  RunResult result = RunProgram(folder);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} is a mount point (a file is "
                               "mounted over it), which cannot be replaced; unmount it and run "
                               "quodconv again; quodrel.doc is unchanged\n",
                               folder));
  ExpectOnlyTheDataFile(folder, mounted_bytes);
  ASSERT_TRUE(Shell("umount " + Quoted(folder / kDataFile)));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == under_bytes);
  EXPECT_TRUE(ReadFile(mounted) == mounted_bytes);
}

// A file last written in 2300, after the last moment that nanoseconds since 1970 can count in 64
// bits: converted, under the sanitizers too, which stop a run on an overflow.
TEST(FileTimes, AFileDatedAfter2262IsConverted) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);
  constexpr time_t kIn2300 = 10'413'792'000;  // 2300-01-01
  const struct timespec times[2] = {{kIn2300, 123'456'789}, {kIn2300, 987'654'321}};
  if (::utimensat(AT_FDCWD, (folder / kDataFile).c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this filesystem cannot date a file in 2300";
  }

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
}

// A Ctrl-C the moment the program can catch it, before anything else: the run ends as an
// interrupted one does, with its line.
TEST(Interrupt, AtTheVeryStartIsTold) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the signal comes from a library preloaded into the program
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(5);
  WriteFile(folder / kDataFile, old_bytes);

  RunResult result = RunProgram(
      folder.path(),
      {.environment = {"LD_PRELOAD=" SIGNAL_AT_START, "ASAN_OPTIONS=verify_asan_link_order=0"}});

  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "quodconv: interrupted; nothing was converted\n");
  EXPECT_EQ(result.out, "");
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

// The look at the data file that begins keeping what it has, on the empty new file and once the
// records are written: its failure is a failure to read the data file, not to keep the owner or
// the permissions, which were only about to be given.
struct LookAtTheDataFileCase {
  const char* name;
  const char* after;  // the operation after which the data file's fstat comes
  int fstat;          // which fstat after it is the data file's
};

class FaultAtTheLookAtTheDataFile : public testing::TestWithParam<LookAtTheDataFileCase> {};

TEST_P(FaultAtTheLookAtTheDataFile, IsAFailureToReadIt) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the fault comes from a library preloaded into the program
  const auto& param = GetParam();
  const auto prepare = [](const fs::path& folder) {
    WriteFile(folder / kDataFile, MakeV1File(50));
  };
  const auto operations = OperationsOf(prepare);
  long after = 0;
  for (long at = 1; at <= static_cast<long>(operations.size()); ++at) {
    if (operations[at - 1] == param.after) after = at;
  }
  ASSERT_GT(after, 0) << "no " << param.after;
  long fstat = 0;
  for (long at = after + 1, seen = 0; at <= static_cast<long>(operations.size()); ++at) {
    if (operations[at - 1] == "fstat" && ++seen == param.fstat) {
      fstat = at;
      break;
    }
  }
  ASSERT_GT(fstat, 0) << "no fstat after the " << param.after;
  ScratchFolder folder;
  prepare(folder.path());
  const std::string old_bytes = ReadFile(folder / kDataFile);
  ScratchFolder logs;

  RunResult result =
      RunProgram(folder.path(),
                 WithFaultLibrary(logs / "log", {"QUODCONV_FAULT_AT=" + std::to_string(fstat)}));

  EXPECT_NE(ReadFile(logs / "log").find("fault fstat\n"), std::string::npos);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot read quodrel.doc in {directory}: Input/output "
                               "error; quodrel.doc is unchanged\n",
                               folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultAtTheLookAtTheDataFile,
    testing::Values(
        // The new file's own fstat (its identity) comes first, then the data file's.
        LookAtTheDataFileCase{"BeforeTheCopy", "create", 2},
        LookAtTheDataFileCase{"AfterTheCopy", "write", 1}),
    CaseName());

}  // namespace
}  // namespace quodconv_test
