// What the tests of the Windows program share: what Windows says of a file, an error and the user
// (tests/win32_facts.c), and the check that a run left the data file as it was.
#pragma once

#include <set>
#include <string>

#include "harness.h"

namespace quodconv_test {

// Whether the emulator runs the Windows program (QUODCONV_COMMAND starts with wine).
bool UnderWine();

// A file's attributes (in hexadecimal) and its owner and access list (in SDDL), as Windows says
// them: "attributes 00000020\naccess O:...D:...".
std::string WindowsStateOf(const fs::path& folder, const std::string& name);

// The system's words for the Windows error `error`, as the program gives a reason.
std::string WindowsWords(int error);

// The SID of the user who runs the programs (S-1-5-...).
std::string RunnerSid();

// The data file as a run found it: its bytes, and what Windows says of it.
struct DataFileBefore {
  std::string bytes;
  std::string state;
};
DataFileBefore TakeDataFile(const fs::path& folder);

// A run that changed nothing: the data file has its bytes, its attributes, its owner and its access
// list as `before`, and the folder holds it alone, but for `others`.
void ExpectLeftAsItWas(const fs::path& folder, const DataFileBefore& before,
                       const std::set<std::string>& others = {});

}  // namespace quodconv_test
