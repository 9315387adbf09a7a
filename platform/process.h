// The start and the end of the process, and the user's interrupt.
//
// Call StartProcess() first. From then on an interrupt by the user (Ctrl-C) ends the process at
// once with kInterruptedStatus, after removing the one file named by RemoveOnInterrupt, if any: the
// file that the run is creating and that would otherwise be left behind half written.
#pragma once

namespace platform {

inline constexpr int kInterruptedStatus = 255;

void StartProcess();

// `name` must stay valid until KeepOnInterrupt(); at most one name is held.
void RemoveOnInterrupt(const char* name);
void KeepOnInterrupt();

[[noreturn]] void EndProcess(int status);

}  // namespace platform
