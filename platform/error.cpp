#include "platform/error.h"

#include <string>
#include <string_view>

#include "console/texts.h"

namespace platform {
namespace {

class ConditionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quodconv"; }
  std::string message(int value) const override {
    return std::string(Text(static_cast<Condition>(value)));
  }

 private:
  static std::string_view Text(Condition condition) {
    switch (condition) {
      case Condition::kEndedEarly:
        return texts::kEndedEarly;
      case Condition::kBusy:
        return texts::kBusy;
      case Condition::kLockedByOther:
        return texts::kLockedByOther;
      case Condition::kOpenForWriting:
        return texts::kOpenForWriting;
      case Condition::kLeasedByOther:
        return texts::kLeasedByOther;
      case Condition::kOpenByOther:
        return texts::kOpenByOther;
      case Condition::kReplaced:
        return texts::kReplaced;
      case Condition::kIsTheDataFile:
        return texts::kIsTheDataFile;
      case Condition::kChangedByOther:
        return texts::kChanged;
      case Condition::kTempReplaced:
        return texts::kTempReplaced;
      case Condition::kSymbolicLink:
        return texts::kSymbolicLink;
      case Condition::kFifo:
        return texts::kFifo;
      case Condition::kSocket:
        return texts::kSocket;
      case Condition::kDevice:
        return texts::kDevice;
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
