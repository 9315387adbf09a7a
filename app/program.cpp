#include "app/program.h"

#include <string>
#include <string_view>

#include "console/console.h"
#include "console/texts.h"
#include "datafile/convert.h"
#include "platform/error.h"
#include "platform/filesystem.h"

namespace app {
namespace {

using datafile::Outcome;
using datafile::Step;

// What could not be done, and to which file.
struct Action {
  std::string_view text;
  std::string_view file;
};

Action ActionOf(Step step) {
  using datafile::kDataFileName;
  using datafile::kTempFileName;
  switch (step) {
    case Step::kNone:
      break;
    case Step::kOpen:
      return {texts::kCannotOpen, kDataFileName};
    case Step::kLock:
      return {texts::kCannotLock, kDataFileName};
    case Step::kRead:
      return {texts::kCannotRead, kDataFileName};
    case Step::kRemoveLeftover:
      return {texts::kCannotRemoveLeftover, kTempFileName};
    case Step::kCreate:
      return {texts::kCannotCreate, kTempFileName};
    case Step::kWrite:
      return {texts::kCannotWrite, kTempFileName};
    case Step::kKeepOwner:
      return {texts::kCannotKeepOwner, kDataFileName};
    case Step::kKeepGroup:
      return {texts::kCannotKeepGroup, kDataFileName};
    case Step::kKeepPermissions:
      return {texts::kCannotKeepPermissions, kDataFileName};
    case Step::kKeepAttributes:
      return {texts::kCannotKeepAttributes, kDataFileName};
    case Step::kReplace:
      return {texts::kCannotReplace, kDataFileName};
    case Step::kFlushFolder:
      return {texts::kCannotFlushFolder, kDataFileName};
  }
  return {};
}

// One line: what went wrong, and what became of the data file.
void ReportFailure(const datafile::Conversion& conversion) {
  std::string line;
  line.append(texts::kProgramName).append(": ");
  if (conversion.outcome == Outcome::kFailedChangedByOther) {
    line.append(datafile::kDataFileName).append(texts::kChangedByOther);
    console::WriteErrorLine(line);
    return;
  }
  const Action action = ActionOf(conversion.step);
  if (platform::IsEntryKind(conversion.reason)) {
    // The data file's name is not a file to convert: say what it is.
    const bool link = conversion.reason == platform::MakeError(platform::Condition::kSymbolicLink);
    line.append(action.file).append(texts::kIs).append(conversion.reason.message());
    line.append(link ? texts::kLinkAdvice : texts::kNotADataFile);
  } else if (!conversion.kept.empty()) {
    // An owner or a group that only its holder or the super-user may give.
    line.append(action.text).append(" ").append(action.file);
    line.append(" (").append(conversion.kept).append(")");
    line.append(texts::kWhenRunBy).append(conversion.runner).append("; ");
    line.append(conversion.step == Step::kKeepOwner ? texts::kRunAsOwner
                                                    : texts::kRunAsGroupMember);
  } else {
    line.append(action.text).append(" ").append(action.file).append(": ");
    line.append(conversion.reason.message());
  }
  line.append("; ").append(datafile::kDataFileName);
  line.append(conversion.outcome == Outcome::kFailedNotDurable ? texts::kNotDurable
                                                               : texts::kUnchanged);
  console::WriteErrorLine(line);
}

}  // namespace

bool FileExists(const char* name) { return platform::EntryExists(name); }

int RunConverter() {
  console::WriteText(texts::kBanner);
  console::WriteLineEnd();
  console::WriteLineEnd();
  console::WriteText(texts::kTitle);
  console::WriteLineEnd();
  console::WriteLineEnd();

  if (!FileExists(datafile::kDataFileName)) {
    console::WriteText(texts::kMissingFile);
    console::WriteLineEnd();
    return kSuccessStatus;
  }

  const datafile::Conversion conversion = datafile::ConvertDataFile();
  switch (conversion.outcome) {
    case Outcome::kConverted:
    case Outcome::kAlreadyConverted:
      return kSuccessStatus;
    case Outcome::kFailedUnchanged:
    case Outcome::kFailedChangedByOther:
    case Outcome::kFailedNotDurable:
      ReportFailure(conversion);
      return kFailureStatus;
  }
  return kFailureStatus;
}

}  // namespace app
