#include <atomic>
#include <string>

#include "platform/cleanup_on_signal.h"
#include "platform/console_stream.h"
#include "platform/process.h"

// What the process says as it ends early, the same on every host; the hosts' handlers call
// WriteEndNote.

namespace platform {
namespace {

struct Notes {
  std::string unchanged;
  std::string converted;
};

// Changed only with a SignalGuard alive, so that no handler reads them half changed.
Notes notes[2];
std::string pending_line_end;
std::atomic<bool> replaced{false};

}  // namespace

void SetEndNotes(EndNotes interrupted, EndNotes out_of_memory) {
  SignalGuard guard;
  notes[static_cast<int>(Ending::kInterrupted)] = {std::string(interrupted.unchanged),
                                                   std::string(interrupted.converted)};
  notes[static_cast<int>(Ending::kOutOfMemory)] = {std::string(out_of_memory.unchanged),
                                                   std::string(out_of_memory.converted)};
}

void SetPendingLineEnd(std::string_view bytes) {
  SignalGuard guard;
  pending_line_end = bytes;
}

void NoteReplaced() { replaced = true; }

// Writes and nothing else: safe in a signal handler, and with no memory to spare.
void WriteEndNote(Ending ending) {
  const Notes& note = notes[static_cast<int>(ending)];
  const std::string& text = replaced ? note.converted : note.unchanged;
  if (text.empty()) return;
  (void)WriteToConsole(pending_line_end);
  WriteToErrorStream(text);
}

}  // namespace platform
