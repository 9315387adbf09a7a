#include "platform/end_notes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/console_stream.h"
#include "platform/process.h"

// What the process says as it ends early, the same on every host; the hosts' handlers call
// WriteEndNote. The notes are kept here alone, in storage of fixed size that is part of the
// program: setting them and writing them takes no memory, so that they can be had when none can.

namespace platform {
namespace {

// Room for the longest note: the program's sentences, with the data file's name, which matches
// quodrel.doc and so stays short even when quoted.
constexpr std::size_t kNoteRoom = 256;

struct Note {
  char text[kNoteRoom];
  std::size_t length = 0;

  void Set(std::string_view line) {
    length = std::min(line.size(), kNoteRoom);
    std::memcpy(text, line.data(), length);
    // A line too long for the room still ends as a line.
    if (length < line.size()) text[length - 1] = '\n';
  }
  std::string_view view() const { return {text, length}; }
};

// By Ending, then unchanged and converted. Changed only with a SignalGuard alive, so that no
// handler reads them half changed.
Note notes[2][2];
Note pending_line_end;
std::atomic<bool> replaced{false};

}  // namespace

void SetFirstEndNotes(EndNotes interrupted, EndNotes out_of_memory) {
  notes[static_cast<int>(Ending::kInterrupted)][0].Set(interrupted.unchanged);
  notes[static_cast<int>(Ending::kInterrupted)][1].Set(interrupted.converted);
  notes[static_cast<int>(Ending::kOutOfMemory)][0].Set(out_of_memory.unchanged);
  notes[static_cast<int>(Ending::kOutOfMemory)][1].Set(out_of_memory.converted);
}

void SetEndNotes(EndNotes interrupted, EndNotes out_of_memory) {
  SignalGuard guard;
  SetFirstEndNotes(interrupted, out_of_memory);
}

void SetPendingLineEnd(std::string_view bytes) {
  SignalGuard guard;
  pending_line_end.Set(bytes);
}

void NoteReplaced() { replaced = true; }

// Writes and nothing else: safe in a signal handler, and with no memory to spare.
void WriteEndNote(Ending ending) {
  const Note& note = notes[static_cast<int>(ending)][replaced ? 1 : 0];
  if (note.length == 0) return;
  (void)WriteToConsole(pending_line_end.view());
  WriteToErrorStream(note.view());
}

}  // namespace platform
