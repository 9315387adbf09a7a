// What a crash or a power cut leaves, on real filesystem images. A killed program loses nothing of
// what it wrote, since the page cache outlives it; a power cut loses what had not reached the disk.
// So the disk here is a file that tests/logged_disk.c serves and logs: every write that reaches it
// is known, in order. The program is stopped at each step of its commit, and at moments while it
// writes its records, and at each stop the test notes how far the log has come. Afterwards the
// image as the disk held it at each such moment (and at moments between them) is rebuilt, repaired
// as after a crash (by the filesystem's own fsck, or by the log replay of its first mount, then
// checked), mounted again, and the data file looked at: on ext4, xfs, btrfs and FAT.
//
// On FAT the filesystem is fusefat, which keeps its state in its own memory: the disk at a moment
// is what fusefat had written by then, as if it had been killed at that moment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

using namespace std::chrono_literals;

constexpr std::size_t kRecords = 3000;  // several of the writer's blocks
constexpr mode_t kDataMode = 0640;

// A program of the machine's own started in the background, killed and waited for at the end.
class Background {
 public:
  explicit Background(std::vector<std::string> words) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Background() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool IsMountPoint(const fs::path& path) {
  struct stat here, above;
  return ::stat(path.c_str(), &here) == 0 && ::stat(path.parent_path().c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

bool WaitFor(bool (*ready)(const fs::path&), const fs::path& path) {
  for (auto waited = 0ms; waited < 10s; waited += 10ms) {
    if (ready(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void Unmount(const fs::path& mount) {
  if (!IsMountPoint(mount)) return;
  if (!Shell("umount " + Quoted(mount))) Shell("umount -l " + Quoted(mount));
}

// The log of tests/logged_disk.c, read into the writes it records.
struct Write {
  std::uint64_t offset;
  std::string bytes;
  std::uint64_t end;  // where the record ends in the log
};

std::vector<Write> ReadLog(const fs::path& path) {
  const std::string log = ReadFile(path);
  std::vector<Write> writes;
  std::size_t at = 0;
  while (at + 12 <= log.size()) {
    std::uint64_t offset;
    std::uint32_t length;
    std::memcpy(&offset, log.data() + at, 8);
    std::memcpy(&length, log.data() + at + 8, 4);
    if (at + 12 + length > log.size()) break;  // a record being written as the log was read
    writes.push_back({offset, log.substr(at + 12, length), at + 12 + length});
    at += 12 + length;
  }
  return writes;
}

// A disk image served through tests/logged_disk.c: `disk()` is the file to put a filesystem on.
class LoggedDisk {
 public:
  LoggedDisk(const fs::path& image, const fs::path& place)
      : log_(place / "writes.log"), mount_(place / "disk") {
    fs::create_directory(mount_);
    server_ = std::make_unique<Background>(
        std::vector<std::string>{LOGGED_DISK, image.string(), log_.string(), mount_.string()});
    ready_ = WaitFor([](const fs::path& disk) { return fs::exists(disk); }, disk());
  }
  ~LoggedDisk() {
    Unmount(mount_);
    server_->Stop();
  }
  bool ready() const { return ready_; }
  fs::path disk() const { return mount_ / "disk"; }
  std::uint64_t LogSize() const { return fs::file_size(log_); }
  std::vector<Write> Writes() const { return ReadLog(log_); }

 private:
  fs::path log_, mount_;
  std::unique_ptr<Background> server_;
  bool ready_ = false;
};

// What a state of the disk shows under the data file's name.
struct Seen {
  bool repaired = false;  // the filesystem's check could bring it back to a mountable state
  bool present = false;
  std::string bytes;
  mode_t mode = 0;
  std::string problem;
  // Entries that libfuse makes of a file that is open when another is renamed over it: the data
  // file moved aside, the name left without a file for a moment.
  std::vector<std::string> moved_aside;
  // The bytes of the regular file beside it that keeps the data file's stray bytes, if there is
  // one.
  std::optional<std::string> stray;
};

// A kind of filesystem: made on an image, mounted from the logged disk for the run, and a state's
// image repaired and looked at afterwards.
class Filesystem {
 public:
  virtual ~Filesystem() = default;
  // Why it cannot be tried on this machine, or nothing.
  virtual std::string Missing() const = 0;
  virtual bool Make(const fs::path& image) const = 0;
  virtual bool Mount(const fs::path& disk, const fs::path& mount) = 0;
  virtual void Unmount(const fs::path& mount) = 0;
  virtual Seen Look(const fs::path& image, const fs::path& mount, const std::string& file) = 0;
  // Whether a state taken inside the rename may lack the name: on a filesystem without a journal a
  // cut there can lose it, which no program can mend.
  virtual bool RenameIsAtomicOnDisk() const = 0;
  // Whether the name is on the disk once the rename has returned, before the folder's flush.
  virtual bool RenameIsDurableAtOnce() const = 0;
  // Whether the filesystem keeps modes of its own.
  virtual bool HasModes() const = 0;
};

Seen ReadName(const fs::path& file) {
  Seen seen;
  seen.repaired = true;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".fuse_hidden", 0) == 0) seen.moved_aside.push_back(name);
  }
  struct stat status;
  const fs::path stray = file.parent_path() / kStrayBytesFile;
  if (::lstat(stray.c_str(), &status) == 0 && S_ISREG(status.st_mode)) seen.stray = ReadFile(stray);
  if (::lstat(file.c_str(), &status) != 0) return seen;
  seen.present = true;
  seen.mode = status.st_mode & 07777;
  if (!S_ISREG(status.st_mode)) {
    seen.problem = "not a regular file";
    return seen;
  }
  seen.bytes = ReadFile(file);
  return seen;
}

// What `command` writes to its standard output, without the last line end.
std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Why the kernel cannot mount `type`, or nothing.
std::string KernelLacks(const std::string& type) {
  const auto listed = [&] { return Shell("grep -qw " + type + " /proc/filesystems"); };
  if (listed() || (Shell("modprobe " + type) && listed())) return "";
  return "this kernel has no " + type;
}

// A filesystem of the kernel's, mounted for the run through a loop device over the logged disk.
class OnLoopDevice : public Filesystem {
 public:
  ~OnLoopDevice() override { Detach(); }
  bool Mount(const fs::path& disk, const fs::path& mount) override {
    device_ = Output("losetup --find --show " + Quoted(disk));
    if (device_.empty()) return false;
    return Shell("mount -t " + type_ + " -o " + options_ + " " + device_ + " " + Quoted(mount));
  }
  void Unmount(const fs::path& mount) override {
    quodconv_test::Unmount(mount);
    Detach();
  }
  bool RenameIsAtomicOnDisk() const override { return true; }
  bool RenameIsDurableAtOnce() const override { return false; }
  bool HasModes() const override { return true; }

 protected:
  // `options` for the run's mount, `look_options` added to a state's.
  OnLoopDevice(std::string type, std::string options, std::string look_options = "")
      : type_(std::move(type)),
        options_(std::move(options)),
        look_options_(std::move(look_options)) {}
  // Why `tools` (commands of `package`) or loop devices are missing, or nothing.
  std::string MissingTools(const std::vector<std::string>& tools,
                           const std::string& package) const {
    for (const auto& tool : tools) {
      if (!HaveCommand(tool)) return "no " + tool + " (package " + package + ")";
    }
    if (!HaveCommand("losetup")) return "no losetup (package mount)";
    if (!fs::exists("/dev/loop-control")) return "no loop devices on this machine";
    return KernelLacks(type_);
  }
  // Mounts a state's image, replaying its journal or log as the first mount after a crash does,
  // and looks at `file`; `check` then must find the filesystem whole.
  Seen MountAndLook(const fs::path& image, const fs::path& mount, const std::string& file,
                    const std::string& check) const {
    if (!Shell("mount -t " + type_ + " -o loop" + look_options_ + " " + Quoted(image) + " " +
               Quoted(mount))) {
      return {};
    }
    Seen seen = ReadName(mount / file);
    quodconv_test::Unmount(mount);
    if (!Shell(check + " " + Quoted(image))) return {};
    return seen;
  }

 private:
  void Detach() {
    if (!device_.empty()) Shell("losetup -d " + device_);
    device_.clear();
  }
  std::string type_, options_, look_options_, device_;
};

class Ext4 : public OnLoopDevice {
 public:
  // No auto_da_alloc, so that the file's data reach the disk only when the program flushes them,
  // and a long commit interval, so that the journal is written only when it must be.
  Ext4() : OnLoopDevice("ext4", "commit=60,noauto_da_alloc") {}
  std::string Missing() const override {
    return MissingTools({"mkfs.ext4", "e2fsck"}, "e2fsprogs");
  }
  bool Make(const fs::path& image) const override {
    // Initialised in full now, so that no background work of the filesystem writes meanwhile.
    return Shell("mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 " +
                 Quoted(image) + " 16M");
  }
  Seen Look(const fs::path& image, const fs::path& mount, const std::string& file) override {
    // 0: clean; 1 and 2: repaired. More means that the filesystem was left broken.
    const int status = ShellStatus("e2fsck -fy " + Quoted(image));
    if (status < 0 || status > 2) return {};
    if (!Shell("mount -o loop,ro " + Quoted(image) + " " + Quoted(mount))) return {};
    Seen seen = ReadName(mount / file);
    quodconv_test::Unmount(mount);
    return seen;
  }
};

// xfs repairs a crash by replaying its log at the first mount (xfs_repair refuses a dirty log);
// xfs_repair -n then checks, changing nothing. 300 MB is the least that mkfs.xfs makes; the image
// is sparse, and the logged disk keeps it so.
class Xfs : public OnLoopDevice {
 public:
  // nouuid: the states' images are copies, of one filesystem's identity.
  Xfs() : OnLoopDevice("xfs", "nouuid", ",nouuid") {}
  std::string Missing() const override {
    return MissingTools({"mkfs.xfs", "xfs_repair"}, "xfsprogs");
  }
  bool Make(const fs::path& image) const override {
    return Shell("truncate -s 300M " + Quoted(image) + " && mkfs.xfs -q -f -K " + Quoted(image));
  }
  Seen Look(const fs::path& image, const fs::path& mount, const std::string& file) override {
    return MountAndLook(image, mount, file, "xfs_repair -n");
  }
};

// btrfs never overwrites what its last commit refers to: a crash falls back to that commit, and
// the first mount replays the log of what was flushed since; btrfs check then finds it whole. A
// long commit interval, as for ext4.
class Btrfs : public OnLoopDevice {
 public:
  Btrfs() : OnLoopDevice("btrfs", "commit=60") {}
  std::string Missing() const override {
    return MissingTools({"mkfs.btrfs", "btrfs"}, "btrfs-progs");
  }
  bool Make(const fs::path& image) const override {
    return Shell("truncate -s 128M " + Quoted(image) + " && mkfs.btrfs -q -f " + Quoted(image));
  }
  Seen Look(const fs::path& image, const fs::path& mount, const std::string& file) override {
    return MountAndLook(image, mount, file, "btrfs check --readonly");
  }
};

class Fat : public Filesystem {
 public:
  std::string Missing() const override {
    if (!HaveCommand("fusefat") || !HaveCommand("mkfs.fat") || !HaveCommand("fsck.fat")) {
      return "no fusefat, mkfs.fat or fsck.fat (packages fusefat, dosfstools)";
    }
    return "";
  }
  bool Make(const fs::path& image) const override {
    return Shell("mkfs.fat -C " + Quoted(image) + " 16384");
  }
  bool Mount(const fs::path& disk, const fs::path& mount) override {
    driver_ = std::make_unique<Background>(
        std::vector<std::string>{"fusefat", "-f", "-o", "rw+", disk.string(), mount.string()});
    return WaitFor(IsMountPoint, mount);
  }
  void Unmount(const fs::path& mount) override {
    quodconv_test::Unmount(mount);
    if (driver_) driver_->Stop();
  }
  Seen Look(const fs::path& image, const fs::path& mount, const std::string& file) override {
    // 0: clean; 1: repaired.
    const int status = ShellStatus("fsck.fat -a " + Quoted(image));
    if (status < 0 || status > 1) return {};
    Background reader({"fusefat", "-f", "-o", "ro", image.string(), mount.string()});
    if (!WaitFor(IsMountPoint, mount)) return {};
    Seen seen = ReadName(mount / file);
    quodconv_test::Unmount(mount);
    return seen;
  }
  bool RenameIsAtomicOnDisk() const override { return false; }
  bool RenameIsDurableAtOnce() const override { return true; }
  bool HasModes() const override { return false; }

 private:
  std::unique_ptr<Background> driver_;
};

// Unmounts `filesystem` from `mount` however the test leaves the scope, before the disk under it
// goes.
class Mounted {
 public:
  Mounted(Filesystem& filesystem, fs::path mount) : filesystem_(filesystem), mount_(mount) {}
  ~Mounted() { filesystem_.Unmount(mount_); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  Filesystem& filesystem_;
  fs::path mount_;
};

// A moment of the run at which the disk is taken.
struct Moment {
  std::string name;
  std::uint64_t log_size = 0;
};

// The places of a run at which the program is stopped: (name, operation, after it).
struct Stop {
  const char* name;
  long operation;
  bool after;
};

// The position (from 1) of the first of `operations` named `name` after position `after`, or of
// the last before position `before`; 0 if none.
long FirstAfter(const std::vector<std::string>& operations, long after, const std::string& name) {
  for (std::size_t i = static_cast<std::size_t>(after); i < operations.size(); ++i) {
    if (operations[i] == name) return static_cast<long>(i + 1);
  }
  return 0;
}
long LastBefore(const std::vector<std::string>& operations, long before, const std::string& name) {
  for (long i = before - 1; i >= 1; --i) {
    if (operations[static_cast<std::size_t>(i - 1)] == name) return i;
  }
  return 0;
}

// With `stray` bytes after the last whole record, their own file is made, written and flushed with
// the folder between the records and the new file's flush.
std::vector<Stop> StopsIn(const std::vector<std::string>& operations, bool stray) {
  // The last rename: where the filesystem exchanges no names, the attempt comes first, and
  // changes nothing.
  long rename = 0;
  for (int nth = 1; PositionOf(operations, "rename", nth) > 0; ++nth) {
    rename = PositionOf(operations, "rename", nth);
  }
  const long file_flush = LastBefore(operations, rename, "fsync file");
  const long stray_made = stray ? LastBefore(operations, rename, "create") : 0;
  const long records_end = stray ? stray_made : file_flush;
  std::vector<long> writes;
  for (long i = 1; i < records_end; ++i) {
    if (operations[static_cast<std::size_t>(i - 1)] == "write") writes.push_back(i);
  }
  std::vector<Stop> stops = {
      {"the first block written", writes.empty() ? 0 : writes.front(), true},
      {"half the records written", writes.empty() ? 0 : writes[writes.size() / 2], true},
      {"before the new file's flush", file_flush, false},
      {"after the new file's flush", file_flush, true},
      {"after the next close", FirstAfter(operations, file_flush, "close"), true},
      {"before the rename", rename, false},
      {"after the rename", rename, true},
      {"after the folder's flush", FirstAfter(operations, rename, "fsync directory"), true}};
  if (stray) {
    const long stray_flush = FirstAfter(operations, stray_made, "fsync file");
    stops.push_back({"the stray bytes' file made", stray_made, true});
    stops.push_back({"after the stray bytes' flush", stray_flush, true});
    stops.push_back({"after their folder's flush",
                     FirstAfter(operations, stray_flush, "fsync directory"), true});
  }
  return stops;
}

// Runs the program in `folder`, stopped at each of `stops`; at each, notes how far the disk's log
// has come. Returns the moments in the order they came.
std::vector<Moment> RunStopping(const fs::path& folder, const std::vector<Stop>& stops,
                                const LoggedDisk& disk, RunResult* result) {
  std::vector<StopPoint> points;
  for (const auto& stop : stops) points.push_back({stop.operation, stop.after});
  StoppedAtOperation program(folder, points);
  // The stops come in the order of their operations, an operation's "before" ahead of its "after".
  std::vector<Stop> order = stops;
  std::stable_sort(order.begin(), order.end(), [](const Stop& a, const Stop& b) {
    return a.operation != b.operation ? a.operation < b.operation : !a.after && b.after;
  });
  std::vector<Moment> moments;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::string problem;
    if (i > 0 && !program.GoToNextStop(&problem)) {
      ADD_FAILURE() << "the program did not stop " << order[i].name << ": " << problem;
      break;
    }
    moments.push_back({order[i].name, disk.LogSize()});
  }
  *result = program.Continue();
  return moments;
}

struct CrashCase {
  const char* name;
  std::unique_ptr<Filesystem> (*make)();
};

class PowerCut : public testing::TestWithParam<CrashCase> {};

// The run, stopped at each step of its commit, and the disk as it stood at each moment: with
// `stray` bytes after the data file's last whole record, which are to be in their own file beside
// it whenever it is the new one.
void CutAtEveryMoment(const CrashCase& param, std::size_t stray) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting filesystems needs root";
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
  if (std::string(LOGGED_DISK).empty()) {
    GTEST_SKIP() << "the tests were built without libfuse3 (package libfuse3-dev)";
  }
  const std::unique_ptr<Filesystem> filesystem = param.make();
  if (const std::string missing = filesystem->Missing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }

  ScratchFolder place;
  const fs::path image = place / "first.img";
  const fs::path mount = place / "mnt";
  fs::create_directory(mount);
  ASSERT_TRUE(filesystem->Make(image));
  // The disk works on a copy; the first image stays as it was made. Copies keep the holes.
  const fs::path disk_image = place / "disk.img";
  ASSERT_TRUE(Shell("cp --sparse=always " + Quoted(image) + " " + Quoted(disk_image)));
  const std::string old_bytes = MakeV1File(kRecords, stray, 17);
  const std::string new_bytes = ConvertedFrom(old_bytes);

  std::vector<Moment> moments;
  std::uint64_t log_before = 0, log_after = 0;
  {
    LoggedDisk disk(disk_image, place.path());
    ASSERT_TRUE(disk.ready()) << "the logged disk did not come up";
    ASSERT_TRUE(filesystem->Mount(disk.disk(), mount));
    const Mounted mounted(*filesystem, mount);
    for (const char* folder : {"dry", "data"}) {
      fs::create_directory(mount / folder);
      WriteFile(mount / folder / kDataFile, old_bytes);
      if (filesystem->HasModes()) {
        fs::permissions(mount / folder / kDataFile, static_cast<fs::perms>(kDataMode));
      }
    }
    // A run like the real one, on the same filesystem, tells where the program's steps are.
    const std::vector<Stop> stops = StopsIn(OperationsIn(mount / "dry"), stray > 0);
    for (const auto& stop : stops) ASSERT_GT(stop.operation, 0) << "no operation " << stop.name;
    // Everything so far on the disk, as a sync leaves it, before the run starts.
    filesystem->Unmount(mount);
    ASSERT_TRUE(filesystem->Mount(disk.disk(), mount));
    log_before = disk.LogSize();

    RunResult result;
    moments = RunStopping(mount / "data", stops, disk, &result);
    log_after = disk.LogSize();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    filesystem->Unmount(mount);
    const std::vector<Write> writes = disk.Writes();

    // The disk at each stop, and at moments between them: after every write of the commit, from
    // the new file's flush on, and after an even sample of the writes before it.
    std::uint64_t commit_begins = 0;
    for (const auto& moment : moments) {
      if (moment.name ==
          (stray > 0 ? "the stray bytes' file made" : "before the new file's flush")) {
        commit_begins = moment.log_size;
      }
    }
    std::vector<std::uint64_t> writing;
    for (const auto& write : writes) {
      if (write.end <= log_before || write.end > log_after) continue;
      if (write.end > commit_begins) {
        moments.push_back({"a write of the commit", write.end});
      } else {
        writing.push_back(write.end);
      }
    }
    constexpr std::size_t kSampled = 24;
    for (std::size_t i = 0; i < kSampled && !writing.empty(); ++i) {
      moments.push_back({"a write of the records", writing[i * writing.size() / kSampled]});
    }
    moments.push_back({"before the run", log_before});

    std::sort(moments.begin(), moments.end(),
              [](const Moment& a, const Moment& b) { return a.log_size < b.log_size; });
    auto at = [&](const char* name) {
      for (const auto& moment : moments) {
        if (moment.name == name) return moment.log_size;
      }
      return std::uint64_t{0};
    };
    const std::uint64_t rename_begins = at("before the rename");
    const std::uint64_t rename_ends = at("after the rename");
    const std::uint64_t new_from =
        filesystem->RenameIsDurableAtOnce() ? rename_ends : at("after the folder's flush");

    // The disk as it stood at each moment, in their order: the first image with the writes up to
    // the moment laid over it, and a copy of that to repair and look at.
    const fs::path so_far = place / "so-far.img";
    ASSERT_TRUE(Shell("cp --sparse=always " + Quoted(image) + " " + Quoted(so_far)));
    const int so_far_file = ::open(so_far.c_str(), O_WRONLY);
    ASSERT_GE(so_far_file, 0);
    std::size_t laid = 0;
    int checked = 0, nameless = 0;
    for (const auto& moment : moments) {
      SCOPED_TRACE(moment.name + ", " + std::to_string(moment.log_size) + " bytes of log");
      for (; laid < writes.size() && writes[laid].end <= moment.log_size; ++laid) {
        const Write& write = writes[laid];
        ASSERT_EQ(::pwrite(so_far_file, write.bytes.data(), write.bytes.size(),
                           static_cast<off_t>(write.offset)),
                  static_cast<ssize_t>(write.bytes.size()));
      }
      const fs::path state_image = place / "state.img";
      ASSERT_TRUE(Shell("cp --sparse=always " + Quoted(so_far) + " " + Quoted(state_image)));
      const Seen seen = filesystem->Look(state_image, mount, "data/" + std::string(kDataFile));
      ++checked;

      ASSERT_TRUE(seen.repaired) << "the filesystem could not be repaired and mounted";
      EXPECT_EQ(seen.moved_aside, std::vector<std::string>{}) << "the data file was moved aside";
      const bool inside_rename = moment.log_size > rename_begins && moment.log_size < rename_ends;
      if (!seen.present && inside_rename && !filesystem->RenameIsAtomicOnDisk()) {
        ++nameless;
        continue;
      }
      ASSERT_TRUE(seen.present) << "no data file";
      EXPECT_EQ(seen.problem, "");
      const bool is_old = seen.bytes == old_bytes;
      const bool is_new = seen.bytes == new_bytes;
      EXPECT_TRUE(is_old || is_new) << "the data file is " << seen.bytes.size()
                                    << " bytes, neither the old file nor the new one";
      if (moment.log_size >= new_from) {
        EXPECT_TRUE(is_new) << "the finished run was lost";
      }
      if (is_new && stray > 0) {
        EXPECT_TRUE(seen.stray == StrayBytesOf(old_bytes))
            << "the new data file, but not the bytes after its last whole record";
      }
      if (filesystem->HasModes()) {
        EXPECT_EQ(seen.mode & ~kDataMode, 0u) << "mode " << Octal(seen.mode) << " is wider";
      }
    }
    ::close(so_far_file);
    testing::Test::RecordProperty("crash_states", checked);
    std::cout << "[ states   ] " << checked << " crash states checked on " << param.name << ", "
              << nameless << " of them cut inside the rename without the name\n";
  }
}

TEST_P(PowerCut, AtAnyMomentLeavesTheWholeOldFileOrTheWholeNewOne) {
  CutAtEveryMoment(GetParam(), 0);
}

TEST_P(PowerCut, AtAnyMomentKeepsTheStrayBytesBesideTheNewFile) {
  CutAtEveryMoment(GetParam(), 17);
}

INSTANTIATE_TEST_SUITE_P(
    Filesystems, PowerCut,
    testing::Values(CrashCase{"Ext4", [] { return std::unique_ptr<Filesystem>(new Ext4); }},
                    CrashCase{"Xfs", [] { return std::unique_ptr<Filesystem>(new Xfs); }},
                    CrashCase{"Btrfs", [] { return std::unique_ptr<Filesystem>(new Btrfs); }},
                    CrashCase{"FatThroughFusefat",
                              [] { return std::unique_ptr<Filesystem>(new Fat); }}),
    CaseName());

}  // namespace
}  // namespace quodconv_test
