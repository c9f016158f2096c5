// The developers' trace: time-stamped lines to the debugger output and, from trace level 2 on,
// appended to "Logs\Trace%d.txt" files that roll over past 64 MiB.
#pragma once

#include <cstdint>

// The trace level the start-up code read from the settings ("LogTrace"); 0 turns tracing off.
void SetTraceLevel(uint8_t level);
uint8_t TraceLevel();

// One trace line: the local time in brackets, then the message (it brings its own line break).
// A line is cut at 511 characters. Safe to call from any thread.
void TraceLog(const char* format, ...) __attribute__((format(ms_printf, 1, 2)));
