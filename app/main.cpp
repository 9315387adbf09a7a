// quodconv: upgrades quodrel.doc in the current folder from the release 1.0 record layout to the
// release 2.0 layout, in place. It takes no arguments and reads no input.

#include "app/program.h"
#include "platform/process.h"

int main() {
  platform::StartProcess();
  platform::EndProcess(app::RunConverter());
}
