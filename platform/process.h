// The start and the end of the process, and the user's interrupt.
//
// Call StartProcess() first. From then on an interrupt by the user (Ctrl-C) ends the process at
// once with kInterruptedStatus, after removing the one file given to RemoveOnInterrupt, if any: the
// file that the run is creating and that would otherwise be left behind half written.
// StartProcess also gives each closed standard stream a harmless place holder, so that no file the
// program opens can take a stream's place and receive its text.
#pragma once

#include "platform/record_file.h"

namespace platform {

inline constexpr int kInterruptedStatus = 255;
// StartProcess could not give a closed standard stream a harmless place holder; nothing was done.
inline constexpr int kNoStandardStreamsStatus = 1;

void StartProcess();

// `file`, open under `name`, goes if the user interrupts; both must stay valid until
// KeepOnInterrupt(). At most one file is held.
void RemoveOnInterrupt(const RecordFile& file, const char* name);
void KeepOnInterrupt();

[[noreturn]] void EndProcess(int status);

}  // namespace platform
