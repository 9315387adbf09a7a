// The manual page lists every line that the program can print, as it prints it, and nothing that it
// cannot. Every text of console/texts.h, read from the source so that a text added anywhere is
// held to it too, is in the page as groff shows it, each field in braces shown there as a word of
// its own (quodrel.doc, dir, reason, n, ...); and each line that DIAGNOSTICS lists, the tag of an
// entry, is one of those texts, with what may follow it on the same line (a reason's addition, a
// copy that stays).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadSource(const std::string& name) {
  std::ifstream stream(fs::path(QUODCONV_SOURCE_DIR) / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

// Every run of white space as one blank.
std::string Collapsed(const std::string& text) {
  std::string collapsed;
  bool blank = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space && !blank) collapsed += ' ';
    if (!space) collapsed += c;
    blank = space;
  }
  return collapsed;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

struct Text {
  std::string name;   // kCannotOpen, say
  std::string words;  // its characters, white space collapsed
};

// The texts of console/texts.h: each `inline constexpr char kName[] = "..." "...";`, its string
// literals joined and their escapes read.
std::vector<Text> TextsOfTheProgram() {
  const std::string source = ReadSource("console/texts.h");
  const std::string start = "inline constexpr char ";
  std::vector<Text> texts;
  for (std::size_t at = source.find(start); at != std::string::npos;
       at = source.find(start, at + 1)) {
    const std::size_t name_at = at + start.size();
    Text text{source.substr(name_at, source.find('[', name_at) - name_at), ""};
    std::size_t i = source.find('=', name_at) + 1;
    for (; i < source.size() && source[i] != ';'; ++i) {
      if (source[i] != '"') continue;
      for (++i; source[i] != '"'; ++i) {
        if (source[i] != '\\') {
          text.words += source[i];
          continue;
        }
        const char escaped = source[++i];
        text.words += escaped == 'n'   ? '\n'
                      : escaped == 'r' ? '\r'
                      : escaped == 't' ? '\t'
                                       : escaped;
      }
    }
    text.words = Collapsed(text.words);
    texts.push_back(text);
  }
  return texts;
}

// A pattern for `words`, each field in braces standing for one word.
std::string PatternOf(const std::string& words) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::size_t at = 0;
  for (std::size_t open; (open = words.find('{', at)) != std::string::npos;) {
    const std::size_t close = words.find('}', open);
    pattern.append(std::regex_replace(words.substr(at, open - at), special, R"(\$&)"))
        .append(R"(\S+)");
    at = close + 1;
  }
  return pattern.append(std::regex_replace(words.substr(at), special, R"(\$&)"));
}

// The page as groff shows it, in one line.
std::string ShownPage() {
  const std::string command =
      "groff -man -Tutf8 -rLL=200n -P-cbou '" QUODCONV_SOURCE_DIR "/doc/quodconv.1' 2>/dev/null";
  std::string shown;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      shown.append(buffer, got);
    }
    ::pclose(pipe);
  }
  return Collapsed(shown);
}

// The lines that DIAGNOSTICS lists: the line after each .TP, its fonts and escapes read as groff
// shows them.
std::vector<std::string> ListedLines() {
  std::istringstream page(ReadSource("doc/quodconv.1"));
  std::vector<std::string> lines;
  bool in_diagnostics = false, tag_next = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with(".SH ")) in_diagnostics = line == ".SH DIAGNOSTICS";
    if (!in_diagnostics) continue;
    if (tag_next) {
      static const std::vector<std::pair<std::regex, std::string>> escapes = {
          {std::regex(R"(\\f[BIRP])"), ""}, {std::regex(R"(\\\(aq)"), "'"},
          {std::regex(R"(\\-)"), "-"},      {std::regex(R"(\\~)"), " "},
          {std::regex(R"(\\&)"), ""},       {std::regex(R"(\\\([lr]q)"), "\""},
          {std::regex(R"(\\e)"), "\\"}};
      for (const auto& [escape, shown] : escapes) line = std::regex_replace(line, escape, shown);
      lines.push_back(Trimmed(Collapsed(line)));
    }
    tag_next = line == ".TP";
  }
  return lines;
}

TEST(ManualPage, ShowsEveryTextOfTheProgram) {
  if (std::system("command -v groff > /dev/null") != 0) {
    GTEST_SKIP() << "no groff (package groff-base) to show the page with";
  }
  const std::vector<Text> texts = TextsOfTheProgram();
  ASSERT_GT(texts.size(), 50u) << "console/texts.h was not read";
  const std::string page = ShownPage();
  ASSERT_NE(page.find("DIAGNOSTICS"), std::string::npos) << "groff showed no page";
  std::string missing;
  for (const auto& text : texts) {
    if (!std::regex_search(page, std::regex(PatternOf(Trimmed(text.words))))) {
      missing.append("\n  ").append(text.name).append(": ").append(Trimmed(text.words));
    }
  }
  EXPECT_EQ(missing, "") << "texts that the manual page does not show";
}

TEST(ManualPage, ListsNoLineThatTheProgramCannotPrint) {
  const std::vector<Text> texts = TextsOfTheProgram();
  ASSERT_GT(texts.size(), 50u) << "console/texts.h was not read";
  // A line: a text, then any of the texts that follow one on its line (those that start with a
  // blank or "; ").
  std::string heads, tails;
  for (const auto& text : texts) {
    heads.append(heads.empty() ? "" : "|").append(PatternOf(Trimmed(text.words)));
    if (text.words.starts_with(" ") || text.words.starts_with(";")) {
      tails.append(tails.empty() ? "" : "|").append(PatternOf(text.words));
    }
  }
  const std::regex line(std::string("(?:").append(heads).append(")(?:").append(tails).append(")*"));
  const std::vector<std::string> listed = ListedLines();
  ASSERT_GT(listed.size(), 50u) << "the page's DIAGNOSTICS were not read";
  std::string unknown;
  for (const auto& tag : listed) {
    if (!std::regex_match(tag, line)) unknown.append("\n  ").append(tag);
  }
  EXPECT_EQ(unknown, "") << "lines in DIAGNOSTICS that the program does not print";
}

}  // namespace
