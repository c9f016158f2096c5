/*
 * Converts text between UTF-8 and UTF-16 strictly and writes numbers as digits. Decoding takes a
 * lead byte, folds in its continuation bytes, checks the finished code point and passes it to the
 * UTF-16 writer; encoding reverses this, joining surrogate pairs first. Both stop at the first bad
 * sequence, and the functions share no state.
 */
#include "uikit/kit_text.h"

namespace uikit {

static_assert(sizeof(wchar_t) == 2, "the kit's wide text is UTF-16");

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts and the bits it contributes; 0 for a byte that
// cannot lead (a continuation byte, C0/C1 which only start overlong forms, F5 and above).
struct LeadByte {
  size_t length;
  char32_t bits;
  char32_t smallest;  // below this the sequence is overlong
};

// The ranges leave out 0x80 to 0xC1 and 0xF5 upwards, which get length 0. The mask strips the
// length marker: 0xE2 gives length 3 and bits 0x02.
LeadByte DecodeLead(uint8_t b) {
  if (b < 0x80) return {1, b, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, static_cast<char32_t>(b & 0x1F), 0x80};
  if ((b & 0xF0) == 0xE0) return {3, static_cast<char32_t>(b & 0x0F), 0x800};
  if (b >= 0xF0 && b <= 0xF4) return {4, static_cast<char32_t>(b & 0x07), 0x10000};
  return {0, 0, 0};
}

}  // namespace

void AppendUtf16(char32_t c, std::wstring& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
    return;
  }
  // Twenty bits remain after the subtraction, ten for each half: U+1F600 leaves 0xF600, which
  // gives 0xD83D and 0xDE00.
  c -= 0x10000;
  out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
}

bool Utf8ToWide(const uint8_t* bytes, size_t size, std::wstring& out, size_t* badOffset) {
  out.clear();
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    const LeadByte lead = DecodeLead(bytes[i]);
    // The length is compared with the bytes left before the loop reads past the lead, so a cut
    // sequence never reads beyond size.
    bool good = lead.length != 0 && lead.length <= size - i;
    char32_t c = lead.bits;
    for (size_t k = 1; good && k < lead.length; ++k) {
      good = IsContinuation(bytes[i + k]);
      c = (c << 6) | (bytes[i + k] & 0x3F);
    }
    // These checks need the whole value: E0 80 80 is well formed bit by bit but gives 0, below the
    // 0x800 a three-byte form must reach.
    if (!good || c < lead.smallest || c > kMaxCodePoint || IsHighSurrogate(c) ||
        IsLowSurrogate(c)) {
      if (badOffset) *badOffset = i;
      return false;
    }
    AppendUtf16(c, out);
    i += lead.length;
  }
  return true;
}

bool WideToUtf8(std::wstring_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (IsLowSurrogate(c)) return false;
    if (IsHighSurrogate(c)) {
      if (i + 1 == text.size() || !IsLowSurrogate(static_cast<char16_t>(text[i + 1]))) {
        return false;
      }
      // The increment consumes the low half too, so the loop does not meet it again as an unpaired
      // one.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

std::wstring DecimalText(size_t value) {
  std::wstring digits;
  // The body runs before the test, so 0 yields "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace uikit
