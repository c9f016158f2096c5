// Text helpers of the kit: strict UTF-8 conversions of its wide (UTF-16) text, so that a damaged
// file or name is refused rather than shown with replacement characters, and a number writer
// for messages (which are built by concatenation, not by a printf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace uikit {

// Decodes UTF-8 into wide text; characters past U+FFFF become surrogate pairs. Overlong forms,
// encoded surrogates, values past U+10FFFF and sequences cut short are refused: false, out
// holds what was decoded before, and *badOffset (when given) is the offset of the first byte of
// the bad sequence.
bool Utf8ToWide(const uint8_t* bytes, size_t size, std::wstring& out, size_t* badOffset);

// Appends one Unicode character (at most U+10FFFF, not a surrogate) as UTF-16.
void AppendUtf16(char32_t c, std::wstring& out);

// Encodes wide text as UTF-8; false for an unpaired surrogate (out then holds part of it).
bool WideToUtf8(std::wstring_view text, std::string& out);

// The value in decimal digits.
std::wstring DecimalText(size_t value);

}  // namespace uikit
