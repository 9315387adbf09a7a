#include "core/end_notes.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "console/console.h"
#include "platform/console_stream.h"

// What the process says as it ends early, the same on every host; the hosts' handlers call
// WriteEndNote. The notes are kept here alone, in storage of fixed size that is part of the
// program: setting them and writing them takes no memory, so that they can be had when none can.

namespace core {
namespace {

using platform::Ending;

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
    if (length < line.size()) {
      const std::string_view end = platform::kErrorLineEnd;
      std::memcpy(text + length - end.size(), end.data(), end.size());
    }
  }
  std::string_view view() const { return {text, length}; }
};

// By Ending, then unchanged and converted. Changed only with a SignalGuard alive, so that no
// handler reads them half changed.
Note notes[2][2];
volatile std::sig_atomic_t replaced = 0;

}  // namespace

void SetFirstEndNotes(EndNotes interrupted, EndNotes out_of_memory) {
  notes[static_cast<int>(Ending::kInterrupted)][0].Set(interrupted.unchanged);
  notes[static_cast<int>(Ending::kInterrupted)][1].Set(interrupted.converted);
  notes[static_cast<int>(Ending::kOutOfMemory)][0].Set(out_of_memory.unchanged);
  notes[static_cast<int>(Ending::kOutOfMemory)][1].Set(out_of_memory.converted);
}

void SetEndNotes(EndNotes interrupted, EndNotes out_of_memory) {
  platform::SignalGuard guard;
  SetFirstEndNotes(interrupted, out_of_memory);
}

void NoteReplaced() { replaced = 1; }

// Writes and nothing else: safe in a signal handler, and with no memory to spare.
void WriteEndNote(Ending ending) {
  const Note& note = notes[static_cast<int>(ending)][replaced != 0 ? 1 : 0];
  if (note.length == 0) return;
  (void)platform::WriteToConsole(console::PendingLineEnd());
  platform::WriteToErrorStream(note.view());
}

}  // namespace core
