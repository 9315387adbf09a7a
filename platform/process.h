// The start and the end of the process, and the user's interrupt.
//
// Call StartProcess() first. From then on an interrupt by the user (Ctrl-C) ends the process at
// once with kInterruptedStatus, after removing the one file given to RemoveOnInterrupt, if any: the
// file that the run is creating and that would otherwise be left behind half written.
#pragma once

#include "platform/record_file.h"

namespace platform {

inline constexpr int kInterruptedStatus = 255;

void StartProcess();

// `file`, open under `name`, goes if the user interrupts; both must stay valid until
// KeepOnInterrupt(). At most one file is held.
void RemoveOnInterrupt(const RecordFile& file, const char* name);
void KeepOnInterrupt();

[[noreturn]] void EndProcess(int status);

}  // namespace platform
