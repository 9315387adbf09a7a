// What may stand under the data file's name: only a regular file is converted. Links, FIFOs,
// sockets and devices are refused and left exactly as they were, and so is whatever they lead to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

// The line for a link that points to `target`, as the program shows it.
std::string LinkRefused(const std::string& target) {
  return "quodconv: quodrel.doc in {directory} is a symbolic link to " + target +
         "; quodconv converts only a regular file of that name; quodrel.doc is unchanged\n";
}

// ... to a data file in another directory, where the program would convert it.
std::string LinkToADataFileRefused(const std::string& target, const std::string& directory) {
  return "quodconv: quodrel.doc in {directory} is a symbolic link to " + target +
         "; quodconv converts only a regular file of that name; to convert it, run quodconv in " +
         directory + "; quodrel.doc is unchanged\n";
}

// Every entry of `folder` with its kind and what it holds: a link's target, a file's bytes.
std::map<std::string, std::string> Picture(const fs::path& folder) {
  std::map<std::string, std::string> picture;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto status = fs::symlink_status(entry.path());
    std::string& what = picture[entry.path().filename().string()];
    what = std::to_string(static_cast<int>(status.type())) + ":";
    if (fs::is_symlink(status)) what += fs::read_symlink(entry.path()).string();
    if (fs::is_regular_file(status)) what += ReadFile(entry.path());
  }
  return picture;
}

struct EntryCase {
  const char* name;
  void (*prepare)(const ScratchFolder& folder, const ScratchFolder& elsewhere);
  std::string console;  // after the title
  std::string error;
  std::optional<std::uint64_t> file_size_limit = {};  // a disk that fills, should it go on
};

class DataFileEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(DataFileEntry, IsRefusedAndLeftAsItWas) {
  // An emulator shows a Windows program a POSIX link as what it points to, and has no FIFOs.
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  ScratchFolder elsewhere;
  GetParam().prepare(folder, elsewhere);
  // A case that this machine cannot set up (a device node, for a user who may not make one) skips.
  if (IsSkipped() || HasFatalFailure()) return;
  const auto before = Picture(folder.path());
  const auto elsewhere_before = Picture(elsewhere.path());

  StartedProgram program =
      StartProgram(folder.path(), {.file_size_limit = GetParam().file_size_limit});
  RunResult result = FinishProgramWithin(program, 60);

  std::string problem;
  EXPECT_EQ(AfterHeader(result.out, &problem), GetParam().console);
  // "{elsewhere}": the other folder, where a link may point.
  std::string error = Filled(GetParam().error, folder.path());
  for (auto at = error.find("{elsewhere}"); at != std::string::npos;
       at = error.find("{elsewhere}")) {
    error.replace(at, std::strlen("{elsewhere}"), elsewhere.path().string());
  }
  EXPECT_EQ(result.err, error);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Picture(folder.path()), before);
  EXPECT_EQ(Picture(elsewhere.path()), elsewhere_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFileEntry,
    testing::Values(
        EntryCase{"DanglingLink",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    fs::create_symlink("nowhere", folder / kDataFile);
                  },
                  "", LinkRefused("nowhere")},
        EntryCase{"LinkToAFileElsewhere",
                  [](const ScratchFolder& folder, const ScratchFolder& elsewhere) {
                    WriteFile(elsewhere / kDataFile, MakeV1File(3));
                    fs::create_symlink(elsewhere / kDataFile, folder / kDataFile);
                  },
                  "", LinkToADataFileRefused("{elsewhere}/quodrel.doc", "{elsewhere}")},
        EntryCase{"RelativeLinkToADataFileInCapitals",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    fs::create_directory(folder / "my store");
                    WriteFile(folder / "my store" / "QUODREL.DOC", MakeV1File(3));
                    fs::create_symlink("./my store//QUODREL.DOC", folder / kDataFile);
                  },
                  "", LinkToADataFileRefused("'./my store//QUODREL.DOC'", "'./my store'")},
        EntryCase{"LinkToADataFileAtTheRoot",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    fs::create_symlink("/quodrel.doc", folder / kDataFile);
                  },
                  "", LinkToADataFileRefused("/quodrel.doc", "/")},
        // The target is quoted as any name is.
        EntryCase{"LinkWithANewlineInItsTarget",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    WriteFile(folder / "new\nline.doc", MakeV1File(3));
                    fs::create_symlink("new\nline.doc", folder / kDataFile);
                  },
                  "", LinkRefused("'new'$'\\n''line.doc'")},
        EntryCase{"LinkToDevNull",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    fs::create_symlink("/dev/null", folder / kDataFile);
                  },
                  "", LinkRefused("/dev/null")},
        EntryCase{"LinkToDevZero",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    fs::create_symlink("/dev/zero", folder / kDataFile);
                  },
                  "", LinkRefused("/dev/zero")},
        // A user recovering by hand: the temporary file holds the only copy of the data, and the
        // disk is nearly full.
        EntryCase{"LinkToTheTemporaryFile",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    WriteFile(folder / kTempFile, MakeV1File(300));
                    fs::create_symlink(kTempFile, folder / kDataFile);
                  },
                  "", LinkRefused("'tempquod.$$$'"), 300 * 355},
        EntryCase{"HardLinkToTheTemporaryFile",
                  [](const ScratchFolder& folder, const ScratchFolder&) {
                    WriteFile(folder / kTempFile, MakeV1File(300));
                    fs::create_hard_link(folder / kTempFile, folder / kDataFile);
                  },
                  "Converting 300 quodrels...",
                  "quodconv: cannot remove the leftover tempquod.$$$ in {directory}: it is the "
                  "data file under another name; quodrel.doc is unchanged\n",
                  300 * 355},
        EntryCase{
            "Socket",
            [](const ScratchFolder& folder, const ScratchFolder&) {
              const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
              ASSERT_GE(server, 0);
              sockaddr_un address{};
              address.sun_family = AF_UNIX;
              const std::string path = (folder / kDataFile).string();
              ASSERT_LT(path.size(), sizeof address.sun_path);
              std::strcpy(address.sun_path, path.c_str());
              ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
              ::close(server);
            },
            "",
            "quodconv: quodrel.doc in {directory} is a socket, not a data file; quodrel.doc is "
            "unchanged\n"},
        EntryCase{
            "Device",
            [](const ScratchFolder& folder, const ScratchFolder&) {
              if (::mknod((folder / kDataFile).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
              }
            },
            "",
            "quodconv: quodrel.doc in {directory} is a device, not a data file; quodrel.doc is "
            "unchanged\n"}),
    CaseName());

TEST(DataFileEntry, AFifoWithAWriterIsRefusedAtOnceAndKeepsWhatWasWrittenToIt) {
  SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  ASSERT_EQ(::mkfifo((folder / kDataFile).c_str(), 0666), 0);
  // A writer holds it open and has put records into it that nobody has read yet.
  const int writer = ::open((folder / kDataFile).c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string records = MakeV1File(4);
  ASSERT_EQ(::write(writer, records.data(), records.size()), static_cast<ssize_t>(records.size()));

  RunResult result = FinishProgramWithin(StartProgram(folder.path()), 60);

  std::string problem;
  EXPECT_EQ(AfterHeader(result.out, &problem), "");
  EXPECT_EQ(
      result.err,
      Filled("quodconv: quodrel.doc in {directory} is a FIFO, not a data file; quodrel.doc is "
             "unchanged\n",
             folder.path()));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / kDataFile)));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  std::string still_there(records.size() + 1, '\0');
  const ssize_t got = ::read(writer, still_there.data(), still_there.size());
  ::close(writer);
  EXPECT_EQ(got, static_cast<ssize_t>(records.size())) << "the FIFO's records were taken";
  still_there.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  EXPECT_TRUE(still_there == records);
}

}  // namespace
}  // namespace quodconv_test
