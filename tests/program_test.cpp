// The program's ordinary runs, seen from the folder it runs in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace quodconv_test {
namespace {

std::string Progress(std::size_t records) {
  return "Converting " + std::to_string(records) + " quodrels...";
}

// Checks the console against the banner and title followed by `expected_rest`.
void ExpectConsole(const RunResult& result, const std::string& expected_rest) {
  std::string problem;
  std::string rest = AfterHeader(result.out, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(rest, expected_rest);
}

struct MissingCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> others;  // files in the folder that are not the data file
  bool posix_only = false;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingDataFile : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingDataFile, SaysSoAndTouchesNothing) {
  if (GetParam().posix_only) SKIP_UNLESS_POSIX_PROGRAM();
  ScratchFolder folder;
  for (const auto& name : GetParam().others) WriteFile(folder / name, MakeV1File(2));
  const auto before = Entries(folder.path());

  RunResult result = RunProgram(folder.path(), {.arguments = GetParam().arguments});

  ExpectConsole(result, "Quodrel.doc file does not exist.\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(Entries(folder.path()), before);
  for (const auto& name : GetParam().others) EXPECT_EQ(ReadFile(folder / name), MakeV1File(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingDataFile,
    testing::Values(MissingCase{"EmptyFolder", {}, {}},
                    MissingCase{"Arguments", {"quodrel.doc", "--help", "-x"}, {}},
                    // Names are matched as the host matches them: exactly, on this one.
                    MissingCase{"OtherCase", {}, {"QUODREL.DOC", "Quodrel.doc"}, true},
                    MissingCase{"OnlyATemporaryFile", {}, {"tempquod.$$$"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConversionCase {
  const char* name;
  std::size_t records;
  std::size_t trailing;  // bytes after the last whole record
  std::vector<std::string> arguments = {};
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, RewritesEveryRecordWithAZeroTail) {
  const auto& param = GetParam();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(param.records, param.trailing);
  WriteFile(folder / kDataFile, old_bytes);

  RunResult result = RunProgram(folder.path(), {.arguments = param.arguments});

  ExpectConsole(result, Progress(param.records));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  const std::string new_bytes = ReadFile(folder / kDataFile);
  EXPECT_EQ(new_bytes.size(), param.records * 356);
  EXPECT_TRUE(new_bytes == ConvertedFrom(old_bytes)) << "the converted records differ";
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    testing::Values(ConversionCase{"Empty", 0, 0}, ConversionCase{"OnlyTrailingBytes", 0, 354},
                    ConversionCase{"OneRecord", 1, 0}, ConversionCase{"ThreeRecords", 3, 0},
                    ConversionCase{"OneTrailingByte", 3, 1},
                    ConversionCase{"AlmostAnotherRecord", 3, 354},
                    ConversionCase{"WithArguments", 3, 0, {"quodrel.doc", "--version"}},
                    // As long as a file of 2.0 records: it cannot be told from one by its length.
                    ConversionCase{"LengthFitsBothFormats", 356, 0},
                    ConversionCase{"LargestShortCount", 32767, 0},
                    ConversionCase{"PastShortCount", 32768, 0},
                    ConversionCase{"WrapsShortCountNegative", 32769, 7},
                    ConversionCase{"FarPastShortCount", 100000, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conversion, ReplacesALeftoverTemporaryFileAndNeverFollowsALink) {
  for (bool planted_link : {false, true}) {
    SCOPED_TRACE(planted_link ? "link" : "file");
    // An emulator shows a Windows program a POSIX link as the file it points to.
    if (planted_link && ProgramIsForWindows()) continue;
    ScratchFolder folder;
    ScratchFolder elsewhere;
    const std::string old_bytes = MakeV1File(5);
    const std::string victim = MakeV1File(9, 0, 7);
    WriteFile(folder / kDataFile, old_bytes);
    WriteFile(elsewhere / "victim", victim);
    if (planted_link) {
      fs::create_symlink(elsewhere / "victim", folder / kTempFile);
    } else {
      WriteFile(folder / kTempFile, victim);
    }

    RunResult result = RunProgram(folder.path());

    ExpectConsole(result, Progress(5));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
    EXPECT_TRUE(ReadFile(elsewhere / "victim") == victim);
  }
}

TEST(Conversion, WithTheOutputStreamsClosedWritesNothingIntoTheData) {
  // A closed stream's number would otherwise go to the data file, and the console's text into it.
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);

  RunResult result = RunProgram(folder.path(), {.close_output_streams = true});

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

TEST(Conversion, KeepsPermissionsAndOwner) {
  SKIP_UNLESS_POSIX_PROGRAM();
  for (mode_t mode : {0600, 0640, 0604, 0666}) {
    SCOPED_TRACE(Octal(mode));
    ScratchFolder folder;
    WriteFile(folder / kDataFile, MakeV1File(4));
    ASSERT_EQ(::chmod((folder / kDataFile).c_str(), mode), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown((folder / kDataFile).c_str(), 1234, 5678), 0);
    }

    RunResult result = RunProgram(folder.path());

    EXPECT_EQ(result.exit_status, 0) << result.err;
    struct stat status;
    ASSERT_EQ(::stat((folder / kDataFile).c_str(), &status), 0);
    EXPECT_EQ(Octal(status.st_mode & 07777), Octal(mode));
    if (root) {
      EXPECT_EQ(status.st_uid, 1234u);
      EXPECT_EQ(status.st_gid, 5678u);
    }
  }
}

TEST(SecondRun, LeavesAConvertedFileAsItIs) {
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(RunProgram(folder.path()).exit_status, 0);

  RunResult again = RunProgram(folder.path());

  ExpectConsole(again, "Quodrel.doc is already in Quodrel 2.0 format.\r\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

TEST(SecondRun, ConvertsA1Point0FileOfTheSameLengthWithANonZeroTail) {
  // 355 bytes of 2.0 records' length, but the last record ends in a byte that 2.0 never has there.
  ScratchFolder folder;
  std::string old_bytes = ConvertedFrom(MakeV1File(3));
  old_bytes.back() = 'x';
  WriteFile(folder / kDataFile, old_bytes);

  RunResult result = RunProgram(folder.path());

  ExpectConsole(result, Progress(old_bytes.size() / 355));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
}

struct RefusalCase {
  const char* name;
  void (*prepare)(const ScratchFolder& folder);
  std::string console;  // after the title
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsAndChangesNothing) {
  ScratchFolder folder;
  GetParam().prepare(folder);
  const auto before = Entries(folder.path());
  std::string data_before;
  if (fs::is_regular_file(folder / kDataFile)) data_before = ReadFile(folder / kDataFile);

  RunResult result = RunProgram(folder.path());

  ExpectConsole(result, GetParam().console);
  EXPECT_EQ(result.err, GetParam().error);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(Entries(folder.path()), before);
  if (fs::is_regular_file(folder / kDataFile)) {
    EXPECT_TRUE(ReadFile(folder / kDataFile) == data_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{
            "DataFileIsAFolder",
            [](const ScratchFolder& folder) { fs::create_directory(folder / kDataFile); }, "",
            "quodconv: cannot open quodrel.doc: Is a directory; quodrel.doc is unchanged\n"},
        RefusalCase{"DataFileIsReadOnly",
                    [](const ScratchFolder& folder) {
                      WriteFile(folder / kDataFile, MakeV1File(3));
                      ::chmod((folder / kDataFile).c_str(), 0444);
                    },
                    "",
                    "quodconv: cannot open quodrel.doc: Permission denied; quodrel.doc is "
                    "unchanged\n"},
        RefusalCase{"LeftoverTemporaryFolder",
                    [](const ScratchFolder& folder) {
                      WriteFile(folder / kDataFile, MakeV1File(3));
                      fs::create_directory(folder / kTempFile);
                    },
                    "Converting 3 quodrels...\r\n",
                    "quodconv: cannot remove the leftover tempquod.$$$: Is a directory; "
                    "quodrel.doc is unchanged\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quodconv_test
