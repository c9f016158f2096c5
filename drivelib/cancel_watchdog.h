// A watchdog for a request that may hang: a thread routine that waits a number of seconds in
// 1-second steps and then cancels the handle's pending I/O, unless the library's completion
// flag says the watched request has finished. Nothing in the program starts it yet.
#pragma once

#include <atomic>
#include <cstdint>

#include "drivelib/port.h"

struct CancelWatchdogArgs {
  DevHandle handle = nullptr;
  uint32_t seconds = 0;
};

// The library-wide completion flag, 0 at start. Whoever starts a watchdog sets it when the
// watched request has finished, and clears it before watching the next one.
std::atomic<uint32_t>& WatchdogCompletionFlag();

// The thread routine, in CreateThread's form; `argument` is a CancelWatchdogArgs, read once
// at the start. The cancel reaches I/O that another thread issued on the handle. Returns 0.
unsigned long __stdcall CancelWatchdog(void* argument);
