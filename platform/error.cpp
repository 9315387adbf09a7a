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

}  // namespace platform
