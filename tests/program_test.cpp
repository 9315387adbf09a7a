// The program's ordinary runs, seen from the folder it runs in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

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

// The note on standard error that says where the program looked. A Windows program names the
// folder in its own way, so there only the folder's own name is checked.
void ExpectMissingNote(const std::string& note, const ScratchFolder& folder) {
  const std::string start = "quodconv: no quodrel.doc in ";
  if (ProgramIsForWindows()) {
    const std::string end = folder.path().filename().string() + "\n";
    EXPECT_EQ(note.rfind(start, 0), 0u) << note;
    EXPECT_TRUE(note.size() >= end.size() &&
                note.compare(note.size() - end.size(), end.size(), end) == 0)
        << note;
  } else {
    EXPECT_EQ(note, start + fs::canonical(folder.path()).string() + "\n");
  }
}

struct MissingCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> others;  // files in the folder that are not the data file
  std::string arguments_note = {};  // the line on standard error that names the arguments
};

class MissingDataFile : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingDataFile, SaysSoAndTouchesNothing) {
  ScratchFolder folder;
  for (const auto& name : GetParam().others) WriteFile(folder / name, MakeV1File(2));
  const auto before = Entries(folder.path());

  RunResult result = RunProgram(folder.path(), {.arguments = GetParam().arguments});

  ExpectConsole(result, "Quodrel.doc file does not exist.\r\n");
  const std::string arguments_note = Filled(GetParam().arguments_note, folder.path());
  EXPECT_EQ(result.err.substr(0, arguments_note.size()), arguments_note);
  ExpectMissingNote(result.err.substr(std::min(arguments_note.size(), result.err.size())), folder);
  EXPECT_EQ(result.exit_status, 0) << "console: " << result.out << "\nerror stream: " << result.err;
  EXPECT_EQ(Entries(folder.path()), before);
  for (const auto& name : GetParam().others) EXPECT_EQ(ReadFile(folder / name), MakeV1File(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingDataFile,
    testing::Values(
        MissingCase{"EmptyFolder", {}, {}},
        MissingCase{"Arguments",
                    {"data/quodrel.doc", "--help", "-x"},
                    {},
                    "quodconv: takes no arguments; ignored: data/quodrel.doc --help -x; it "
                    "converts only quodrel.doc in {directory}\n"},
        MissingCase{"SimilarNames", {}, {"quodrel.do", "quodrel.doc.bak", "xquodrel.doc"}},
        MissingCase{"OnlyATemporaryFile", {}, {"tempquod.$$$"}}),
    CaseName());

struct ShownCase {
  const char* name;
  std::string directory;  // the name of the directory it runs in
  std::vector<std::string> arguments;
  std::string notes;  // the lines on standard error, "{directory}" for the directory's parent
};

class ShownName : public testing::TestWithParam<ShownCase> {};

// Each message stays one line whatever the names hold, and shows them as a shell reads them back.
TEST_P(ShownName, IsQuotedWhereATerminalWouldNotShowItAsItIs) {
  SKIP_UNLESS_POSIX_PROGRAM();  // names that Windows does not allow
  ScratchFolder place;
  const fs::path folder = place / GetParam().directory;
  fs::create_directory(folder);

  RunResult result = RunProgram(folder, {.arguments = GetParam().arguments});

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, Filled(GetParam().notes, place.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownName,
    testing::Values(
        ShownCase{"NewlineInTheDirectory",
                  "nl\nfolder",
                  {},
                  "quodconv: no quodrel.doc in '{directory}/nl'$'\\n''folder'\n"},
        ShownCase{"EscapeAndNewlineInTheArguments",
                  "plain",
                  {"--a\nb", "\x1b[31mred", "ok"},
                  "quodconv: takes no arguments; ignored: '--a'$'\\n''b' $'\\033''[31mred' ok; "
                  "it converts only quodrel.doc in {directory}/plain\n"
                  "quodconv: no quodrel.doc in {directory}/plain\n"},
        ShownCase{"BlankAtTheEndAndABadByte",
                  "end \xff",
                  {"x "},
                  "quodconv: takes no arguments; ignored: 'x '; it converts only quodrel.doc in "
                  "'{directory}/end '$'\\377'\n"
                  "quodconv: no quodrel.doc in '{directory}/end '$'\\377'\n"},
        // DEL is a control character too: a terminal shows nothing for it.
        ShownCase{"DeleteInTheDirectory",
                  "del\x7f",
                  {},
                  "quodconv: no quodrel.doc in '{directory}/del'$'\\177'\n"}),
    CaseName());

struct ShellCase {
  const char* name;
  std::string directory;  // the last part of the directory it runs in
  bool plain;             // shown as it is
};

class ShownToAShell : public testing::TestWithParam<ShellCase> {};

// The directory as a line names it, pasted into a shell, is the directory's own name, byte for
// byte.
TEST_P(ShownToAShell, ReadsBackAsTheSameBytes) {
  SKIP_UNLESS_POSIX_PROGRAM();  // names that Windows does not allow
  ScratchFolder place;
  const fs::path folder = place / GetParam().directory;
  fs::create_directory(folder);

  RunResult result = RunProgram(folder);

  const std::string start = "quodconv: no quodrel.doc in ";
  ASSERT_TRUE(result.err.starts_with(start) && result.err.ends_with("\n")) << result.err;
  const std::string shown = result.err.substr(start.size(), result.err.size() - start.size() - 1);
  const std::string expected = fs::canonical(folder).string();
  // As it is where it is plain, quoted where it is not: no byte that a terminal would take for
  // something else comes out bare.
  if (GetParam().plain) {
    EXPECT_EQ(shown, expected);
  } else {
    EXPECT_NE(shown, expected);
  }
  const fs::path script = place / "read-back.sh", read = place / "read";
  WriteFile(script, "printf '%s' " + shown + " > " + Quoted(read) + "\n");
  ASSERT_TRUE(Shell("bash " + Quoted(script))) << shown;
  EXPECT_EQ(ReadFile(read), expected) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownToAShell,
    testing::Values(
        ShellCase{"Plain", "plain-_.,+:@%=name", true},
        ShellCase{"Letters",
                  "Gr\xc3\xbc\xc3\x9f"
                  "e",
                  true},
        ShellCase{"Blank", "a b", false}, ShellCase{"Quote", "it's", false},
        ShellCase{"DoubleQuote", "say \"so\"", false}, ShellCase{"Dollar", "dollar$HOME", false},
        ShellCase{"Star", "st*r", false}, ShellCase{"Semicolon", "a;ls", false},
        ShellCase{"Ampersand", "a&b", false}, ShellCase{"Pipe", "a|b", false},
        ShellCase{"Redirections", "<in>out", false}, ShellCase{"Parentheses", "(sub)", false},
        ShellCase{"Backquote", "`id`", false}, ShellCase{"Backslash", "back\\slash", false},
        ShellCase{"Glob", "q?[ab]", false}, ShellCase{"Tilde", "~home", false},
        ShellCase{"Hash", "#comment", false}, ShellCase{"Bang", "a!b", false},
        ShellCase{"Braces", "{a,b}", false}, ShellCase{"TabAndNewline", "a\tb\nc", false},
        ShellCase{"Delete", "del\x7f", false}, ShellCase{"QuoteAndNewline", "it's\n", false},
        // Bytes that no valid UTF-8 holds, or a character that a terminal takes for a control:
        // a surrogate, a C1 control, a lead byte of five, a sequence longer than it need be.
        ShellCase{"Surrogate", "sur\xed\xbf\xbf", false},
        ShellCase{"ControlOfTheSecondSet", "c1\xc2\x9f", false},
        ShellCase{"LeadByteOfFive", "lead\xf8\x90\x80\x80", false},
        ShellCase{"OverlongSlash", "over\xc0\xaf", false}),
    CaseName());

struct NameCase {
  const char* name;
  std::vector<std::string> files;    // each holds a 1.0 file of its own
  std::vector<std::string> folders;  // empty folders
  std::string converted;             // the file converted, keeping its name; empty: none
  std::string error = {};            // the line on standard error
};

class DataFileName : public testing::TestWithParam<NameCase> {};

TEST_P(DataFileName, IsMatchedAsDosMatchedItAndKept) {
  const auto& param = GetParam();
  ScratchFolder folder;
  std::map<std::string, std::string> expected;  // every file's bytes after the run
  for (std::size_t i = 0; i < param.files.size(); ++i) {
    const std::string bytes = MakeV1File(3 + i, 0, static_cast<std::uint32_t>(i + 10));
    WriteFile(folder / param.files[i], bytes);
    expected[param.files[i]] = param.files[i] == param.converted ? ConvertedFrom(bytes) : bytes;
  }
  for (const auto& name : param.folders) fs::create_directory(folder / name);

  RunResult result = RunProgram(folder.path());

  if (param.converted.empty()) {
    ExpectConsole(result, "");
    EXPECT_EQ(result.exit_status, 1);
  } else {
    ExpectConsole(result,
                  Progress(3 + (std::find(param.files.begin(), param.files.end(), param.converted) -
                                param.files.begin())));
    EXPECT_EQ(result.exit_status, 0);
  }
  EXPECT_EQ(result.err, Filled(param.error, folder.path()));
  std::set<std::string> names(param.files.begin(), param.files.end());
  names.insert(param.folders.begin(), param.folders.end());
  EXPECT_EQ(Entries(folder.path()), names);
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(ReadFile(folder / name) == bytes) << name << " is not as expected";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFileName,
    testing::Values(
        NameCase{"Exact", {"quodrel.doc"}, {}, "quodrel.doc"},
        NameCase{"Upper", {"QUODREL.DOC"}, {}, "QUODREL.DOC"},
        NameCase{"Mixed", {"Quodrel.Doc"}, {}, "Quodrel.Doc"},
        NameCase{"ExactBesideUpper",
                 {"QUODREL.DOC", "quodrel.doc"},
                 {},
                 "quodrel.doc",
                 "quodconv: QUODREL.DOC in {directory} also matches quodrel.doc, in another letter "
                 "case, and is left as it is: the data file is the entry named exactly "
                 "quodrel.doc\n"},
        NameCase{
            "ExactBesideAFileAndAFolder",
            {"Quodrel.Doc", "quodrel.doc"},
            {"QUODREL.DOC"},
            "quodrel.doc",
            "quodconv: QUODREL.DOC Quodrel.Doc in {directory} also match quodrel.doc, in other "
            "letter cases, and are left as they are: the data file is the entry named exactly "
            "quodrel.doc\n"},
        NameCase{"TwoVariantsWithoutTheExactOne",
                 {"QUODREL.DOC", "Quodrel.doc"},
                 {},
                 "",
                 "quodconv: several entries match quodrel.doc in {directory}: QUODREL.DOC "
                 "Quodrel.doc; keep one of them and rename or remove the others; nothing was "
                 "converted\n"},
        // Named in the line in the order of their bytes, whatever order the directory keeps
        // them in (these are made in another).
        NameCase{"FourVariantsWithoutTheExactOne",
                 {"quodrel.DOC", "Quodrel.doc", "QUODREL.DOC", "QuodreL.doc"},
                 {},
                 "",
                 "quodconv: several entries match quodrel.doc in {directory}: QUODREL.DOC "
                 "QuodreL.doc Quodrel.doc quodrel.DOC; keep one of them and rename or remove the "
                 "others; nothing was converted\n"},
        NameCase{"AnUpperCaseFolder",
                 {},
                 {"QUODREL.DOC"},
                 "",
                 "quodconv: cannot open QUODREL.DOC in {directory}: Is a directory; QUODREL.DOC "
                 "is unchanged\n"}),
    CaseName());

struct ConversionCase {
  const char* name;
  std::size_t records;
  std::size_t trailing;  // bytes after the last whole record
  std::vector<std::string> arguments = {};
  std::string arguments_note = {};  // the note on them, before the one on the dropped bytes
};

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, RewritesEveryRecordWithAZeroTail) {
  const auto& param = GetParam();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(param.records, param.trailing);
  WriteFile(folder / kDataFile, old_bytes);

  RunResult result = RunProgram(folder.path(), {.arguments = param.arguments});

  // A note after the progress line ends it.
  const std::string dropped = DroppedNote(old_bytes);
  ExpectConsole(result, Progress(param.records));
  EXPECT_EQ(result.err, Filled(param.arguments_note, folder.path()) + dropped);
  EXPECT_EQ(result.exit_status, 0);
  const std::string new_bytes = ReadFile(folder / kDataFile);
  EXPECT_EQ(new_bytes.size(), param.records * 356);
  EXPECT_TRUE(new_bytes == ConvertedFrom(old_bytes)) << "the converted records differ";
  EXPECT_EQ(Entries(folder.path()), EntriesAfterConverting(old_bytes));
  if (param.trailing > 0) {
    EXPECT_TRUE(ReadFile(folder / kStrayBytesFile) == StrayBytesOf(old_bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    testing::Values(ConversionCase{"Empty", 0, 0}, ConversionCase{"OnlyTrailingBytes", 0, 354},
                    ConversionCase{"OneRecord", 1, 0}, ConversionCase{"ThreeRecords", 3, 0},
                    ConversionCase{"OneTrailingByte", 3, 1},
                    ConversionCase{"AlmostAnotherRecord", 3, 354},
                    ConversionCase{"WithArguments",
                                   3,
                                   0,
                                   {"quodrel.doc", "--version"},
                                   "quodconv: takes no arguments; ignored: quodrel.doc --version; "
                                   "converting quodrel.doc in {directory}\n"},
                    ConversionCase{"AskedForHelp",
                                   2,
                                   20,
                                   {"--help"},
                                   "quodconv: takes no arguments; ignored: --help; converting "
                                   "quodrel.doc in {directory}\n"},
                    ConversionCase{"OneHundredBytes", 0, 100},
                    // Around the first and the second of the writer's blocks (131072 bytes): the
                    // last record before the boundary, the one across it, and the first after.
                    ConversionCase{"JustUnderOneBlock", 367, 0},
                    ConversionCase{"EndingInTheFirstBlock", 368, 0},
                    ConversionCase{"ARecordAcrossTheFirstBlock", 369, 0},
                    ConversionCase{"OneRecordAfterIt", 370, 0},
                    ConversionCase{"EndingInTheSecondBlock", 736, 0},
                    ConversionCase{"ARecordAcrossTheSecondBlock", 737, 1},
                    ConversionCase{"TwoRecordsAfterIt", 738, 300},
                    // Each side of the largest count a 16-bit signed number holds.
                    ConversionCase{"LargestShortCount", 32767, 0},
                    ConversionCase{"PastShortCount", 32768, 0}),
    CaseName());

class BlockWrites : public testing::TestWithParam<std::size_t> {};

// The new file is written in whole blocks at offsets that are multiples of the block, as the page
// cache and the disk hold it best; only the last write may be shorter.
TEST_P(BlockWrites, AreWholeAndAlignedBarTheLast) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the writes are seen through the fault library
  constexpr std::uint64_t kBlock = 128 * 1024;
  ScratchFolder folder;
  ScratchFolder logs;
  const std::string old_bytes = MakeV1File(GetParam());
  WriteFile(folder / kDataFile, old_bytes);

  RunOptions options =
      WithFaultLibrary(logs / "log", {"QUODCONV_WRITE_SIZES=" + (logs / "sizes").string()});
  RunResult result = RunProgram(folder.path(), options);

  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  std::istringstream sizes(ReadFile(logs / "sizes"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
  for (std::uint64_t offset, size; sizes >> offset >> size;) writes.emplace_back(offset, size);
  ASSERT_FALSE(writes.empty());
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE("write " + std::to_string(i) + " of " + std::to_string(writes.size()));
    EXPECT_EQ(writes[i].first, written) << "not where the last one ended";
    EXPECT_EQ(writes[i].first % kBlock, 0u) << "not at a block's start";
    if (i + 1 < writes.size()) {
      EXPECT_EQ(writes[i].second, kBlock) << "not a whole block";
    }
    EXPECT_LE(writes[i].second, kBlock);
    written += writes[i].second;
  }
  EXPECT_EQ(written, GetParam() * 356);
}

INSTANTIATE_TEST_SUITE_P(Records, BlockWrites, testing::Values(1, 368, 369, 737, 1000, 3001));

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

    // The user hears of a file removed, not of a link.
    ExpectConsole(result, Progress(5));
    EXPECT_EQ(result.err, planted_link ? "" : RemovedLeftoverNote(victim.size()));
    EXPECT_EQ(result.exit_status, 0);
    ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
    EXPECT_TRUE(ReadFile(elsewhere / "victim") == victim);
  }
}

struct LeftoverCase {
  const char* name;
  std::string leftover;                               // a regular file under the temporary name
  std::optional<std::uint64_t> file_size_limit = {};  // a disk that fills after it went
  std::string failure = {};                           // the line then
};

class RemovedLeftover : public testing::TestWithParam<LeftoverCase> {};

// The file under the temporary name may be the user's own: its removal is told, whatever follows.
TEST_P(RemovedLeftover, IsToldWithItsLength) {
  const auto& param = GetParam();
  if (param.file_size_limit) SKIP_UNLESS_POSIX_PROGRAM();  // SIGXFSZ
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(400);
  WriteFile(folder / kDataFile, old_bytes);
  WriteFile(folder / kTempFile, param.leftover);

  RunResult result = RunProgram(folder.path(), {.file_size_limit = param.file_size_limit});

  ExpectConsole(result, Progress(400));
  EXPECT_EQ(result.err,
            RemovedLeftoverNote(param.leftover.size()) + Filled(param.failure, folder.path()));
  EXPECT_EQ(result.exit_status, param.failure.empty() ? 0 : 1);
  EXPECT_TRUE(ReadFile(folder / kDataFile) ==
              (param.failure.empty() ? ConvertedFrom(old_bytes) : old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovedLeftover,
    testing::Values(LeftoverCase{"OfFiveBytes", "junk\n"}, LeftoverCase{"OfOneByte", "x"},
                    LeftoverCase{"Empty", ""},
                    LeftoverCase{"BeforeADiskThatFills", "junk\n", 4096,
                                 "quodconv: cannot write tempquod.$$$ in {directory}: File too "
                                 "large; quodrel.doc is unchanged\n"}),
    CaseName());

TEST(Conversion, WithTheOutputStreamsClosedWritesNothingIntoTheData) {
  // A closed stream's number would otherwise go to the data file, and the console's text into it.
  // The Windows program is started with no standard handles instead (tests/no_streams.c).
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);

  const std::vector<std::string> without_handles = HelperCommand("no_streams", {});
  RunResult result = ProgramIsForWindows()
                         ? FinishProgram(StartProgram(folder.path(), {}, &without_handles))
                         : RunProgram(folder.path(), {.close_output_streams = true});

  EXPECT_EQ(result.exit_status, 0);
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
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

// A format 2.0 file: 2.0 records with their added bytes, which release 2.0 may have set.
std::string MakeV2File(std::size_t records, char added_byte = '\0') {
  std::string bytes = ConvertedFrom(MakeV1File(records));
  for (std::size_t end = 356; end <= bytes.size(); end += 356) bytes[end - 1] = added_byte;
  return bytes;
}

struct FormatCase {
  const char* name;
  std::string bytes;
  bool version_2;         // left as it is; otherwise converted as format 1.0
  std::string note = {};  // for a file left as it is: the note on its added bytes, if any
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, DecidesWhetherTheFileIsConverted) {
  ScratchFolder folder;
  const std::string& bytes = GetParam().bytes;
  WriteFile(folder / kDataFile, bytes);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0);
  if (GetParam().version_2) {
    EXPECT_EQ(result.err, GetParam().note);
    ExpectConsole(result, "Quodrel.doc is already in Quodrel 2.0 format.\r\n");
    EXPECT_TRUE(ReadFile(folder / kDataFile) == bytes) << "a 2.0 file was changed";
  } else {
    const std::string dropped = DroppedNote(bytes);
    EXPECT_EQ(result.err, dropped);
    ExpectConsole(result, Progress(bytes.size() / 355));
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(bytes));
  }
  EXPECT_EQ(Entries(folder.path()), GetParam().version_2 ? std::set<std::string>{kDataFile}
                                                         : EntriesAfterConverting(bytes));
}

// 355 records of 356 bytes are 126,380 bytes: exactly as long as 356 records of 355.
std::string BothLengthsWithOneAddedByteSet() {
  std::string bytes = MakeV2File(355);
  bytes[200 * 356 + 355] = 'x';
  return bytes;
}

// A 1.0 file of 400 records and 44 stray bytes is 142,044 bytes long, which is 399 records of 356;
// here none of those ends in a 0 byte.
std::string Version1ThatFitsVersion2() {
  std::string bytes = MakeV1File(400, 44);
  for (std::size_t end = 356; end <= bytes.size(); end += 356) bytes[end - 1] = 'q';
  return bytes;
}

// What the note on the added bytes of a file left as format 2.0 goes on to say, where it could be
// a 1.0 file with stray bytes: `whole` is the length of its whole 1.0 records.
std::string IfStrayBytes(const std::string& whole) {
  if (ProgramIsForWindows()) {
    return "; if it is a 1.0 file with stray bytes, keep a copy, cut it to its first " + whole +
           " bytes, its whole 1.0 records, and run quodconv again (README.txt explains the "
           "formats)\n";
  }
  return "; if it is a 1.0 file with stray bytes, keep a copy, cut it to its whole 1.0 records "
         "with truncate -s " +
         whole +
         " quodrel.doc and run quodconv again (man quodconv shows how to check the format)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Format,
    testing::Values(
        FormatCase{"Empty", "", false}, FormatCase{"Version2", MakeV2File(3), true},
        FormatCase{"Version2WithItsAddedBytesSet", MakeV2File(3, 'x'), true,
                   "quodconv: quodrel.doc's length fits format 2.0, but 3 of its 3 "
                   "records do not end in a 0 byte" +
                       IfStrayBytes("1065")},
        FormatCase{"Version2WithOneAddedByteSet",
                   [] {
                     std::string bytes = MakeV2File(5);
                     bytes[2 * 356 + 355] = '\x01';
                     return bytes;
                   }(),
                   true,
                   "quodconv: quodrel.doc's length fits format 2.0, but one of its "
                   "records does not end in a 0 byte" +
                       IfStrayBytes("1775")},
        FormatCase{"Version1WithStrayBytesThatFitsVersion2", Version1ThatFitsVersion2(), true,
                   "quodconv: quodrel.doc's length fits format 2.0, but 399 of its 399 "
                   "records do not end in a 0 byte" +
                       IfStrayBytes("142000")},
        FormatCase{"BothLengthsAllAddedBytesZero", MakeV2File(355), true},
        FormatCase{"TwiceBothLengthsAllAddedBytesZero", MakeV2File(710), true},
        FormatCase{"BothLengthsOneAddedByteSet", BothLengthsWithOneAddedByteSet(), false},
        FormatCase{"Version1", MakeV1File(3), false},
        FormatCase{"Version1WithTrailingBytes", MakeV1File(3, 7), false}),
    CaseName());

class SecondRun : public testing::TestWithParam<std::size_t> {};

TEST_P(SecondRun, LeavesTheConvertedFileAsItIs) {
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(GetParam());
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(RunProgram(folder.path()).exit_status, 0);

  RunResult again = RunProgram(folder.path());

  ExpectConsole(again, "Quodrel.doc is already in Quodrel 2.0 format.\r\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exit_status, 0);
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
}

// 355 records convert to a file whose length is a multiple of 355 too.
INSTANTIATE_TEST_SUITE_P(Records, SecondRun, testing::Values(3, 355));

struct StreamCase {
  const char* name;
  const char* data_file;
  bool console;                           // the data file is standard output
  bool errors;                            // ... and standard error
  std::string console_text;               // after the title, when the console is not the data file
  std::string error;                      // when the error stream is not the data file
  bool into_the_new_files_place = false;  // the stream is tempquod.$$$ instead, as after `>`
};

class StreamIntoTheDataFile : public testing::TestWithParam<StreamCase> {};

// As `quodconv >> quodrel.doc` does: the program's text would go into the data; as
// `quodconv > tempquod.$$$` does, the run would remove the file its text goes to.
TEST_P(StreamIntoTheDataFile, IsRefusedBeforeAnythingIsWritten) {
  const auto& param = GetParam();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / param.data_file, old_bytes);
  const std::string target = param.into_the_new_files_place ? kTempFile : param.data_file;
  if (param.into_the_new_files_place) WriteFile(folder / kTempFile, "");
  const int appending = ::open((folder / target).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);

  RunResult result = RunProgram(folder.path(), {.console = param.console ? appending : -1,
                                                .error_stream = param.errors ? appending : -1});
  ::close(appending);

  EXPECT_EQ(result.exit_status, 1);
  if (!param.console) {
    EXPECT_EQ(result.out, param.console_text);
  }
  if (!param.errors) {
    EXPECT_EQ(result.err, param.error);
  }
  EXPECT_TRUE(ReadFile(folder / param.data_file) == old_bytes) << "text went into the data file";
  if (param.into_the_new_files_place) {
    EXPECT_EQ(Entries(folder.path()), (std::set<std::string>{param.data_file, kTempFile}));
    EXPECT_EQ(ReadFile(folder / kTempFile), "");
  } else {
    EXPECT_EQ(Entries(folder.path()), std::set<std::string>{param.data_file});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamIntoTheDataFile,
    testing::Values(
        StreamCase{"StandardOutput", kDataFile, true, false, "",
                   "quodconv: standard output is quodrel.doc itself; quodrel.doc is unchanged\n"},
        StreamCase{"StandardOutputUpperCase", "QUODREL.DOC", true, false, "",
                   "quodconv: standard output is QUODREL.DOC itself; QUODREL.DOC is unchanged\n"},
        // The error stream cannot take the line; the console does.
        StreamCase{"StandardError", kDataFile, false, true,
                   "quodconv: standard error is quodrel.doc itself; quodrel.doc is unchanged\r\n",
                   ""},
        // As `quodconv >> quodrel.doc 2>&1` leaves them: neither stream can take the line, and
        // the refusal is the exit status alone.
        StreamCase{"BothStreams", kDataFile, true, true, "", ""},
        StreamCase{"StandardOutputIntoTheNewFilesPlace", kDataFile, true, false, "",
                   "quodconv: standard output is tempquod.$$$, where the new file is written; "
                   "quodrel.doc is unchanged\n",
                   true},
        StreamCase{"StandardErrorIntoTheNewFilesPlace", kDataFile, false, true,
                   "quodconv: standard error is tempquod.$$$, where the new file is written; "
                   "quodrel.doc is unchanged\r\n",
                   "", true}),
    CaseName());

// A disk too small for the new file: found before the first record is written, and the line says
// how much the new file needs and how much is free.
TEST(FullDisk, IsFoundAtOnceAndSaysHowMuchTheNewFileNeedsAndHowMuchIsFree) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the Windows program's own words are its test's
  ScratchFolder place;
  const fs::path disk = place / "disk";
  const Tmpfs tmpfs(disk, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  // 603,500 bytes: room for a few blocks of the copy, not for all of it.
  const std::string old_bytes = MakeV1File(1700);
  WriteFile(disk / kDataFile, old_bytes);
  ScratchFolder logs;

  RunResult result = RunProgram(disk, WithFaultLibrary(logs / "log"));
  const std::string log = ReadFile(logs / "log");
  struct statvfs after;
  const bool known = ::statvfs(disk.c_str(), &after) == 0;
  const bool kept = ReadFile(disk / kDataFile) == old_bytes;
  const std::set<std::string> left = Entries(disk);
  const std::string expected = Filled(
      "quodconv: cannot write tempquod.$$$ in {directory}: No space left on device (the new "
      "file needs 605200 bytes; " +
          std::to_string(static_cast<std::uint64_t>(after.f_bfree) * after.f_frsize) +
          " are free there); quodrel.doc is unchanged\n",
      disk);

  ASSERT_TRUE(known);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(log.find("\nwrite\n"), std::string::npos) << "records were written first: " << log;
  EXPECT_TRUE(kept);
  EXPECT_EQ(left, std::set<std::string>{kDataFile});
}

// A data file past 4 GiB, sparse, on a disk with room for a small part of its copy: the line
// gives the new file's whole length, which no 32-bit figure holds.
TEST(FullDisk, SaysTheWholeLengthOfANewFilePastFourGiB) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the Windows program's own words are its test's
  ScratchFolder place;
  const fs::path disk = place / "disk";
  const Tmpfs tmpfs(disk, "size=16m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  constexpr std::uint64_t kRecords = 12'100'000;  // 4,295,500,000 bytes, and 4,307,600,000 new
  const bool made =
      Shell("truncate -s " + std::to_string(kRecords * 355) + " " + Quoted(disk / kDataFile));

  ScratchFolder logs;

  RunResult result = RunProgram(disk, WithFaultLibrary(logs / "log"));
  const std::string log = ReadFile(logs / "log");
  struct statvfs after;
  const bool known = ::statvfs(disk.c_str(), &after) == 0;
  const std::set<std::string> left = Entries(disk);
  const std::uintmax_t length = made ? fs::file_size(disk / kDataFile) : 0;

  ASSERT_TRUE(made && known);
  // Found before the first record, for the whole length: not after a copy of what 32 bits hold.
  EXPECT_EQ(log.find("\nwrite\n"), std::string::npos) << "records were written first";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: cannot write tempquod.$$$ in {directory}: No space left on device "
                   "(the new file needs 4307600000 bytes; " +
                       std::to_string(static_cast<std::uint64_t>(after.f_bfree) * after.f_frsize) +
                       " are free there); quodrel.doc is unchanged\n",
                   disk));
  EXPECT_EQ(length, kRecords * 355);
  EXPECT_EQ(left, std::set<std::string>{kDataFile});
}

// A filesystem that has blocks free but no inodes: the new file cannot be made, and the line says
// that the filesystem can hold no more files, not how many bytes are free.
TEST(FullDisk, OfInodesSaysSoRatherThanCountBytes) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the Windows program's own words are its test's
  ScratchFolder place;
  const fs::path disk = place / "disk";
  const Tmpfs tmpfs(disk, "size=4m,nr_inodes=2");  // inodes for the root and the data file alone
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  const std::string old_bytes = MakeV1File(100);
  WriteFile(disk / kDataFile, old_bytes);
  struct statvfs before;
  const bool full = ::statvfs(disk.c_str(), &before) == 0 && before.f_ffree == 0;

  RunResult result = RunProgram(disk);
  const bool kept = ReadFile(disk / kDataFile) == old_bytes;
  const std::set<std::string> left = Entries(disk);

  ASSERT_TRUE(full) << "the tmpfs has inodes to spare";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot create tempquod.$$$ in {directory}: No space left "
                               "on device (its filesystem has room for no more files: it has no "
                               "free inodes left); quodrel.doc is unchanged\n",
                               disk));
  EXPECT_TRUE(kept);
  EXPECT_EQ(left, std::set<std::string>{kDataFile});
}

struct RefusalCase {
  const char* name;
  void (*prepare)(const ScratchFolder& folder);
  std::string console;  // after the title
  std::string error;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsAndChangesNothing) {
  ScratchFolder folder;
  GetParam().prepare(folder);
  const auto before = Entries(folder.path());
  std::string data_before;
  if (fs::is_regular_file(folder / kDataFile)) data_before = ReadFile(folder / kDataFile);

  RunResult result = RunProgram(folder.path());

  ExpectConsole(result, GetParam().console);
  EXPECT_EQ(result.err, Filled(GetParam().error, folder.path()));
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
            "quodconv: cannot open quodrel.doc in {directory}: Is a directory; quodrel.doc is "
            "unchanged\n"},
        RefusalCase{"LeftoverTemporaryFolder",
                    [](const ScratchFolder& folder) {
                      WriteFile(folder / kDataFile, MakeV1File(3));
                      fs::create_directory(folder / kTempFile);
                    },
                    "Converting 3 quodrels...",
                    "quodconv: cannot remove the leftover tempquod.$$$ in {directory}: Is a "
                    "directory; quodrel.doc is unchanged\n"}),
    CaseName());

// A console that cannot take the program's text: standard error says so once, and the conversion
// and its exit status are what they would be otherwise.
struct LostConsoleCase {
  const char* name;
  int (*open)();  // the descriptor to give the program as its standard output
  std::string reason;
};

class LostConsole : public testing::TestWithParam<LostConsoleCase> {};

TEST_P(LostConsole, IsNotedOnceAndTheConversionGoesOn) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the reasons are the POSIX host's words
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  const int console = GetParam().open();
  ASSERT_GE(console, 0);

  RunResult result = RunProgram(folder.path(), {.console = console});
  ::close(console);

  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "quodconv: cannot write to standard output: " + GetParam().reason + "\n");
  ExpectOnlyTheDataFile(folder.path(), ConvertedFrom(old_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostConsole,
    testing::Values(LostConsoleCase{"AFullDevice",
                                    [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
                                    "No space left on device"},
                    // A reader that went away, as `quodconv | head -c 0` leaves it.
                    LostConsoleCase{"APipeWithoutReader",
                                    [] {
                                      int ends[2];
                                      if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
                                      ::close(ends[0]);
                                      return ends[1];
                                    },
                                    "Broken pipe"}),
    CaseName());

// A data file marked read-only: what whoever runs the program is told.

// A file that some permission bit lets someone write is no read-only file: the super-user, who may
// write any file, converts it, whichever bit it is, and the new file has its mode.
class WritableByOneBit : public testing::TestWithParam<mode_t> {};

TEST_P(WritableByOneBit, IsConvertedByTheSuperUser) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "a file that root alone may write needs root";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), GetParam()), 0);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  struct stat status;
  ASSERT_EQ(::stat((folder / kDataFile).c_str(), &status), 0);
  EXPECT_EQ(Octal(status.st_mode & 07777), Octal(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Bits, WritableByOneBit, testing::Values(0644, 0464, 0446),
                         [](const testing::TestParamInfo<mode_t>& tested) {
                           return "Mode" + Octal(tested.param);
                         });

struct ReadOnlyCase {
  const char* name;
  std::string user;  // who runs it; empty: the tests' own user, root
  bool owned_by_user;
  mode_t mode;
  std::string error;
};

class ReadOnlyDataFile : public testing::TestWithParam<ReadOnlyCase> {};

// Refused, as DOS refuses to open a read-only file for writing, with the way out for whoever may
// take it.
TEST_P(ReadOnlyDataFile, IsRefusedWithTheWayToMakeItWritable) {
  SKIP_UNLESS_POSIX_PROGRAM();  // the Windows attribute: tests/windows_test.cpp
  const auto& param = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "setting owners and running as another user needs root";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  // The file is nobody's where nobody runs the program and owns it, or where root runs it and
  // does not; root's otherwise.
  if (param.owned_by_user == !param.user.empty()) {
    ASSERT_EQ(::chown((folder / kDataFile).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_EQ(::chmod((folder / kDataFile).c_str(), param.mode), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);  // a directory the user may work in

  RunResult result = RunProgram(folder.path(), {.user = param.user});

  ExpectConsole(result, "");
  EXPECT_EQ(result.err, Filled(param.error, folder.path()));
  EXPECT_EQ(result.exit_status, 1);
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
  struct stat status;
  ASSERT_EQ(::stat((folder / kDataFile).c_str(), &status), 0);
  EXPECT_EQ(Octal(status.st_mode & 07777), Octal(param.mode));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyDataFile,
    testing::Values(
        ReadOnlyCase{"ByRoot", "", true, 0444,
                     "quodconv: quodrel.doc in {directory} is read-only (mode 444); make it "
                     "writable with chmod u+w quodrel.doc and run quodconv again; quodrel.doc is "
                     "unchanged\n"},
        ReadOnlyCase{"ByRootWithTheSetUserIdBit", "", true, 04555,
                     "quodconv: quodrel.doc in {directory} is read-only (mode 4555); make it "
                     "writable with chmod u+w quodrel.doc and run quodconv again; quodrel.doc is "
                     "unchanged\n"},
        // The super-user may write any file, but leaves one that its owner made read-only alone,
        // and may mark it writable: the read-only line, not a refusal of the right to write it.
        ReadOnlyCase{"ByRootOfAFileOfAnotherUser", "", false, 0444,
                     "quodconv: quodrel.doc in {directory} is read-only (mode 444); make it "
                     "writable with chmod u+w quodrel.doc and run quodconv again; quodrel.doc is "
                     "unchanged\n"},
        ReadOnlyCase{"ByItsOwner", "nobody", true, 0444,
                     "quodconv: quodrel.doc in {directory} is read-only (mode 444); make it "
                     "writable with chmod u+w quodrel.doc and run quodconv again; quodrel.doc is "
                     "unchanged\n"},
        // Others may write it, but its owner's own write bit is off.
        ReadOnlyCase{"ByItsOwnerWithoutTheOwnersWriteBit", "nobody", true, 0466,
                     "quodconv: quodrel.doc in {directory} is read-only (mode 466); make it "
                     "writable with chmod u+w quodrel.doc and run quodconv again; quodrel.doc is "
                     "unchanged\n"},
        // Only its owner could mark it writable, or let others write it.
        ReadOnlyCase{"ByAnotherUser", "nobody", false, 0444,
                     "quodconv: cannot open quodrel.doc in {directory}: Permission denied (it "
                     "belongs to root and you may not write it); quodrel.doc is unchanged\n"},
        ReadOnlyCase{"WritableByItsOwnerAlone", "nobody", false, 0644,
                     "quodconv: cannot open quodrel.doc in {directory}: Permission denied (it "
                     "belongs to root and you may not write it); quodrel.doc is unchanged\n"}),
    CaseName());

// Of a file whose length fits both formats, every record's added byte is looked at, the first and
// the last too: one that is not zero makes it a format 1.0 file.
std::string BothLengthsWithOnlyTheAddedByteOf(std::size_t record) {
  std::string bytes = MakeV2File(355);
  bytes[record * 356 + 355] = 'x';
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(AddedBytes, Format,
                         testing::Values(FormatCase{"BothLengthsOnlyTheFirstAddedByteSet",
                                                    BothLengthsWithOnlyTheAddedByteOf(0), false},
                                         FormatCase{"BothLengthsOnlyTheLastAddedByteSet",
                                                    BothLengthsWithOnlyTheAddedByteOf(354), false}),
                         CaseName());

// A data file that may only be appended to, or not changed at all (chattr +a, +i), cannot be
// replaced: refused when it is opened, before anything is made or written, as an open for writing
// would refuse it.
class FlaggedDataFile : public testing::TestWithParam<int> {};

TEST_P(FlaggedDataFile, IsRefusedAtTheOpen) {
  SKIP_UNLESS_POSIX_PROGRAM();
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +a and +i need root";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  const auto set_flag = [&](bool on) {
    const int file = ::open((folder / kDataFile).c_str(), O_RDONLY);
    int flags = 0;
    const bool done = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags = on ? flags | GetParam() : flags & ~GetParam(),
                       ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0);
    if (file >= 0) ::close(file);
    return done;
  };
  if (!set_flag(true)) GTEST_SKIP() << "this filesystem has no such inode flag";

  RunResult result = RunProgram(folder.path());
  ASSERT_TRUE(set_flag(false));

  ExpectConsole(result, "");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot open quodrel.doc in {directory}: Operation not "
                               "permitted; quodrel.doc is unchanged\n",
                               folder.path()));
  ExpectOnlyTheDataFile(folder.path(), old_bytes);
}

INSTANTIATE_TEST_SUITE_P(Flags, FlaggedDataFile, testing::Values(FS_APPEND_FL, FS_IMMUTABLE_FL),
                         [](const auto& case_info) {
                           return std::string(case_info.param == FS_APPEND_FL ? "AppendOnly"
                                                                              : "Immutable");
                         });

}  // namespace
}  // namespace quodconv_test
