// Bounded printf-style formatting with the Microsoft rules for %s/%S (a narrow format takes a
// wide string with %S, a wide format takes a narrow one with %S), whatever the C library's
// default is. Every function cuts to the capacity and always terminates a non-empty buffer.
#pragma once

#include <cstdarg>
#include <cstddef>

// Returns the length written (without the terminator); a cut result returns the capacity - 1.
size_t FormatText(char* out, size_t capacity, const char* format, ...)
    __attribute__((format(ms_printf, 3, 4)));
size_t FormatTextV(char* out, size_t capacity, const char* format, va_list args);
size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, ...);
size_t FormatWideV(wchar_t* out, size_t capacity, const wchar_t* format, va_list args);
