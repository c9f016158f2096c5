// Debug lines for the library's developers, sent to the debugger output (OutputDebugString,
// through the device seam). Every line is cut to its buffer and always terminated.
#pragma once

#include <cstdint>

// "[drivelib] " and the formatted text (wide printf rules: %s takes a wide string), at most
// 1024 characters with the terminator.
void DebugPrint(const wchar_t* format, ...);

// "[<label>]=" and "%02X " for each byte, at most 10240 characters with the terminator; a dump
// that does not fit is cut where the line is full.
void DebugHexDump(const wchar_t* label, const void* data, uint32_t length);
