#include "platform/error.h"

#include <string>

namespace platform {
namespace {

class ConditionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quodconv"; }
  std::string message(int value) const override {
    switch (static_cast<Condition>(value)) {
      case Condition::kEndedEarly:
        return "the file ended before its last record";
      case Condition::kBusy:
        return "another quodconv is converting it";
      case Condition::kReplaced:
        return "it was replaced while being opened";
      case Condition::kIsTheDataFile:
        return "it is the data file under another name";
      case Condition::kSymbolicLink:
        return "a symbolic link";
      case Condition::kFifo:
        return "a FIFO";
      case Condition::kSocket:
        return "a socket";
      case Condition::kDevice:
        return "a device";
    }
    return "unknown condition";
  }
};

}  // namespace

const std::error_category& Category() {
  static const ConditionCategory category;
  return category;
}

std::error_code MakeError(Condition condition) { return {static_cast<int>(condition), Category()}; }

bool IsEntryKind(std::error_code error) {
  return error.category() == Category() &&
         error.value() >= static_cast<int>(Condition::kSymbolicLink) &&
         error.value() <= static_cast<int>(Condition::kDevice);
}

}  // namespace platform
