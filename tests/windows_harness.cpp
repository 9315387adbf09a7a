/*
 * Asks a helper process for facts about files, errors and the user, and returns its output as
 * text. A test calls TakeDataFile before the run, and ExpectLeftAsItWas queries again afterwards
 * and compares.
 */
#include "windows_harness.h"

#include <cstdlib>
#include <string_view>

namespace quodconv_test {
namespace {

// What tests/win32_facts.c says, its lines ending in LF.
std::string Facts(const fs::path& folder, const std::vector<std::string>& arguments) {
  const std::vector<std::string> command = HelperCommand("win32_facts", arguments);
  RunResult said = FinishProgramWithin(StartProgram(folder, {}, &command), 60);
  // Not fatal: after a failure the callers still get whatever text came.
  EXPECT_EQ(said.exit_status, 0) << "win32_facts " << arguments.front() << ": " << said.err;
  std::string lines = said.out;
  // A CR left before the final LF would survive the callers' pop_back.
  std::erase(lines, '\r');
  return lines;
}

}  // namespace

bool UnderWine() {
  const char* command = std::getenv("QUODCONV_COMMAND");
  // A string_view cannot be made from null, so that is tested first.
  return command != nullptr && std::string_view(command).starts_with("wine");
}

std::string WindowsStateOf(const fs::path& folder, const std::string& name) {
  return Facts(folder, {"state", name});
}

std::string WindowsWords(int error) {
  ScratchFolder folder;
  std::string words = Facts(folder.path(), {"words", std::to_string(error)});
  if (words.ends_with('\n')) words.pop_back();
  return words;
}

std::string RunnerSid() {
  ScratchFolder folder;
  std::string sid = Facts(folder.path(), {"user"});
  if (sid.ends_with('\n')) sid.pop_back();
  return sid;
}

DataFileBefore TakeDataFile(const fs::path& folder) {
  return {ReadFile(folder / kDataFile), WindowsStateOf(folder, kDataFile)};
}

void ExpectLeftAsItWas(const fs::path& folder, const DataFileBefore& before,
                       const std::set<std::string>& others) {
  // Ends only this function, before the file is read; the caller goes on.
  ASSERT_TRUE(fs::is_regular_file(folder / kDataFile)) << "the data file is gone";
  EXPECT_TRUE(ReadFile(folder / kDataFile) == before.bytes) << "the data file's bytes changed";
  EXPECT_EQ(WindowsStateOf(folder, kDataFile), before.state)
      << "its attributes, owner or access list changed";
  // The match is exact: a name in `others` must be present, not merely allowed.
  std::set<std::string> expected = others;
  expected.insert(kDataFile);
  EXPECT_EQ(Entries(folder), expected);
}

}  // namespace quodconv_test
