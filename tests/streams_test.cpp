// Where the console's text and the notes go: standard output holds the console's bytes and nothing
// else, and a note that comes while the progress line is open starts a line of its own only where
// both streams show in one place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace quodconv_test {
namespace {

// Everything that can be read from `descriptor` now, up to its end (or, for a terminal, up to the
// error that says its other side is closed).
std::string Drain(int descriptor) {
  std::string bytes;
  char piece[4096];
  for (;;) {
    const ssize_t got = ::read(descriptor, piece, sizeof piece);
    if (got <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(got));
  }
  return bytes;
}

enum class Places {
  kSeparatePipes,    // quodconv | a 2> b, as a script keeps them apart
  kOnePipe,          // quodconv 2>&1 | a
  kOneTerminal,      // at a prompt
  kFileAndTerminal,  // quodconv > a, the notes on the screen
  kTwoTerminals,     // quodconv 2> /dev/pts/4, the notes in another window
};

// What the streams of one run carried: standard output, standard error, or both through one place.
struct Carried {
  std::string out;
  std::string err;
  std::string both;  // where both went to one place
  int exit_status = -1;
};

Carried RunWith(Places places, const fs::path& folder, const RunOptions& base) {
  RunOptions options = base;
  Carried carried;
  switch (places) {
    case Places::kSeparatePipes: {
      int out[2], err[2];
      if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
      options.console = out[1];
      options.error_stream = err[1];
      const RunResult result = RunProgram(folder, options);
      ::close(out[1]);
      ::close(err[1]);
      carried.out = Drain(out[0]);
      carried.err = Drain(err[0]);
      ::close(out[0]);
      ::close(err[0]);
      carried.exit_status = result.exit_status;
      break;
    }
    case Places::kOnePipe: {
      int both[2];
      if (::pipe2(both, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
      options.console = both[1];
      options.error_stream = both[1];
      const RunResult result = RunProgram(folder, options);
      ::close(both[1]);
      carried.both = Drain(both[0]);
      ::close(both[0]);
      carried.exit_status = result.exit_status;
      break;
    }
    case Places::kOneTerminal:
    case Places::kFileAndTerminal: {
      // A raw terminal passes the bytes as they are written, with no translation of line ends.
      int master = -1, terminal = -1;
      struct termios raw;
      ::cfmakeraw(&raw);
      if (::openpty(&master, &terminal, nullptr, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
      if (places == Places::kOneTerminal) options.console = terminal;
      options.error_stream = terminal;
      const RunResult result = RunProgram(folder, options);
      ::close(terminal);
      (places == Places::kOneTerminal ? carried.both : carried.err) = Drain(master);
      ::close(master);
      carried.out = result.out;
      carried.exit_status = result.exit_status;
      break;
    }
    case Places::kTwoTerminals: {
      int masters[2] = {-1, -1}, terminals[2] = {-1, -1};
      struct termios raw;
      ::cfmakeraw(&raw);
      for (int i = 0; i < 2; ++i) {
        if (::openpty(&masters[i], &terminals[i], nullptr, &raw, nullptr) != 0) {
          ADD_FAILURE() << "openpty";
        }
        ::fcntl(masters[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(terminals[i], F_SETFD, FD_CLOEXEC);
      }
      options.console = terminals[0];
      options.error_stream = terminals[1];
      const RunResult result = RunProgram(folder, options);
      for (int i = 0; i < 2; ++i) ::close(terminals[i]);
      carried.out = Drain(masters[0]);
      carried.err = Drain(masters[1]);
      for (int i = 0; i < 2; ++i) ::close(masters[i]);
      carried.exit_status = result.exit_status;
      break;
    }
  }
  return carried;
}

struct NoteCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string leftover;  // a regular file under the temporary name, when not empty
  std::size_t trailing;  // bytes after the last whole record
  bool before_banner;    // the note comes before the console's first text
  std::string note;      // with {directory}
};

struct PlacesCase {
  const char* name;
  Places places;
  NoteCase note;
};

void PrintTo(const PlacesCase& c, std::ostream* os) { *os << c.name << c.note.name; }

class ConsoleBytes : public testing::TestWithParam<PlacesCase> {};

TEST_P(ConsoleBytes, AreTheConsolesOwnAndANoteStartsItsLineOnlyWhereBothShow) {
  const auto& param = GetParam();
  if (ProgramIsForWindows() && param.places != Places::kSeparatePipes &&
      param.places != Places::kOnePipe) {
    GTEST_SKIP() << "a Unix terminal is not a Windows console";
  }
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3, param.note.trailing);
  WriteFile(folder / kDataFile, old_bytes);
  if (!param.note.leftover.empty()) WriteFile(folder / kTempFile, param.note.leftover);

  const Carried carried = RunWith(param.places, folder.path(), {.arguments = param.note.arguments});

  EXPECT_EQ(carried.exit_status, 0);
  EXPECT_EQ(ReadFile(folder / kDataFile), ConvertedFrom(old_bytes));
  const std::string progress = "Converting 3 quodrels...";
  const std::string note = AsWrittenOnErrorStream(Filled(param.note.note, folder.path()));
  if (param.places == Places::kOnePipe || param.places == Places::kOneTerminal) {
    // The banner's maker's notice is free text: what comes after it is compared.
    const std::size_t after = carried.both.find(kAfterBanner);
    ASSERT_NE(after, std::string::npos) << carried.both;
    const std::string start = param.note.before_banner ? note + kBannerStart : kBannerStart;
    EXPECT_EQ(carried.both.substr(0, start.size()), start);
    const std::string rest =
        kAfterBanner + progress + (param.note.before_banner ? "" : "\r\n" + note);
    EXPECT_EQ(carried.both.substr(after), rest);
  } else {
    std::string problem;
    EXPECT_EQ(AfterHeader(carried.out, &problem), progress);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(carried.err, note);
  }
}

const NoteCase kLeftover{
    "ALeftover", {},
    "junk\n",    0,
    false,       "quodconv: removed a leftover tempquod.$$$ (5 bytes) from an earlier run\n"};
const NoteCase kStrayBytes{"StrayBytes",
                           {},
                           "",
                           7,
                           false,
                           "quodconv: the last 7 bytes of quodrel.doc make no whole record and "
                           "were moved to quodrel.doc.dropped\n"};
const NoteCase kArgument{"AnArgument",
                         {"quodrel.doc"},
                         "",
                         0,
                         true,
                         "quodconv: takes no arguments; ignored: quodrel.doc; converting "
                         "quodrel.doc in {directory}\n"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleBytes,
    testing::Values(PlacesCase{"SeparatePipes", Places::kSeparatePipes, kLeftover},
                    PlacesCase{"SeparatePipes", Places::kSeparatePipes, kStrayBytes},
                    PlacesCase{"SeparatePipes", Places::kSeparatePipes, kArgument},
                    PlacesCase{"OnePipe", Places::kOnePipe, kLeftover},
                    PlacesCase{"OnePipe", Places::kOnePipe, kStrayBytes},
                    PlacesCase{"OnePipe", Places::kOnePipe, kArgument},
                    PlacesCase{"OneTerminal", Places::kOneTerminal, kLeftover},
                    PlacesCase{"OneTerminal", Places::kOneTerminal, kStrayBytes},
                    PlacesCase{"OneTerminal", Places::kOneTerminal, kArgument},
                    PlacesCase{"FileAndTerminal", Places::kFileAndTerminal, kLeftover},
                    PlacesCase{"FileAndTerminal", Places::kFileAndTerminal, kStrayBytes},
                    PlacesCase{"FileAndTerminal", Places::kFileAndTerminal, kArgument},
                    PlacesCase{"TwoTerminals", Places::kTwoTerminals, kLeftover},
                    PlacesCase{"TwoTerminals", Places::kTwoTerminals, kStrayBytes}),
    [](const auto& case_info) {
      return std::string(case_info.param.name) + case_info.param.note.name;
    });

// No data file, with both streams in one pipe: the note follows the console's last line, which is
// ended already, with no empty line between.
TEST(NoDataFileInOnePipe, HasTheNoteRightAfterTheLastLine) {
  ScratchFolder folder;
  const Carried carried = RunWith(Places::kOnePipe, folder.path(), {});

  EXPECT_EQ(carried.exit_status, 0);
  const std::size_t after = carried.both.find(kAfterBanner);
  ASSERT_NE(after, std::string::npos) << carried.both;
  EXPECT_EQ(carried.both.substr(after),
            kAfterBanner + std::string("Quodrel.doc file does not exist.\r\n") +
                AsWrittenOnErrorStream(
                    Filled("quodconv: no quodrel.doc in {directory}\n", folder.path())));
}

// Standard output into tempquod.$$$ with no data file to convert: no run removes that file, and
// its text goes there as to any file; no line names a data file that is not there.
TEST(NoDataFileWithTheConsoleInTheNewFilesPlace, IsNoRefusal) {
  ScratchFolder folder;
  WriteFile(folder / kTempFile, "");
  const int appending = ::open((folder / kTempFile).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);

  RunResult result = RunProgram(folder.path(), {.console = appending});
  ::close(appending);

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, Filled("quodconv: no quodrel.doc in {directory}\n", folder.path()));
  std::string problem;
  EXPECT_EQ(AfterHeader(ReadFile(folder / kTempFile), &problem),
            "Quodrel.doc file does not exist.\r\n")
      << problem;
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kTempFile});
}

// An interrupt while the progress line is open, with both streams in one pipe (quodconv 2>&1 |
// a): the note that ends the run starts a line of its own, after the console's line end.
TEST(InterruptedInOnePipe, StartsTheNoteOnALineOfItsOwn) {
  SKIP_UNLESS_POSIX_PROGRAM();  // stopped through the library preloaded into a POSIX program
  const auto prepare = [](const fs::path& folder) { WriteFile(folder / kDataFile, MakeV1File(3)); };
  const long create = PositionOf(OperationsOf(prepare), "create");
  ASSERT_GT(create, 0);
  ScratchFolder folder;
  prepare(folder.path());
  int both[2];
  ASSERT_EQ(::pipe2(both, O_CLOEXEC), 0);

  RunResult result;
  {
    StoppedAtOperation program(folder.path(), create, false, {},
                               {.console = both[1], .error_stream = both[1]});
    ::close(both[1]);
    ::kill(program.pid(), SIGINT);
    result = program.Continue();
  }
  const std::string carried = Drain(both[0]);
  ::close(both[0]);

  EXPECT_EQ(result.exit_status, 255);
  EXPECT_TRUE(
      carried.ends_with("Converting 3 quodrels...\r\nquodconv: interrupted; quodrel.doc "
                        "is unchanged\n"))
      << carried;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == MakeV1File(3));
}

}  // namespace
}  // namespace quodconv_test
