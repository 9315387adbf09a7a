#include "app/program.h"

#include <string>
#include <string_view>

#include "console/console.h"
#include "datafile/convert.h"
#include "platform/error.h"
#include "platform/filesystem.h"

namespace app {
namespace {

// Starts with a carriage return, so that it begins at the left edge of the screen, and ends in five
// blanks with no line end of its own.
constexpr std::string_view kBanner =
    "\rQuodrel Version 2.0 - data file converter, by the Quodrel developers     ";
constexpr std::string_view kTitle = "Quodrel 1.0 to Quodrel 2.0 file converter.";
constexpr std::string_view kMissingFileMessage = "Quodrel.doc file does not exist.";
constexpr std::string_view kProgramName = "quodconv";

// What the user can do about a data file that is an entry of the wrong kind.
std::string_view EntryKindAdvice(std::error_code kind) {
  if (kind == platform::MakeError(platform::Condition::kSymbolicLink)) {
    return "; convert the file it points to in its own folder";
  }
  return ", not a data file";
}

void ReportFailure(const datafile::Conversion& conversion) {
  std::string line;
  line.append(kProgramName).append(": ");
  if (platform::IsEntryKind(conversion.reason)) {
    line.append(conversion.file).append(" is ").append(conversion.reason.message());
    line.append(EntryKindAdvice(conversion.reason));
  } else {
    line.append(conversion.action).append(" ").append(conversion.file).append(": ");
    line.append(conversion.reason.message());
  }
  line.append("; ").append(datafile::kDataFileName);
  line.append(conversion.outcome == datafile::Outcome::kFailedNotDurable
                  ? " was converted but may not be on disk yet"
                  : " is unchanged");
  console::WriteErrorLine(line);
}

}  // namespace

bool FileExists(const char* name) { return platform::EntryExists(name); }

int RunConverter() {
  console::WriteText(kBanner);
  console::WriteLineEnd();
  console::WriteLineEnd();
  console::WriteText(kTitle);
  console::WriteLineEnd();
  console::WriteLineEnd();

  if (!FileExists(datafile::kDataFileName)) {
    console::WriteText(kMissingFileMessage);
    console::WriteLineEnd();
    return kSuccessStatus;
  }

  const datafile::Conversion conversion = datafile::ConvertDataFile();
  switch (conversion.outcome) {
    case datafile::Outcome::kConverted:
    case datafile::Outcome::kAlreadyConverted:
      return kSuccessStatus;
    case datafile::Outcome::kFailedUnchanged:
    case datafile::Outcome::kFailedNotDurable:
      ReportFailure(conversion);
      return kFailureStatus;
  }
  return kFailureStatus;
}

}  // namespace app
