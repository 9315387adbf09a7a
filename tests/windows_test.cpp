// What only the Windows program can show: attributes, and names matched without regard to case.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "harness.h"
#include "windows_harness.h"

namespace quodconv_test {
namespace {

using quodconv_test::PrintTo;

// The attribute letters that the host's attrib command shows for `name`, such as "AS".
std::string Attributes(const ScratchFolder& folder, const std::string& name) {
  RunResult shown = RunOnProgramHost(folder.path(), {"cmd", "/c", "attrib", name});
  EXPECT_EQ(shown.exit_status, 0) << shown.err;
  std::string letters;
  for (char c : shown.out.substr(
           0, shown.out.find(':') == std::string::npos ? 0 : shown.out.find(':') - 1)) {
    if (std::isalpha(static_cast<unsigned char>(c))) letters += c;
  }
  return letters;
}

// One change a call: the emulator's attrib takes only the last of several.
void SetAttributes(const ScratchFolder& folder, const std::vector<std::string>& changes) {
  for (const auto& change : changes) {
    ASSERT_EQ(
        RunOnProgramHost(folder.path(), {"cmd", "/c", "attrib", change, kDataFile}).exit_status, 0);
  }
}

TEST(WindowsProgram, FindsSystemAndHiddenFilesAndKeepsTheirAttributes) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  SetAttributes(folder, {"+s", "+h"});
  const std::string before = Attributes(folder, kDataFile);
  ASSERT_NE(before.find('S'), std::string::npos) << before;
  ASSERT_NE(before.find('H'), std::string::npos) << before;

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Attributes(folder, kDataFile), before);
}

TEST(WindowsProgram, RefusesAFileWithTheReadOnlyAttribute) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  SetAttributes(folder, {"+r"});
  const DataFileBefore before = TakeDataFile(folder.path());

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            Filled("quodconv: quodrel.doc in {directory} has the read-only attribute; make it "
                   "writable with attrib -r quodrel.doc and run quodconv again; quodrel.doc is "
                   "unchanged\n",
                   folder.path()));
  ExpectLeftAsItWas(folder.path(), before);
}

TEST(WindowsProgram, MatchesTheDataFileNameWithoutRegardToCase) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(4);
  WriteFile(folder / "QUODREL.DOC", old_bytes);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto entries = Entries(folder.path());
  ASSERT_EQ(entries.size(), 1u);
  std::string name = *entries.begin();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(name, kDataFile);
  EXPECT_TRUE(ReadFile(folder / *entries.begin()) == ConvertedFrom(old_bytes));
}

// A second name of the data file keeps the old file, and the note says so without a command that a
// Windows user has no means to run.
TEST(WindowsProgram, SaysThatTheOtherNameKeepsTheOldFile) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(4);
  WriteFile(folder / kDataFile, old_bytes);
  fs::create_hard_link(folder / kDataFile, folder / "other.doc");

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            "quodconv: quodrel.doc had 2 names; the other name keeps the format 1.0 file\n");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_TRUE(ReadFile(folder / "other.doc") == old_bytes);
}

struct HoldCase {
  const char* name;
  const char* how;  // tests/hold_file.c
  std::string error;
};

// Another Windows program (tests/hold_file.c) acting on `file` (the data file, unless told) in
// `folder` as `how` says, once it is ready.
StartedProgram StartOtherProgram(const ScratchFolder& folder, const char* how,
                                 const std::string& file = kDataFile) {
  const std::vector<std::string> command = HelperCommand("hold_file", {how, file});
  StartedProgram other = StartProgram(folder.path(), {}, &command);
  const fs::path held = folder / (file + ".held");
  for (int waited = 0; !fs::exists(held) && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(held)) << "the other program did not get ready";
  fs::remove(held);
  return other;
}

class HeldByAnotherWindowsProgram : public testing::TestWithParam<HoldCase> {};

TEST_P(HeldByAnotherWindowsProgram, IsRefusedAndLeftAsItWas) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  WriteFile(folder / kDataFile, MakeV1File(3));
  const DataFileBefore before = TakeDataFile(folder.path());
  StartedProgram holder = StartOtherProgram(folder, GetParam().how);

  RunResult result = RunProgram(folder.path());
  const std::string release = std::string(kDataFile) + ".release";
  WriteFile(folder / release, "");
  EXPECT_EQ(FinishProgramWithin(holder, 30).exit_status, 0);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled(GetParam().error, folder.path()));
  ExpectLeftAsItWas(folder.path(), before, {release});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldByAnotherWindowsProgram,
    testing::Values(
        // Shared with all, as a scanner reads, but for longer than the rename waits.
        HoldCase{"ReadSharingAll", "read",
                 "quodconv: cannot replace quodrel.doc in {directory}: another program has it "
                 "open; quodrel.doc is unchanged\n"},
        HoldCase{"LockedByLockFileEx", "lock",
                 "quodconv: cannot lock quodrel.doc in {directory}: it is locked by another "
                 "program; quodrel.doc is unchanged\n"},
        HoldCase{"OpenWithoutDeleteSharing", "nodelete",
                 "quodconv: cannot lock quodrel.doc in {directory}: another program has it open; "
                 "quodrel.doc is unchanged\n"},
        HoldCase{"OpenForWriting", "readwrite",
                 "quodconv: cannot lock quodrel.doc in {directory}: another program has it open; "
                 "quodrel.doc is unchanged\n"}),
    CaseName());

// A leftover tempquod.$$$ that another program holds open, whatever it shares, is not the
// converters' (they hold the directory's lock): it is left as it was, read-only attribute and all,
// rather than marked for a deletion that waits for that program, and the run says who holds it.
struct HeldLeftoverCase {
  const char* name;
  const char* how;  // tests/hold_file.c
};

class LeftoverHeldByAnotherProgram : public testing::TestWithParam<HeldLeftoverCase> {};

TEST_P(LeftoverHeldByAnotherProgram, IsLeftAsItWasAndTheRunSaysWhoHoldsIt) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  WriteFile(folder / kTempFile, "a leftover");
  ASSERT_EQ(RunOnProgramHost(folder.path(), {"cmd", "/c", "attrib", "+r", kTempFile}).exit_status,
            0);
  const DataFileBefore before = TakeDataFile(folder.path());
  StartedProgram holder = StartOtherProgram(folder, GetParam().how, kTempFile);

  RunResult result = RunProgram(folder.path());
  const std::string attributes = Attributes(folder, kTempFile);
  const std::string release = std::string(kTempFile) + ".release";
  WriteFile(folder / release, "");
  EXPECT_EQ(FinishProgramWithin(holder, 30).exit_status, 0);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot remove the leftover tempquod.$$$ in {directory}: "
                               "another program has it open; quodrel.doc is unchanged\n",
                               folder.path()));
  ExpectLeftAsItWas(folder.path(), before, {kTempFile, release});
  EXPECT_EQ(ReadFile(folder / kTempFile), "a leftover");
  EXPECT_NE(attributes.find('R'), std::string::npos) << "its read-only attribute was cleared";
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftoverHeldByAnotherProgram,
                         testing::Values(HeldLeftoverCase{"SharingNothing", "sharenone"},
                                         HeldLeftoverCase{"SharingReading", "shareread"},
                                         HeldLeftoverCase{"SharingReadingAndWriting", "nodelete"},
                                         // Its deletion would wait for that program.
                                         HeldLeftoverCase{"SharingAll", "read"}),
                         CaseName());

// Held by a program that only reads its attributes, which shares in nothing and keeps out no
// removal, but keeps the name until it lets go: the run says that the removal waits for it, never
// that the leftover was removed, and the leftover goes once that program closes it.
TEST(WindowsProgram, SaysThatTheLeftoversRemovalWaitsForAProgramThatReadsItsAttributes) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  WriteFile(folder / kTempFile, "a leftover");
  const DataFileBefore before = TakeDataFile(folder.path());
  StartedProgram holder = StartOtherProgram(folder, "attributes", kTempFile);

  RunResult result = RunProgram(folder.path());
  WriteFile(folder / (std::string(kTempFile) + ".release"), "");
  EXPECT_EQ(FinishProgramWithin(holder, 30).exit_status, 0);
  fs::remove(folder / (std::string(kTempFile) + ".release"));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot remove the leftover tempquod.$$$ in {directory}: "
                               "another program has it open, and it goes only once that program "
                               "closes it; quodrel.doc is unchanged\n",
                               folder.path()));
  ExpectLeftAsItWas(folder.path(), before);
}

// Held for a moment, as a scanner would: waited for, as the data file's open waits, and removed.
TEST(WindowsProgram, WaitsForABriefHolderOfTheLeftover) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  WriteFile(folder / kTempFile, "a leftover");
  StartedProgram holder = StartOtherProgram(folder, "briefnone", kTempFile);

  RunResult result = RunProgram(folder.path());
  EXPECT_EQ(FinishProgramWithin(holder, 30).exit_status, 0) << "the holder did not see the run";

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            "quodconv: removed a leftover tempquod.$$$ (10 bytes) from an earlier run\n");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// The folder's name ends in a space, which Windows' normalisation of names would cut from "." and
// from the folder's name: the program, started there (by tests/start_in.c, with the name in the
// \\?\ form), works in the folder itself.
TEST(WindowsProgram, ConvertsInAFolderWhoseNameEndsInASpace) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder place;
  const fs::path folder = place / "space ";
  fs::create_directory(folder);
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  const std::vector<std::string> command =
      HelperCommand("start_in", {"\\\\?\\" + ShownDirectory(place.path()) + "\\space "});

  RunResult result = FinishProgramWithin(StartProgram(place.path(), {}, &command), 60);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder), std::set<std::string>{kDataFile});
}

// Another program has the folder open for reading and shares no writing, so that it cannot be
// opened to be flushed: the rename went through to the disk already, and that is all.
TEST(WindowsProgram, AFolderThatCannotBeOpenedForItsFlushIsNoFailure) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  StartedProgram holder = StartOtherProgram(folder, "directory", ".");

  RunResult result = RunProgram(folder.path());
  WriteFile(folder / "..release", "");
  EXPECT_EQ(FinishProgramWithin(holder, 30).exit_status, 0);
  fs::remove(folder / "..release");

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// The data file belongs to another owner (here another Unix user's file, which the emulator shows
// as another account's, and whose owner it cannot give a new file): the new file would belong to
// the user who ran the program, and so the run stops before any copy, as on Linux.
TEST(WindowsProgram, AnOwnerThatTheNewFileCannotHaveStopsTheRunBeforeTheCopy) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  if (!UnderWine()) GTEST_SKIP() << "needs the emulator's owners of POSIX files";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  if (!Shell("chown nobody " + Quoted(folder / kDataFile)))
    GTEST_SKIP() << "cannot chown (not root?)";
  const DataFileBefore before = TakeDataFile(folder.path());

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 1);
  const std::string start =
      Filled("quodconv: cannot keep the owner of quodrel.doc in {directory} (", folder.path());
  EXPECT_TRUE(result.err.starts_with(start)) << result.err;
  EXPECT_NE(result.err.find(") when run by "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(": the filesystem gives the new file another owner; run quodconv as "),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(result.err.ends_with(", or where the files are stored; quodrel.doc is unchanged\n"))
      << result.err;
  ExpectLeftAsItWas(folder.path(), before);
}

// A program that does not let the data file be deleted keeps the rename from replacing it: one that
// has it open so before the run is found at the open, before the first record (the case
// OpenWithoutDeleteSharing above), and one that comes to open it so during the run is kept out.
TEST(WindowsProgram, KeepsOutAReaderThatDoesNotShareDeletion) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  // Large enough that the reader comes while the records are being copied.
  const std::string old_bytes = MakeV1File(300000);
  WriteFile(folder / kDataFile, old_bytes);
  StartedProgram reader = StartOtherProgram(folder, "latereader");

  RunResult result = RunProgram(folder.path());
  const int reader_status = FinishProgramWithin(reader, 60).exit_status;

  EXPECT_EQ(reader_status, 0) << (reader_status == 1 ? "the reader was let in" : "no reader came");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
}

// A scanner or an indexer that reads the file for a moment, sharing everything, while the new file
// is being made and renamed: the rename waits for it as the open would.
TEST(WindowsProgram, WaitsForABriefReaderAtTheRename) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  StartedProgram reader = StartOtherProgram(folder, "brief");

  RunResult result = RunProgram(folder.path());
  EXPECT_EQ(FinishProgramWithin(reader, 30).exit_status, 0) << "the reader did not see the run";

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

// While the rename waits for a brief reader, the data file is closed, and another program writes
// it: that change stands, however little it shows.
struct WriteWhileWaitingCase {
  const char* name;
  const char* how;                                       // tests/hold_file.c
  std::string (*written)(const std::string& old_bytes);  // what the other program leaves
};

class WriteWhileTheRenameWaits : public testing::TestWithParam<WriteWhileWaitingCase> {};

TEST_P(WriteWhileTheRenameWaits, IsKept) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  StartedProgram other = StartOtherProgram(folder, GetParam().how);

  RunResult result = RunProgram(folder.path());
  EXPECT_EQ(FinishProgramWithin(other, 30).exit_status, 0) << "the other program could not write";

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} changed while it was being "
                               "converted; it was left as the other program made it; it is still "
                               "format 1.0; run quodconv again when the other program is done\n",
                               folder.path()));
  EXPECT_TRUE(ReadFile(folder / kDataFile) == GetParam().written(old_bytes))
      << ReadFile(folder / kDataFile).size() << " bytes";
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteWhileTheRenameWaits,
    testing::Values(
        WriteWhileWaitingCase{"Appended", "briefwrite",
                              [](const std::string& old_bytes) { return old_bytes + "written"; }},
        // The same length, and the last-write time the same but for its low word's lowest bit.
        WriteWhileWaitingCase{
            "SameSizeTimeDiffersInItsLowWordAlone", "briefoverwrite",
            [](const std::string& old_bytes) { return "written" + old_bytes.substr(7); }}),
    CaseName());

// Another program deletes the data file while it is being converted: the deletion stands.
TEST(WindowsProgram, LeavesADeletionDuringTheRunToTheOtherProgram) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  // Large enough that the deletion comes while the records are being copied.
  WriteFile(folder / kDataFile, MakeV1File(30000));
  StartedProgram deleter = StartOtherProgram(folder, "delete");

  RunResult result = RunProgram(folder.path());
  EXPECT_EQ(FinishProgramWithin(deleter, 30).exit_status, 0) << "the deletion failed";

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: quodrel.doc in {directory} was removed or renamed while "
                               "it was being converted; nothing was put in its place\n",
                               folder.path()));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{});
}

// Each line of the error stream ends in CR LF, as the console's lines and Windows' own text do: the
// notes of a run that goes on, and the line of one that fails.
TEST(WindowsProgram, EndsEachLineOfTheErrorStreamInCrLf) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  struct {
    const char* what;
    bool read_only;
    std::size_t lines;
  } cases[] = {{"notes: an argument, a leftover, stray bytes", false, 3},
               {"a failure: the read-only attribute, after the note", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    WriteFile(folder / kDataFile, MakeV1File(3, 20));
    WriteFile(folder / kTempFile, "junk");
    if (c.read_only) SetAttributes(folder, {"+r"});

    RunResult result = RunProgram(folder.path(), {.arguments = {"extra"}});

    EXPECT_EQ(result.exit_status, c.read_only ? 1 : 0) << result.err;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = result.err_as_written.find('\n', at)) != std::string::npos;
         ++at) {
      ++lines;
      EXPECT_TRUE(at > 0 && result.err_as_written[at - 1] == '\r')
          << "a line that ends in LF alone: " << result.err_as_written;
    }
    EXPECT_EQ(lines, c.lines) << result.err_as_written;
    EXPECT_TRUE(result.err_as_written.ends_with("\r\n")) << result.err_as_written;
  }
}

// Started from a shell with no console of its own (standard input /dev/null), as a script runs it:
// it ends without waiting for a key, whatever the run's end.
TEST(WindowsProgram, FromAShellNeverWaitsForAKey) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  for (const bool with_data_file : {false, true}) {
    if (with_data_file) WriteFile(folder / kDataFile, MakeV1File(2));
    RunResult result = FinishProgramWithin(StartProgram(folder.path()), 60);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out.find("Press any key"), std::string::npos) << result.out;
  }
}

// Started in a console of its own whose output another program takes (an IDE, a scheduler, a front
// end: tests/start_console.c), without a window or with one that nobody reads: no prompt, and no
// wait for a key that nobody can press.
TEST(WindowsProgram, InAConsoleWhoseOutputAnotherProgramTakesNeverWaitsForAKey) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  for (const char* console : {"nowindow", "newconsole"}) {
    SCOPED_TRACE(console);
    ScratchFolder folder;
    const std::string old_bytes = MakeV1File(2);
    WriteFile(folder / kDataFile, old_bytes);
    const std::vector<std::string> command = HelperCommand("start_console", {console});

    RunResult result = FinishProgramWithin(StartProgram(folder.path(), {}, &command), 60);

    EXPECT_EQ(result.exit_status, 0) << "124: it waited for a key\n" << result.err;
    EXPECT_EQ(result.out.find("Press any key"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("Converting 2 quodrels...")) << result.out;
    EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  }
}

// Where, in the emulator's trace of the program's calls into the system, between the creation of
// tempquod.$$$ and the close of its handle, the calls on that handle come: the line numbers of its
// last WriteFile, its first FlushFileBuffers, its write-through mode (NtSetInformationFile with
// FileModeInformation, 16) and its rename (SetFileInformationByHandle with FileRenameInfo, 3, or
// FileRenameInfoEx, 22); 0 for a call that does not come.
struct NewFileCalls {
  std::string handle;  // the new file's, as the trace shows it
  int last_write = 0, flush = 0, write_through = 0, rename = 0;
};

NewFileCalls CallsOnTheNewFile(const std::string& err) {
  NewFileCalls calls;
  std::istringstream trace(err);
  std::string& handle = calls.handle;
  bool creating = false;
  int& last_write = calls.last_write;
  int& flush = calls.flush;
  int& rename = calls.rename;
  int line_number = 0;
  for (std::string line; std::getline(trace, line);) {
    ++line_number;
    const auto call = [&](const std::string& name) {
      return line.find(":Call KERNEL32." + name + "(" + handle) != std::string::npos;
    };
    if (handle.empty()) {
      // CREATE_NEW (1) is the creation disposition of the new file alone.
      if (line.find(":Call KERNEL32.CreateFileW(") != std::string::npos &&
          line.find("L\"tempquod.$$$\"") != std::string::npos &&
          line.find(",00000001,") != std::string::npos) {
        creating = true;
      } else if (creating &&
                 line.find(":Ret  KERNEL32.CreateFileW() retval=") != std::string::npos) {
        const std::size_t at = line.find("retval=") + 7;
        handle = line.substr(at, line.find(' ', at) - at);
      }
      continue;
    }
    if (call("WriteFile")) last_write = line_number;
    if (call("FlushFileBuffers") && flush == 0) flush = line_number;
    if (line.find(":Call ntdll.NtSetInformationFile(" + handle + ",") != std::string::npos &&
        line.find(",00000010) ret=") != std::string::npos && calls.write_through == 0) {
      calls.write_through = line_number;
    }
    if ((call("SetFileInformationByHandle") &&
         (line.find(handle + ",00000003,") != std::string::npos ||
          line.find(handle + ",00000016,") != std::string::npos)) &&
        rename == 0) {
      rename = line_number;
    }
    if (call("CloseHandle")) break;
  }
  return calls;
}

// The new file's bytes are on the disk before it takes the data file's name: FlushFileBuffers on
// its handle comes after its last WriteFile and before the rename. The rename is on the disk as
// soon as it is done: the handle is made write-through after the flush (so that no write pays for
// it) and before the rename. (The emulator cannot make it so, and the directory's flush then does
// it.)
TEST(WindowsProgram, FlushesTheNewFileAndMakesItWriteThroughBeforeItsRename) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  if (!UnderWine()) GTEST_SKIP() << "reads the emulator's trace of calls";
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);

  RunResult result = RunProgram(folder.path(), {.environment = {"WINEDEBUG=+relay"}});

  ASSERT_EQ(result.exit_status, 0);
  ASSERT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  const NewFileCalls calls = CallsOnTheNewFile(result.err);
  ASSERT_FALSE(calls.handle.empty()) << "no creation of tempquod.$$$ in the trace";
  ASSERT_GT(calls.rename, 0) << "no rename of the new file";
  EXPECT_GT(calls.last_write, 0) << "no write to the new file";
  EXPECT_GT(calls.flush, calls.last_write) << "no FlushFileBuffers after the new file's last write";
  EXPECT_LT(calls.flush, calls.rename) << "the new file was renamed before it was flushed";
  EXPECT_GT(calls.write_through, calls.flush) << "not made write-through after its flush";
  EXPECT_LT(calls.write_through, calls.rename) << "not made write-through before its rename";
}

// The reason for a system error is the system's own text, as Windows words it (under the emulator,
// without the full stop that ends it): a full disk, from a filesystem too small for the copy.
TEST(WindowsProgram, GivesTheSystemsWordsForAFullDisk) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  if (!UnderWine()) GTEST_SKIP() << "expects the emulator's words";
  ScratchFolder place;
  const fs::path disk = place / "disk";
  const Tmpfs tmpfs(disk, "size=256k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  const std::string old_bytes = MakeV1File(500);  // 177,500 bytes: no room for a second copy
  WriteFile(disk / kDataFile, old_bytes);
  const DataFileBefore before = TakeDataFile(disk);

  RunResult result = RunProgram(disk);
  ExpectLeftAsItWas(disk, before);
  struct statvfs after;
  ASSERT_EQ(::statvfs(disk.c_str(), &after), 0);
  const std::string expected = Filled(
      "quodconv: cannot write tempquod.$$$ in {directory}: Disk full (the new file needs "
      "178000 bytes; " +
          std::to_string(static_cast<std::uint64_t>(after.f_bavail) * after.f_frsize) +
          " are free there); quodrel.doc is unchanged\n",
      disk);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, expected);
}

constexpr std::uint64_t kOld = 355, kNew = 356;
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
constexpr std::uint64_t kStraddling = kFourGiB / kOld;  // the record that holds byte 2^32

// A format 1.0 file of `records` records at `path`, sparse, all zeros but for the `marked`
// records, each of varied bytes of its own: those bytes, by record.
std::map<std::uint64_t, std::string> MakeSparseDataFile(const fs::path& path, std::uint64_t records,
                                                        const std::vector<std::uint64_t>& marked) {
  std::map<std::uint64_t, std::string> marks;
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(file, 0) << path;
  if (file < 0) return {};
  EXPECT_EQ(::ftruncate(file, static_cast<off_t>(records * kOld)), 0);
  for (std::uint64_t record : marked) {
    marks[record] = MakeV1File(1, 0, static_cast<std::uint32_t>(record + 11));
    EXPECT_EQ(::pwrite(file, marks[record].data(), kOld, static_cast<off_t>(record * kOld)),
              static_cast<ssize_t>(kOld));
  }
  EXPECT_EQ(::close(file), 0);
  return marks;
}

// A file past 4 GiB, sparse but for marked records on both sides of 2^32 bytes and at its ends:
// every record lands where it belongs, each offset with its high word too.
TEST(WindowsProgram, ConvertsAFilePastFourGiBExactly) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  constexpr std::uint64_t kRecords = 12'200'000;  // 4.33 GB
  const std::vector<std::uint64_t> marked = {
      0, 1, kStraddling - 1, kStraddling, kStraddling + 1, kRecords - 1};
  ScratchFolder folder;
  const fs::path data = folder / kDataFile;
  const std::map<std::uint64_t, std::string> marks = MakeSparseDataFile(data, kRecords, marked);
  ASSERT_EQ(marks.size(), marked.size());

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(fs::file_size(data), kRecords * kNew);
  // Read through once: zeros everywhere but in the marked records, each followed by its zero.
  std::ifstream converted(data, std::ios::binary);
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> chunk(kChunk);
  const std::vector<char> zeros(kChunk, '\0');
  for (std::uint64_t at = 0; at < kRecords * kNew; at += kChunk) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kRecords * kNew - at));
    ASSERT_TRUE(converted.read(chunk.data(), static_cast<std::streamsize>(size))) << "at " << at;
    for (const auto& [record, bytes] : marks) {
      const std::uint64_t start = record * kNew;
      if (start + kOld <= at || start >= at + size) continue;
      for (std::uint64_t i = std::max(start, at); i < std::min(start + kOld, at + size); ++i) {
        ASSERT_EQ(chunk[i - at], bytes[i - start]) << "record " << record << ", byte " << i - start;
        chunk[i - at] = '\0';
      }
    }
    ASSERT_EQ(std::memcmp(chunk.data(), zeros.data(), size), 0)
        << "bytes of another record in the 1 MiB from " << at;
  }
}

// Another program holds a lock on part of a data file past 4 GiB (sparse), beyond 2^32 bytes: the
// converter's lock of the whole file meets it, whatever the high words of the range.
struct FarLockCase {
  const char* name;
  std::uint64_t offset;  // of the other program's lock, of 100 bytes
};

class LockedFarIntoTheDataFile : public testing::TestWithParam<FarLockCase> {};

TEST_P(LockedFarIntoTheDataFile, IsRefusedAndLeftAsItWas) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  constexpr std::uint64_t kRecords = 12'200'000;  // 4.33 GB
  ScratchFolder folder;
  const fs::path data = folder / kDataFile;
  const auto marks = MakeSparseDataFile(data, kRecords, {0, kStraddling, kStraddling + 1});
  ASSERT_EQ(marks.size(), 3u);
  const std::vector<std::string> command =
      HelperCommand("hold_file", {"lockat", kDataFile, std::to_string(GetParam().offset)});
  StartedProgram holder = StartProgram(folder.path(), {}, &command);
  const fs::path held = folder / (std::string(kDataFile) + ".held");
  for (int waited = 0; !fs::exists(held) && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(held)) << "the other program did not lock the file";
  fs::remove(held);

  RunResult result = RunProgram(folder.path());
  WriteFile(folder / (std::string(kDataFile) + ".release"), "");
  EXPECT_EQ(FinishProgramWithin(holder, 30).exit_status, 0);
  fs::remove(folder / (std::string(kDataFile) + ".release"));

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, Filled("quodconv: cannot lock quodrel.doc in {directory}: it is locked by "
                               "another program; quodrel.doc is unchanged\n",
                               folder.path()));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
  ASSERT_EQ(fs::file_size(data), kRecords * kOld);
  std::ifstream left(data, std::ios::binary);
  for (const auto& [record, bytes] : marks) {
    std::string found(kOld, '\0');
    left.seekg(static_cast<std::streamoff>(record * kOld));
    ASSERT_TRUE(left.read(found.data(), kOld));
    EXPECT_TRUE(found == bytes) << "record " << record << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockedFarIntoTheDataFile,
    testing::Values(FarLockCase{"JustPastFourGiB", (kStraddling + 1) * kOld},
                    // Past the file's end, as a program that locks a record it means to append.
                    FarLockCase{"AtOneTebibyte", std::uint64_t{1} << 40}),
    CaseName());

// A leftover of 4 GiB and more (sparse): its length in the note, with its high word.
struct BigLeftoverCase {
  const char* name;
  std::uint64_t size;
};

class LeftoverPastFourGiB : public testing::TestWithParam<BigLeftoverCase> {};

TEST_P(LeftoverPastFourGiB, IsRemovedAndItsWholeLengthSaid) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  WriteFile(folder / kTempFile, "");
  fs::resize_file(folder / kTempFile, GetParam().size);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "quodconv: removed a leftover tempquod.$$$ (" +
                            std::to_string(GetParam().size) + " bytes) from an earlier run\n");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftoverPastFourGiB,
                         testing::Values(BigLeftoverCase{"ExactlyFourGiB", kFourGiB},
                                         BigLeftoverCase{"FourGiBAndAFewRecords", kFourGiB + 715},
                                         BigLeftoverCase{"PastEightGiB", 2 * kFourGiB + 1}),
                         CaseName());

// A leftover marked read-only (by a copy from a CD, say, or a user's attrib +r), alone or with
// other attributes: removed all the same, so that it never blocks a run.
struct ReadOnlyLeftoverCase {
  const char* name;
  std::vector<std::string> attributes;  // attrib's changes
};

class ReadOnlyLeftover : public testing::TestWithParam<ReadOnlyLeftoverCase> {};

TEST_P(ReadOnlyLeftover, IsRemovedAndTheRunConverts) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  WriteFile(folder / kTempFile, "a leftover");
  for (const auto& change : GetParam().attributes) {
    ASSERT_EQ(
        RunOnProgramHost(folder.path(), {"cmd", "/c", "attrib", change, kTempFile}).exit_status, 0);
  }
  ASSERT_NE(Attributes(folder, kTempFile).find('R'), std::string::npos);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            "quodconv: removed a leftover tempquod.$$$ (10 bytes) from an earlier run\n");
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{kDataFile});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOnlyLeftover,
                         testing::Values(ReadOnlyLeftoverCase{"ReadOnly", {"+r"}},
                                         ReadOnlyLeftoverCase{"ReadOnlyHiddenAndSystem",
                                                              {"+r", "+h", "+s"}}),
                         CaseName());

// The new file is written now: its last-write time is the conversion's, not the old file's, so
// that a backup that goes by the time takes it.
TEST(WindowsProgram, GivesTheNewFileTheTimeOfItsWriting) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  ASSERT_TRUE(Shell("touch -d '2001-02-03 04:05:06' " + Quoted(folder / kDataFile)));
  struct stat before;
  ASSERT_EQ(::stat((folder / kDataFile).c_str(), &before), 0);
  const std::time_t started = std::time(nullptr);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  struct stat after;
  ASSERT_EQ(::stat((folder / kDataFile).c_str(), &after), 0);
  // The filesystem's clock and this one's may differ by the emulator's rounding of a second.
  EXPECT_GE(after.st_mtime, started - 1)
      << "the new file has the old one's time, " << before.st_mtime;
}

// The new file's owner and access list, entry for entry, are the old one's, which the emulator
// keeps as the file's POSIX mode: the owner's, the others' (Everyone's), with or without writing.
class AccessListOfTheDataFile : public testing::TestWithParam<int> {};

TEST_P(AccessListOfTheDataFile, IsTheNewFilesToo) {
  SKIP_UNLESS_WINDOWS_PROGRAM();
  ScratchFolder folder;
  const std::string old_bytes = MakeV1File(3);
  WriteFile(folder / kDataFile, old_bytes);
  fs::permissions(folder / kDataFile, static_cast<fs::perms>(GetParam()));
  const std::string before = WindowsStateOf(folder.path(), kDataFile);

  RunResult result = RunProgram(folder.path());

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(WindowsStateOf(folder.path(), kDataFile), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, AccessListOfTheDataFile, testing::Values(0600, 0644, 0666, 0602),
                         [](const auto& mode) { return "Mode" + Octal(mode.param); });

}  // namespace
}  // namespace quodconv_test
