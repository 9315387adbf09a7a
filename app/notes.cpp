#include "app/notes.h"

#include <string>

#include "console/console.h"
#include "console/format.h"
#include "console/texts.h"
#include "core/end_notes.h"
#include "datafile/convert.h"
#include "datafile/records.h"
#include "platform/console_stream.h"
#include "platform/filesystem.h"

namespace app {
namespace {

using console::Decimal;
using console::Fill;
using console::ForTerminal;

// Made as the program is built, so that they need no memory.
constexpr console::BuiltErrorLine kInterruptedUntouchedLine(texts::kInterruptedUntouched);
constexpr console::BuiltErrorLine kOutOfMemoryUntouchedLine(texts::kOutOfMemoryUntouched);

}  // namespace

// Writes `sentence` as a message on the error stream: one line, the program's name first.
void Say(std::string_view sentence) { console::WriteErrorLine(sentence); }

// Names the arguments, and what the run does instead of whatever they asked.
void NoteIgnoredArguments(std::span<const char* const> arguments, const DirectoryListing& found,
                          std::string_view directory) {
  if (arguments.empty()) return;
  std::string shown;
  for (const char* argument : arguments) {
    if (!shown.empty()) shown += ' ';
    shown += ForTerminal(argument);
  }
  const std::string file = ForTerminal(found.name_to_convert);
  Say(Fill(found.name_to_convert.empty() || found.search_error ? texts::kIgnoredArgumentsNoChoice
                                                               : texts::kIgnoredArguments,
           {{"arguments", shown}, {"file", file}, {"directory", directory}}));
}

void ReportSeveralMatches(const DirectoryListing& found, std::string_view directory) {
  std::string names;
  for (const auto& name : found.matching_names) {
    if (!names.empty()) names += ' ';
    names += ForTerminal(name);
  }
  Say(Fill(texts::kSeveralMatch, {{"directory", directory}, {"names", names}}));
}

// The entries that match the data file's name in another letter case, beside the one named exactly
// so, which is converted: they are left as they are, and the user hears which they are.
void NoteOtherCases(const DirectoryListing& found, std::string_view directory) {
  if (found.name_to_convert.empty() || found.search_error) return;
  std::string names;
  std::size_t others = 0;
  for (const auto& name : found.matching_names) {
    if (name == found.name_to_convert) continue;
    if (!names.empty()) names += ' ';
    names += ForTerminal(name);
    ++others;
  }
  if (others == 0) return;
  Say(Fill(others == 1 ? texts::kOtherCaseLeft : texts::kOtherCasesLeft,
           {{"names", names}, {"directory", directory}}));
}

// As cat refuses to write a file into itself: standard output or standard error that is the data
// file, or any entry that matches its name, would take the program's text into it. Says so, where
// that does no harm, and returns true.
bool RefuseStreamsIntoTheDataFile(const DirectoryListing& found) {
  using platform::Stream;
  // Says why on whichever stream is not the entry; where both are, nothing can be said.
  const auto refuse = [](bool console, bool errors, const char* output_sentence,
                         const char* error_sentence, std::string_view file) {
    if (console && !errors) {
      Say(Fill(output_sentence, {{"file", file}}));
    } else if (!console) {
      console::WriteErrorLineToConsole(Fill(error_sentence, {{"file", file}}));
    }
  };
  for (const auto& name : found.matching_names) {
    const bool console = platform::StreamIsFile(Stream::kConsole, name.c_str());
    const bool errors = platform::StreamIsFile(Stream::kErrorStream, name.c_str());
    if (!console && !errors) continue;
    refuse(console, errors, texts::kOutputIsTheDataFile, texts::kErrorStreamIsTheDataFile,
           ForTerminal(name));
    return true;
  }
  // The run removes whatever stands under the new file's name before it converts the data file.
  if (found.name_to_convert.empty() || found.search_error) return false;
  const bool console = platform::StreamIsFile(Stream::kConsole, datafile::kTempFileName);
  const bool errors = platform::StreamIsFile(Stream::kErrorStream, datafile::kTempFileName);
  if (!console && !errors) return false;
  refuse(console, errors, texts::kOutputIsTheNewFile, texts::kErrorStreamIsTheNewFile,
         ForTerminal(found.name_to_convert));
  return true;
}

// A regular file under the temporary name, which the run removed before it made its own.
void NoteRemovedLeftover(const datafile::Conversion& conversion) {
  if (!conversion.removed_leftover) return;
  if (*conversion.removed_leftover == 1) return Say(texts::kRemovedLeftoverByte);
  Say(Fill(texts::kRemovedLeftover, {{"bytes", Decimal(*conversion.removed_leftover)}}));
}

// The bytes after the last whole record, which the new file does not have, and the file that has
// them instead.
void NoteDroppedBytes(const datafile::Conversion& conversion, std::string_view file) {
  if (conversion.dropped_bytes == 0) return;
  const std::string stray_file = ForTerminal(conversion.stray_bytes_file);
  if (conversion.dropped_bytes == 1) {
    return Say(Fill(texts::kDroppedByte, {{"file", file}, {"stray_file", stray_file}}));
  }
  Say(Fill(
      texts::kDroppedBytes,
      {{"file", file}, {"bytes", Decimal(conversion.dropped_bytes)}, {"stray_file", stray_file}}));
}

// The data file's other names (hard links) still hold the old file: where the host's shell can
// search for them by the file's number, how, on the filesystem where they all are.
void NoteOtherNames(const datafile::Conversion& conversion, std::string_view file) {
  if (conversion.link_count <= 1) return;
  const bool two = conversion.link_count == 2;
  const char* sentence =
      !platform::FindsNamesByFileNumber() ? (two ? texts::kOtherNameKept : texts::kOtherNamesKept)
      : conversion.mount_point            ? (two ? texts::kOtherName : texts::kOtherNames)
                               : (two ? texts::kOtherNameUnsearched : texts::kOtherNamesUnsearched);
  const std::string mount_point =
      conversion.mount_point ? ForTerminal(*conversion.mount_point) : "";
  Say(Fill(sentence, {{"file", file},
                      {"names", Decimal(conversion.link_count)},
                      {"inode", Decimal(conversion.old_file_number)},
                      {"mount_point", mount_point}}));
}

// A filesystem that cannot flush a directory: the run did all it could.
void NoteUnflushedDirectory(const datafile::Conversion& conversion, std::string_view file,
                            std::string_view directory) {
  if (conversion.directory_flushed) return;
  Say(Fill(texts::kDirectoryNotFlushed, {{"file", file}, {"directory", directory}}));
}

// A file left as format 2.0 by its length, whose records do not all end in a zero byte: it may be
// a 1.0 file with stray bytes, and what to do then.
void NoteTailsNotZero(const datafile::Conversion& conversion, std::string_view file) {
  if (conversion.tails_not_zero == 0) return;
  const std::uint64_t records = conversion.length / datafile::kRecordSizeV2;
  const std::string whole =
      Decimal(conversion.length / datafile::kRecordSizeV1 * datafile::kRecordSizeV1);
  std::string line =
      conversion.tails_not_zero == 1
          ? Fill(texts::kTailNotZero, {{"file", file}})
          : Fill(texts::kTailsNotZero, {{"file", file},
                                        {"count", Decimal(conversion.tails_not_zero)},
                                        {"records", Decimal(records)}});
  line +=
      Fill(platform::CutsFilesToALength() ? texts::kIfStrayBytes : texts::kIfStrayBytesNoCommand,
           {{"file", file}, {"length", whole}});
  Say(line);
}

void PrepareFirstEndNotes() {
  core::SetFirstEndNotes({kInterruptedUntouchedLine.view(), kInterruptedUntouchedLine.view()},
                         {kOutOfMemoryUntouchedLine.view(), kOutOfMemoryUntouchedLine.view()});
}

// The lines that the process writes if a signal or a lack of memory cuts the run short once the
// data file is found, prepared now, before either can come; the process keeps its own copy
// (core/end_notes.h).
void PrepareEndNotes(std::string_view file) {
  const auto line = [file](std::string_view sentence) {
    return console::ErrorLine(Fill(sentence, {{"file", file}}));
  };
  core::SetEndNotes({line(texts::kInterruptedUnchanged), line(texts::kInterruptedConverted)},
                    {line(texts::kOutOfMemoryUnchanged), line(texts::kOutOfMemoryConverted)});
}

}  // namespace app
