#include "console/console.h"

#include "platform/console_stream.h"
#include "platform/end_notes.h"

namespace console {
namespace {

bool line_is_open = false;  // text written since the last line end
bool one_place = false;     // standard output and standard error go to one place
std::error_code first_failure;

}  // namespace

void StartConsole() { one_place = platform::StreamsShareOnePlace(); }

void WriteText(std::string_view text) {
  if (text.empty()) return;
  if (auto written = platform::WriteToConsole(text); !written && !first_failure) {
    first_failure = written.error();
  }
  const bool open = text.back() != '\n';
  if (one_place && open != line_is_open) platform::SetPendingLineEnd(open ? kLineEnd : "");
  line_is_open = open;
}

void WriteLineEnd() { WriteText(kLineEnd); }

std::error_code LostConsoleText() { return first_failure; }
void WriteLine(std::string_view text) {
  if (line_is_open) WriteLineEnd();
  WriteText(text);
  WriteLineEnd();
}

void WriteErrorLine(std::string_view text) {
  if (line_is_open && one_place) WriteLineEnd();
  platform::WriteToErrorStream(text);
  platform::WriteToErrorStream("\n");
}

std::string_view FormatInteger(std::int64_t value, IntegerDigits& digits) {
  // Digits are taken from the magnitude as unsigned, which also holds the most negative value.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
  std::size_t start = digits.size();
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--start] = '-';
  return {digits.data() + start, digits.size() - start};
}

}  // namespace console
