// The run log: one text file per run under "Logs\" beside the program (a small earlier one is
// continued), written by every thread through one leveled writer. Also the debug block dump and
// a bounded wide formatter that the log's callers share.
#pragma once

#include <cstddef>
#include <cstdint>

enum LogLevel : uint32_t {
  LOG_INFO = 2,     // steps
  LOG_DETAIL = 8,   // details: capacities, counts, the banner
  LOG_ERROR = 128,  // errors
};

// Opens the run log (or continues a small earlier one) and writes the banner. When the file
// cannot be opened every later LogMessage is a no-op.
void OpenRunLog();
// Writes the formatted text when level & 0x3FE is nonzero and the log is open. Returns the
// characters written, 0 when nothing was written, a negative value on a write error. Safe to
// call from any thread, also before OpenRunLog and after CloseRunLog.
int LogMessage(uint32_t level, const char* format, ...) __attribute__((format(ms_printf, 2, 3)));
// Closes the run log; returns the error flag (0 when every write and the close succeeded).
int CloseRunLog();

constexpr size_t kDebugBlockSize = 4608;
// Writes kDebugBlockSize bytes of block into "Logs\dbg.dat", replacing an earlier one; nonzero
// when written.
int DumpDebugBlock(const uint8_t* block);

// Formats into out, cut to its capacity (the callers' buffers hold 260 characters).
void FormatWideText(wchar_t* out, size_t capacity, const wchar_t* format, ...);
