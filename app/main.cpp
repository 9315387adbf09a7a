// quodconv: upgrades quodrel.doc in the current directory from the release 1.0 record layout to the
// release 2.0 layout, in place. It takes no arguments and reads no input, but for the key that
// closes a console window of its own on Windows (app/program.h).

#include <span>

#include "app/notes.h"
#include "app/program.h"
#include "core/end_notes.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  app::PrepareFirstEndNotes();
  platform::StartProcess(core::WriteEndNote);
  const std::span<const char* const> arguments(argv + 1, argc > 0 ? argc - 1 : 0);
  const int status = app::RunConverter(arguments);
  app::HoldOwnWindow();
  platform::EndProcess(status);
}
