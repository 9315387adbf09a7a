#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "console/format.h"
#include "platform/console_stream.h"

namespace {

TEST(FormatInteger, WritesDecimalWithASignAndNoPadding) {
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {-1, "-1"},
      {32767, "32767"},
      {-32768, "-32768"},
      {300000, "300000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    console::IntegerDigits digits;
    EXPECT_EQ(console::FormatInteger(c.value, digits), c.text);
  }
}

}  // namespace

namespace {

TEST(Fill, ReplacesEachNamedFieldAndLeavesOtherBraces) {
  const struct {
    std::string_view format;
    std::string expected;
  } cases[] = {
      {"cannot open {file} in {directory}: {reason}; {file} is unchanged",
       "cannot open quodrel.doc in /data: Permission denied; quodrel.doc is unchanged"},
      {"{file}{file}", "quodrel.docquodrel.doc"},
      {"no fields", "no fields"},
      {"{unknown} {file", "{unknown} {file"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::Fill(c.format, {{"file", "quodrel.doc"},
                                       {"directory", "/data"},
                                       {"reason", "Permission denied"}}),
              c.expected);
  }
}

TEST(ForTerminal, QuotesWhatATerminalWouldNotShowOnOneLine) {
  const struct {
    std::string_view name;
    std::string shown;
  } cases[] = {
      {"/home/me/data", "/home/me/data"},
#ifdef _WIN32
      {"C:\\Users\\me\\it's", "C:\\Users\\me\\it's"},  // a path as cmd reads it
#else
      // What a POSIX shell would split or expand.
      {"with blanks inside", "'with blanks inside'"},
      {"it's", "'it'\\''s'"},
      {"dollar$HOME", "'dollar$HOME'"},
      {"C:\\x", "'C:\\x'"},
      {"-_./,+:@%=", "-_./,+:@%="},
#endif
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},  // valid UTF-8 stays
      {"nl\nfolder", "'nl'$'\\n''folder'"},
      {"\x1b[31mred", "$'\\033''[31mred'"},
      {"tab\tend", "'tab'$'\\t''end'"},
      {" leading", "' leading'"},
      {"trailing ", "'trailing '"},
      {"it's\n", "'it'\\''s'$'\\n'"},
      {"bad\xff"
       "byte",
       "'bad'$'\\377''byte'"},
      {"\xc2\x9b"
       "c1",
       "$'\\302\\233''c1'"},                   // a C1 control character
      {"\xc0\xaf", "$'\\300\\257'"},           // an overlong encoding
      {"\xed\xa0\x80", "$'\\355\\240\\200'"},  // a surrogate
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::ForTerminal(c.name), c.shown) << c.shown;
}

// Only a console that the program has to itself is a window that vanishes with it; one it shares
// with a shell, or none at all, must never make it wait.
TEST(OwnWindow, IsAConsoleWithTheProgramAlone) {
  const struct {
    unsigned long attached;
    bool own;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}};
  for (const auto& c : cases) EXPECT_EQ(platform::IsOwnWindow(c.attached), c.own) << c.attached;
}

// A person sees the window and can answer it only when it is the program's own, it is shown, and
// both the keyboard and the screen are the program's standard input and output: a console made
// for the program by another one that takes its output (or gives its input) is not.
TEST(OwnWindow, IsOnlyOneThatAPersonSeesAndCanAnswer) {
  using platform::ConsoleSeen;
  const struct {
    const char* what;
    ConsoleSeen seen;
    bool own;
  } cases[] = {
      {"started from Explorer", {1, true, true, true}, true},
      {"from a shell", {2, true, true, true}, false},
      {"no console", {0, false, false, false}, false},
      {"without a window", {1, false, true, true}, false},
      {"its output taken", {1, true, true, false}, false},
      {"its input given", {1, true, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsPersonsOwnWindow(c.seen), c.own) << c.what;
}

}  // namespace
