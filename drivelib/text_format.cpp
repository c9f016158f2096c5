/*
 * Formats narrow and wide text into fixed buffers on top of the C runtime. The variadic functions
 * and ErrorText::Print wrap their arguments and pass them to the va_list versions, where cutting
 * and termination happen.
 */
#include "drivelib/text_format.h"

#include <cstdio>
#include <cwchar>

#include "drivelib/port.h"

// _vsnprintf and _vsnwprintf are the C runtime's own formatters, which follow the Microsoft
// rules; the libstdc++ configuration maps plain vsnprintf to the ISO one.
size_t FormatTextV(char* out, size_t capacity, const char* format, va_list args) {
  if (!out || capacity == 0) return 0;
  int n = _vsnprintf(out, capacity, format, args);
  // The runtime returns a negative value for cut text, and exactly capacity when the text fits
  // without its terminator. "abcd" with capacity 4 returns 4 and becomes "abc", length 3.
  if (n < 0 || static_cast<size_t>(n) >= capacity) {
    out[capacity - 1] = '\0';
    return capacity - 1;
  }
  return static_cast<size_t>(n);
}

size_t FormatText(char* out, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatTextV(out, capacity, format, args);
  va_end(args);
  return n;
}

size_t FormatWideV(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) {
  if (!out || capacity == 0) return 0;
  int n = _vsnwprintf(out, capacity, format, args);
  if (n < 0 || static_cast<size_t>(n) >= capacity) {
    out[capacity - 1] = L'\0';
    return capacity - 1;
  }
  return static_cast<size_t>(n);
}

size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatWideV(out, capacity, format, args);
  va_end(args);
  return n;
}

void ErrorText::Print(const char* format, ...) {
  // Without a buffer the message is dropped.
  if (!buffer_) return;
  va_list args;
  va_start(args, format);
  FormatTextV(buffer_, capacity_, format, args);
  va_end(args);
}
