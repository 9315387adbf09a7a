#include "platform/error.h"

#include <string>

namespace platform {
namespace {

// The words for these conditions are the program's (console/texts.h); the host layer has none.
class ConditionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quodconv"; }
  std::string message(int value) const override {
    return "quodconv condition " + std::to_string(value);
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
