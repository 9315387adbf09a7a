// The console writer: the program's messages to the user, on the console (standard output).
//
// Text is written exactly as given, with nothing added, and is on the screen when the call returns,
// so a line without a line end shows at once. A line end is CR LF.
//
// Diagnostics go to the error stream instead, one line each, the program's name first
// (ErrorLine): each in one write, so that a note written as the process ends can never run into
// one half written. Where both streams go to one place (platform::StreamsShareOnePlace),
// WriteErrorLine first ends a console line left open, so that the diagnostic stands on a line of
// its own; anywhere else the console gets nothing but its own text. Call StartConsole() once,
// before the first write, to decide which.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "console/texts.h"
#include "platform/console_stream.h"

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

// The bytes that end the console's line where it is open and shares its place with the error
// stream, so that a note written as the process ends stands on a line of its own; empty
// otherwise. Async-signal-safe: the end notes' handler writes it.
std::string_view PendingLineEnd();

// `sentence` as a line of the error stream: the program's name, then the sentence and the host's
// line end (platform::kErrorLineEnd).
std::string ErrorLine(std::string_view sentence);
// The same line for a sentence without fields, made as the program is built, so that it needs no
// memory: the notes of a run cut short before the data file is found.
template <std::size_t N>
struct BuiltErrorLine {
  static constexpr std::size_t kPrefix = sizeof texts::kLinePrefix - 1;
  // N counts the sentence's terminating null, which the line end takes the place of.
  char text[kPrefix + N - 1 + platform::kErrorLineEnd.size()] = {};
  consteval explicit BuiltErrorLine(const char (&sentence)[N]) {
    std::size_t at = 0;
    for (const char c : std::string_view(texts::kLinePrefix)) text[at++] = c;
    for (std::size_t i = 0; i + 1 < N; ++i) text[at++] = sentence[i];
    for (const char c : platform::kErrorLineEnd) text[at++] = c;
  }
  constexpr std::string_view view() const { return {text, sizeof text}; }
};
// Writes ErrorLine(sentence) on the error stream.
void WriteErrorLine(std::string_view sentence);
// Writes the error stream's line for `sentence` on the console instead, with the console's line
// end: for the one case where the error stream is the very file that must not be written.
void WriteErrorLineToConsole(std::string_view sentence);

// Room for the longest 64-bit integer in decimal: a sign and 20 digits.
using IntegerDigits = std::array<char, 21>;

// `value` in decimal, with a leading "-" when negative and no leading blanks or zeros, in `digits`.
std::string_view FormatInteger(std::int64_t value, IntegerDigits& digits);
std::string_view FormatInteger(std::uint64_t value, IntegerDigits& digits);
// The same, as a field of a message.
std::string Decimal(std::uint64_t value);

}  // namespace console
