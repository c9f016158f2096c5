/*
 * Formats debug lines into fixed-size buffers and passes them to the platform's debug output. Both
 * functions write a prefix first and append after it, using the returned count as the next write
 * position.
 */
#include "drivelib/debug_output.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "drivelib/text_format.h"
#include "platform/device_io.h"

namespace {

constexpr size_t kPrintChars = 1024;
constexpr size_t kDumpChars = 10240;
constexpr wchar_t kTag[] = L"[drivelib] ";

}  // namespace

void DebugPrint(const wchar_t* format, ...) {
  wchar_t line[kPrintChars];
  size_t used = FormatWide(line, kPrintChars, L"%s", kTag);
  if (format) {
    va_list args;
    va_start(args, format);
    FormatWideV(line + used, kPrintChars - used, format, args);
    va_end(args);
  }
  platform::Io().DebugOutput(line);
}

void DebugHexDump(const wchar_t* label, const void* data, uint32_t length) {
  // The dump line lives on the heap because 10240 wide characters would take a large piece of the
  // stack.
  std::vector<wchar_t> line(kDumpChars);
  size_t used = FormatWide(line.data(), kDumpChars, L"[%s]=", label ? label : L"");
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The loop ends once only the terminator's place is left; null data prints the label alone.
  for (uint32_t i = 0; bytes && i < length && used + 1 < kDumpChars; ++i)
    used += FormatWide(line.data() + used, kDumpChars - used, L"%02X ", bytes[i]);
  platform::Io().DebugOutput(line.data());
}
