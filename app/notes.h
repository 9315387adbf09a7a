// The notes of a run, on the error stream: what it ignored, removed or left out, and the lines
// that need no data file. Each writes one line, the program's name first (Say); none changes the
// run.
#pragma once

#include <span>
#include <string_view>

#include "app/probe.h"
#include "datafile/convert.h"

namespace app {

void Say(std::string_view sentence);

void NoteIgnoredArguments(std::span<const char* const> arguments, const DirectoryListing& found,
                          std::string_view directory);
void ReportSeveralMatches(const DirectoryListing& found, std::string_view directory);
void NoteOtherCases(const DirectoryListing& found, std::string_view directory);
// Says so, where that does no harm, and returns true when a standard stream is an entry that the
// run would write: the data file, or the new file's place.
bool RefuseStreamsIntoTheDataFile(const DirectoryListing& found);
void NoteRemovedLeftover(const datafile::Conversion& conversion);
void NoteDroppedBytes(const datafile::Conversion& conversion, std::string_view file);
void NoteOtherNames(const datafile::Conversion& conversion, std::string_view file);
void NoteUnflushedDirectory(const datafile::Conversion& conversion, std::string_view file,
                            std::string_view directory);
void NoteTailsNotZero(const datafile::Conversion& conversion, std::string_view file);

// The notes for a run cut short before any file is touched ("nothing was converted"), which need
// no memory: set before platform::StartProcess puts its handlers in place, so that a signal in the
// process's first moments is told too.
void PrepareFirstEndNotes();

// The lines that the process writes if a signal or a lack of memory cuts the run short, for the
// data file shown as `file`, prepared before either can come.
void PrepareEndNotes(std::string_view file);

}  // namespace app
