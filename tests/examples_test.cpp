// The examples of the README and of the manual page, taken from them as a user copies them (the
// manual as groff shows it) and run in scratch directories with the program under test as
// `quodconv`: each does what the text around it says.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "harness.h"

namespace quodconv_test {
namespace {

fs::path SourceFile(const std::string& name) { return fs::path(QUODCONV_SOURCE_DIR) / name; }

// The README's shell blocks, each as the lines between its fences.
std::vector<std::string> ReadmeBlocks() {
  std::istringstream readme(ReadFile(SourceFile("README.md")));
  std::vector<std::string> blocks;
  std::string block;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (!inside && line == "```sh") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return blocks;
}

// What `command` writes to its standard output.
std::string OutputOf(const std::string& command) {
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

// The manual's examples as `man quodconv` shows them: each block of commands under EXAMPLES,
// indented beyond the text, without its "$ " prompts.
std::vector<std::string> ManualBlocks() {
  std::istringstream page(OutputOf("groff -man -Tutf8 -rLL=200n -P-cbou " +
                                   Quoted(SourceFile("doc/quodconv.1")) + " 2>/dev/null"));
  constexpr std::size_t kCodeIndent = 14;  // the text's is 7
  std::vector<std::string> blocks;
  std::string block;
  bool in_examples = false;
  for (std::string line; std::getline(page, line);) {
    if (!line.empty() && line[0] != ' ') {
      in_examples = line == "EXAMPLES";
      continue;
    }
    if (!in_examples) continue;
    const bool code = line.size() > kCodeIndent && line.find_first_not_of(' ') >= kCodeIndent;
    if (code) {
      std::string command = line.substr(kCodeIndent);
      if (command.starts_with("$ ")) command.erase(0, 2);
      block += command + "\n";
    } else if (!block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

// The one block of `blocks` that holds `anchor`.
std::string BlockWith(const std::vector<std::string>& blocks, const std::string& anchor) {
  std::string found;
  int count = 0;
  for (const auto& block : blocks) {
    if (block.find(anchor) != std::string::npos) {
      found = block;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "blocks holding " << anchor;
  return found;
}

// The command that the README gives in running text, in backquotes, starting with `start`.
std::string ReadmeInlineCommand(const std::string& start) {
  const std::string readme = ReadFile(SourceFile("README.md"));
  const std::size_t at = readme.find("`" + start);
  if (at == std::string::npos) return "";
  const std::size_t end = readme.find('`', at + 1);
  return readme.substr(at + 1, end - at - 1) + "\n";
}

// A place to run examples in: a home directory, a directory for temporary files, and a folder on
// PATH where `quodconv` starts the program under test.
class Place {
 public:
  Place() {
    fs::create_directory(home());
    fs::create_directory(temporary());
    fs::create_directory(bin());
    WriteWrapper("");
  }
  // From now on `quodconv` ends with status 255 in `directory`, as the program does when Ctrl-C
  // interrupts it there.
  void InterruptIn(const fs::path& directory) {
    WriteWrapper("[ \"$PWD\" = " + Quoted(directory) + " ] && exit 255\n");
  }
  fs::path home() const { return root_ / "home"; }
  fs::path temporary() const { return root_ / "tmp"; }

  struct Ran {
    int status;
    std::string out, err;
  };
  // Runs `lines` with sh in `directory`, as a script, or typed into an interactive shell
  // (`interactive`), which then runs one more command that says that it is still there.
  Ran Run(const std::string& lines, const fs::path& directory, bool interactive = false) const {
    const fs::path script = root_ / "example.sh";
    WriteFile(script, interactive ? lines + "echo the shell is still open\n" : lines);
    const fs::path out = root_ / "out", err = root_ / "err";
    const std::string command = "cd " + Quoted(directory) + " && env HOME=" + Quoted(home()) +
                                " TMPDIR=" + Quoted(temporary()) + " PATH=" + Quoted(bin()) +
                                ":\"$PATH\" ENV= sh " + (interactive ? "-i < " : "") +
                                Quoted(script) + " > " + Quoted(out) + " 2> " + Quoted(err);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }

 private:
  fs::path bin() const { return root_ / "bin"; }
  void WriteWrapper(const std::string& before) {
    std::string script = "#!/bin/sh\n" + before + "exec";
    for (const auto& word : ProgramForAnyUser()) script.append(" ").append(Quoted(word));
    script += " \"$@\"\n";
    WriteFile(bin() / "quodconv", script);
    fs::permissions(bin() / "quodconv", fs::perms::owner_all);
  }
  ScratchFolder scratch_;
  fs::path root_ = scratch_.path();
};

// 400 records of 355 bytes and 44 stray bytes: 142,044 bytes, which is also 399 records of 356;
// none of those ends in a 0 byte.
std::string Version1ThatFitsVersion2() {
  std::string bytes = MakeV1File(400, 44, 9);
  for (std::size_t end = 356; end <= bytes.size(); end += 356) bytes[end - 1] = 'q';
  return bytes;
}

TEST(ReadmeExample, TheScriptTellsTheEndsApartAndLeavesNothingBeside) {
  SKIP_UNLESS_POSIX_PROGRAM();  // shell examples
  const std::string recipe = BlockWith(ReadmeBlocks(), "out=$(quodconv");
  struct Case {
    const char* name;
    std::string data;  // no data file when empty
    mode_t mode;
    int status;
    std::string out;
    std::string error_start;  // what standard error starts with
  };
  const Case cases[] = {
      {"a 1.0 file", MakeV1File(3), 0644, 0, "converted\n", ""},
      {"a 2.0 file", ConvertedFrom(MakeV1File(3)), 0644, 0, "already 2.0\n", ""},
      {"no data file", "", 0644, 0, "no quodrel.doc here\n", "quodconv: no quodrel.doc in "},
      {"a read-only file", MakeV1File(3), 0444, 1, "", "quodconv: quodrel.doc in "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    const fs::path data = place.home() / "data";
    fs::create_directory(data);
    if (!c.data.empty()) {
      WriteFile(data / kDataFile, c.data);
      ASSERT_EQ(::chmod((data / kDataFile).c_str(), c.mode), 0);
    }

    const auto ran = place.Run(recipe, data);

    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_TRUE(ran.err.starts_with(c.error_start)) << ran.err;
    EXPECT_EQ(Entries(data),
              c.data.empty() ? std::set<std::string>{} : std::set<std::string>{kDataFile});
    EXPECT_EQ(Entries(place.temporary()), std::set<std::string>{}) << "its own file stays";
  }
}

class LoopExample : public testing::TestWithParam<bool> {
 protected:
  std::string Loop() const {
    return GetParam() ? BlockWith(ManualBlocks(), "for dir in")
                      : BlockWith(ReadmeBlocks(), "for dir in");
  }
};

// Three directories under ~/quodrel, a, b and c, each with a 1.0 file; with `b_fails`, b's is
// read-only, and so is not converted.
std::vector<fs::path> ThreeDirectories(const Place& place, bool b_fails) {
  std::vector<fs::path> folders;
  for (const char* name : {"a", "b", "c"}) {
    const fs::path folder = place.home() / "quodrel" / name;
    fs::create_directories(folder);
    WriteFile(folder / kDataFile, MakeV1File(3));
    folders.push_back(folder);
  }
  if (b_fails) ::chmod((folders[1] / kDataFile).c_str(), 0444);
  return folders;
}

TEST_P(LoopExample, EndsWithZeroWhenEveryDirectoryIsConverted) {
  SKIP_UNLESS_POSIX_PROGRAM();
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "typed into a shell" : "in a script");
    Place place;
    const auto folders = ThreeDirectories(place, false);

    const auto ran = place.Run(Loop(), place.home(), interactive);

    if (interactive) {
      EXPECT_TRUE(ran.out.ends_with("the shell is still open\n")) << ran.out;
    } else {
      EXPECT_EQ(ran.status, 0) << ran.err;
    }
    EXPECT_EQ(ran.err.find("not converted"), std::string::npos) << ran.err;
    for (const auto& folder : folders) {
      EXPECT_TRUE(ReadFile(folder / kDataFile) == ConvertedFrom(MakeV1File(3))) << folder;
    }
  }
}

TEST_P(LoopExample, NamesTheDirectoriesNotConverted) {
  SKIP_UNLESS_POSIX_PROGRAM();
  Place place;
  const auto folders = ThreeDirectories(place, true);

  const auto ran = place.Run(Loop(), place.home());

  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.ends_with("not converted: " + place.home().string() + "/quodrel/b/\n"))
      << ran.err;
  EXPECT_TRUE(ReadFile(folders[0] / kDataFile) == ConvertedFrom(MakeV1File(3)));
  EXPECT_TRUE(ReadFile(folders[1] / kDataFile) == MakeV1File(3));
  EXPECT_TRUE(ReadFile(folders[2] / kDataFile) == ConvertedFrom(MakeV1File(3)));
}

// Ctrl-C in the second directory stops the loop there, in a script and typed into a shell, which
// stays open.
TEST_P(LoopExample, StopsAtAnInterruptAndLeavesTheShellOpen) {
  SKIP_UNLESS_POSIX_PROGRAM();
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "typed into a shell" : "in a script");
    Place place;
    const auto folders = ThreeDirectories(place, false);
    place.InterruptIn(folders[1]);

    const auto ran = place.Run(Loop(), place.home(), interactive);

    if (interactive) {
      EXPECT_TRUE(ran.out.ends_with("the shell is still open\n")) << ran.out;
    } else {
      EXPECT_EQ(ran.status, 1);
    }
    EXPECT_TRUE(ran.err.find("not converted: " + place.home().string() + "/quodrel/b/\n") !=
                std::string::npos)
        << ran.err;
    EXPECT_TRUE(ReadFile(folders[0] / kDataFile) == ConvertedFrom(MakeV1File(3)));
    EXPECT_TRUE(ReadFile(folders[2] / kDataFile) == MakeV1File(3)) << "the loop went on";
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, LoopExample, testing::Bool(), [](const auto& case_info) {
  return case_info.param ? "Manual" : "Readme";
});

// Where the examples come from: the README, or the manual as groff shows it.
struct Source {
  const char* name;
  std::vector<std::string> (*blocks)();
};
const Source kSources[] = {{"Readme", ReadmeBlocks}, {"Manual", ManualBlocks}};

// The remainders, and the last bytes of the 356-byte records: 0 alone for a converted file.
TEST(FormatCheckExample, ShowsTheRemaindersAndTheAddedBytes) {
  SKIP_UNLESS_POSIX_PROGRAM();
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    const std::string check = BlockWith(source.blocks(), "od -A n");
    struct Case {
      const char* name;
      std::string data;
      std::string remainders;
      std::string last_bytes;  // each once; empty: more than one value, not 0 alone
    };
    std::string added_byte_set = ConvertedFrom(MakeV1File(3));
    added_byte_set[355] = '\x07';
    const Case cases[] = {{"converted", ConvertedFrom(MakeV1File(3)), "3 0\n", "0\n"},
                          {"2.0 with an added byte set", added_byte_set, "3 0\n", "0\n7\n"},
                          {"1.0 with stray bytes", MakeV1File(1000, 5), "5 73\n", ""}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Place place;
      WriteFile(place.home() / kDataFile, c.data);

      const auto ran = place.Run(check, place.home());

      EXPECT_EQ(ran.status, 0) << ran.err;
      ASSERT_TRUE(ran.out.starts_with(c.remainders)) << ran.out;
      const std::string last_bytes = ran.out.substr(c.remainders.size());
      if (c.last_bytes.empty()) {
        EXPECT_GT(std::count(last_bytes.begin(), last_bytes.end(), '\n'), 1) << last_bytes;
      } else {
        EXPECT_EQ(last_bytes, c.last_bytes);
      }
    }
  }
}

// A 1.0 file that its stray bytes make look like 2.0: the note gives the length to cut it to, the
// truncate line of the README and of the manual cuts it there, and then it is converted.
TEST(TruncateExample, CutsToWholeRecordsAndTheFileIsThenConverted) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const std::string old_bytes = Version1ThatFitsVersion2();
  const std::string whole = old_bytes.substr(0, 400 * 355);
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"the README's", ReadmeInlineCommand("truncate -s") + "quodconv\n"},
      {"the manual's", BlockWith(ManualBlocks(), "truncate -s")},
      {"the note's", ""}};
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    Place place;
    WriteFile(place.home() / kDataFile, old_bytes);
    const auto first = place.Run("quodconv\n", place.home());
    ASSERT_TRUE(first.out.ends_with("Quodrel.doc is already in Quodrel 2.0 format.\r\n"));
    std::string commands = line;
    if (commands.empty()) {
      // The note says: ... with truncate -s LENGTH quodrel.doc and run quodconv again ...
      const std::size_t at = first.err.find("truncate -s ");
      ASSERT_NE(at, std::string::npos) << first.err;
      commands = first.err.substr(at, first.err.find(" and run", at) - at) + "\nquodconv\n";
    }

    const auto ran = place.Run(commands, place.home());

    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.ends_with("Converting 400 quodrels...")) << ran.out;
    EXPECT_TRUE(ReadFile(place.home() / kDataFile) == ConvertedFrom(whole));
  }
}

// The copy kept elsewhere is the old file; the data file is converted.
TEST(BackupExample, KeepsTheOldFileElsewhere) {
  SKIP_UNLESS_POSIX_PROGRAM();
  const std::string example = BlockWith(ManualBlocks(), "cp -p");
  Place place;
  const fs::path data = place.home() / "quodrel";
  fs::create_directory(data);
  const std::string old_bytes = MakeV1File(5);
  WriteFile(data / kDataFile, old_bytes);

  const auto ran = place.Run(example, place.home());

  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ReadFile(data / kDataFile) == ConvertedFrom(old_bytes));
  EXPECT_EQ(Entries(data), std::set<std::string>{kDataFile}) << "the copy is beside the file";
  bool kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(place.home())) {
    kept = kept || (entry.is_regular_file() && entry.path().parent_path() != data &&
                    ReadFile(entry.path()) == old_bytes);
  }
  EXPECT_TRUE(kept) << "no copy of the old file elsewhere";
}

}  // namespace
}  // namespace quodconv_test
