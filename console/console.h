// The console writer: the program's messages to the user, on the console (standard output).
//
// Text is written exactly as given, with nothing added, and is on the screen when the call returns,
// so a line without a line end shows at once. A line end is CR LF.
//
// Diagnostics go to the error stream instead, one line each. Where both streams go to one place
// (platform::StreamsShareOnePlace), WriteErrorLine first ends a console line left open, so that the
// diagnostic stands on a line of its own; anywhere else the console gets nothing but its own text.
// Call StartConsole() once, before the first write, to decide which.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace console {

inline constexpr std::string_view kLineEnd = "\r\n";

void StartConsole();

void WriteText(std::string_view text);
void WriteLineEnd();
// The reason the first of the console's writes that failed gave, if one did; the text of those
// writes is lost, and the run goes on as if it had been shown.
std::error_code LostConsoleText();
// `text` on a line of its own: a line left open is ended first.
void WriteLine(std::string_view text);

void WriteErrorLine(std::string_view text);

// Room for the longest 64-bit integer in decimal: a sign and 19 digits.
using IntegerDigits = std::array<char, 20>;

// `value` in decimal, with a leading "-" when negative and no leading blanks or zeros, in `digits`.
std::string_view FormatInteger(std::int64_t value, IntegerDigits& digits);

}  // namespace console
