// Small text helpers shared by the drive services: ANSI conversion, the dotted firmware version,
// trimming and the program's string resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Converts text with its terminator to the ANSI code page. Returns the byte count written
// (terminator included); 0 for a missing text, or when the result would not fit in capacity
// (then out holds an empty text, if it has room for one).
int WideToAnsi(const wchar_t* text, char* out, size_t capacity);
// The same conversions, whole texts in and out (empty for an empty or unconvertible text).
std::string AnsiText(const std::wstring& text);
std::wstring WideText(const char* text);

// Splits a dotted version ("V1.26.3.0") into four numbers; a leading non-digit is skipped.
// Pieces past the fourth are ignored, a piece is read from its first 7 characters, an empty
// text gives 0, 0, 0, 0. A missing text leaves the outputs untouched.
void ParseFwVersion(const char* text, int& first, int& second, int& third, int& fourth);

// Removes the blanks and tabs at the start of text, in place.
void TrimLeadingBlanks(char* text);

// The program module's string of that id (at most 1023 characters); empty when there is none.
std::wstring LoadResString(uint32_t id);
