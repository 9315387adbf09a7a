#include "console/console.h"

#include <csignal>

#include "platform/console_stream.h"

namespace console {
namespace {

// Read by the end notes' handler too: each is set whole.
volatile std::sig_atomic_t line_is_open = 0;  // text written since the last line end
volatile std::sig_atomic_t one_place = 0;     // standard output and standard error go to one place
std::error_code first_failure;

// The digits of `magnitude`, and a "-" before them when `negative`, at the end of `digits`.
std::string_view Digits(std::uint64_t magnitude, bool negative, IntegerDigits& digits) {
  std::size_t start = digits.size();
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--start] = '-';
  return {digits.data() + start, digits.size() - start};
}

}  // namespace

void StartConsole() { one_place = platform::StreamsShareOnePlace() ? 1 : 0; }

void WriteText(std::string_view text) {
  if (text.empty()) return;
  if (auto written = platform::WriteToConsole(text); !written && !first_failure) {
    first_failure = written.error();
  }
  line_is_open = text.back() != '\n' ? 1 : 0;
}

void WriteLineEnd() { WriteText(kLineEnd); }

std::error_code LostConsoleText() { return first_failure; }

void WriteLine(std::string_view text) {
  if (line_is_open != 0) WriteLineEnd();
  WriteText(text);
  WriteLineEnd();
}

std::string_view PendingLineEnd() {
  return line_is_open != 0 && one_place != 0 ? kLineEnd : std::string_view();
}

std::string ErrorLine(std::string_view sentence) {
  return std::string(texts::kLinePrefix).append(sentence).append(platform::kErrorLineEnd);
}

void WriteErrorLine(std::string_view sentence) {
  if (line_is_open != 0 && one_place != 0) WriteLineEnd();
  platform::WriteToErrorStream(ErrorLine(sentence));
}

void WriteErrorLineToConsole(std::string_view sentence) {
  WriteText(std::string(texts::kLinePrefix).append(sentence));
  WriteLineEnd();
}

std::string_view FormatInteger(std::int64_t value, IntegerDigits& digits) {
  // The magnitude as unsigned, which also holds the most negative value.
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return Digits(magnitude, value < 0, digits);
}

std::string_view FormatInteger(std::uint64_t value, IntegerDigits& digits) {
  return Digits(value, false, digits);
}

std::string Decimal(std::uint64_t value) {
  IntegerDigits digits;
  return std::string(FormatInteger(value, digits));
}

}  // namespace console
