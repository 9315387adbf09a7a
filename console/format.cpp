/*
 * Turns a message format and its named values into text, and turns arbitrary bytes into a form
 * that a terminal shows on one line. The two public functions are independent and keep no state
 * between calls. Quoting first tests whether the name can stand bare, and only if not walks it
 * again to build the quoted form. Both walks judge each character by the same UTF-8 decoder, whose
 * result of 0 marks a byte to escape.
 */
#include "console/format.h"

#include <cstdint>

#include "platform/console_stream.h"

namespace console {
namespace {

// The length of the UTF-8 character that starts `text`, when it is a valid one that a terminal
// shows as it is (not a C1 control, U+0080 to U+009F); 0 otherwise.
std::size_t PrintableCharacter(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return first >= 0x20 && first != 0x7f ? 1 : 0;
  std::size_t length;
  std::uint32_t code;
  if ((first & 0xe0) == 0xc0) {
    length = 2;
    code = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3;
    code = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3f);
  }
  // Indexed by length: the smallest code that needs that many bytes. The pair C0 AF decodes to
  // 0x2f, below 0x80, so this overlong form is refused.
  constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid =
      code >= kShortest[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
  return valid && !(code >= 0x80 && code <= 0x9f) ? length : 0;
}

bool IsBlank(char c) { return c == ' '; }

void AppendEscaped(std::string& shown, unsigned char byte) {
  switch (byte) {
    case '\n':
      shown += "\\n";
      return;
    case '\t':
      shown += "\\t";
      return;
    case '\r':
      shown += "\\r";
      return;
    default:
      shown += '\\';
      // Three octal digits, high bits first: byte 0x1b gives 0, 3, 3, shown as \033.
      shown += static_cast<char>('0' + (byte >> 6));
      shown += static_cast<char>('0' + ((byte >> 3) & 7));
      shown += static_cast<char>('0' + (byte & 7));
  }
}

}  // namespace

std::string Fill(std::string_view format, std::initializer_list<Field> fields) {
  std::string filled;
  filled.reserve(format.size() + 64);
  for (std::size_t at = 0; at < format.size();) {
    if (format[at] == '{') {
      const std::size_t end = format.find('}', at);
      const Field* field = nullptr;
      if (end != std::string_view::npos) {
        const std::string_view name = format.substr(at + 1, end - at - 1);
        for (const Field& given : fields) {
          // With duplicate names the last field given wins.
          if (given.name == name) field = &given;
        }
      }
      if (field != nullptr) {
        // The value is appended without being scanned again, so braces inside it stay literal.
        filled += field->value;
        at = end + 1;
        continue;
      }
    }
    filled += format[at++];
  }
  return filled;
}

std::string ForTerminal(std::string_view name) {
  bool plain = !name.empty() && !IsBlank(name.front()) && !IsBlank(name.back());
  for (std::size_t at = 0; plain && at < name.size();) {
    const std::size_t length = PrintableCharacter(name.substr(at));
    // Beyond ASCII, a printable character is a letter or the like, which no shell takes for its
    // own.
    plain = length > 1 || (length == 1 && platform::ShellReadsAsItIs(name[at]));
    at += length;
  }
  if (plain) return std::string(name);

  // Runs of what may stand in single quotes, and runs of escaped bytes in $'...'.
  std::string shown;
  // At most one of these is true: each names the kind of run now open, which must be closed before
  // the other kind starts.
  bool quoted = false, escaped = false;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = PrintableCharacter(name.substr(at));
    if (length != 0) {
      if (escaped) shown += '\'';
      escaped = false;
      if (!quoted) shown += '\'';
      quoted = true;
      if (name[at] == '\'') {
        // Closes the run, adds an escaped quote and reopens it, so `quoted` stays true.
        shown += "'\\''";
      } else {
        shown.append(name.substr(at, length));
      }
      at += length;
    } else {
      if (quoted) shown += '\'';
      quoted = false;
      if (!escaped) shown += "$'";
      escaped = true;
      // Only one byte is taken, and decoding resumes at the next. U+0085, bytes C2 85, thus
      // becomes \302\205 in one run.
      AppendEscaped(shown, static_cast<unsigned char>(name[at++]));
    }
  }
  if (quoted || escaped) shown += '\'';
  // Only an empty name gets here with nothing built.
  if (shown.empty()) shown = "''";
  return shown;
}

}  // namespace console
