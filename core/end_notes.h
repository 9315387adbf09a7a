// What the process says as it ends early, prepared before the signal or the lack of memory that
// ends it can come, and written by the hosts' handlers of platform/process.h.
//
//   SetFirstEndNotes(interrupted, out_of_memory)  // by the run, before platform::StartProcess
//   SetEndNotes(interrupted, out_of_memory)       // by the run, once it knows what to say
//   NoteReplaced()                                // by TempFile, once the data file is converted
//   WriteEndNote(ending)                          // by a handler, last: StartProcess is given it
//
// The notes are copied into storage of fixed size that is part of the program: setting them and
// writing them takes no memory, so that they can be had when none can. SetEndNotes holds the
// handled signals back while it changes them; SetFirstEndNotes runs before any handler can, and
// NoteReplaced sets one flag that a handler reads whole.
#pragma once

#include <string_view>

#include "platform/process.h"

namespace core {

// The note, one line, for a run interrupted or out of memory: `unchanged` until the new file has
// replaced the data file, `converted` from then on; empty says nothing.
struct EndNotes {
  std::string_view unchanged;
  std::string_view converted;
};
void SetEndNotes(EndNotes interrupted, EndNotes out_of_memory);
// The same, before StartProcess, so that the handlers never run without notes: no handler can run
// yet, and the guard that SetEndNotes takes exists only from StartProcess on.
void SetFirstEndNotes(EndNotes interrupted, EndNotes out_of_memory);

// The new file has replaced the data file: from now on the notes say that it was converted.
void NoteReplaced();

// The note for `ending`, as the data file now stands, after ending a console line left open
// (console::PendingLineEnd). Async-signal-safe, and allocates nothing.
void WriteEndNote(platform::Ending ending);

}  // namespace core
