/*
 * Converts text between wide and ANSI form, splits version strings, trims blanks and loads
 * resource strings. The conversions ask Windows for the size first and convert in a second call;
 * failure shows as 0 or an empty text.
 */
#include "drives/text_helpers.h"

#include <windows.h>

#include <array>
#include <cstring>

namespace {

constexpr size_t kVersionPieces = 4;
constexpr size_t kVersionSlot = 8;  // 7 characters and the terminator
constexpr int kResStringCapacity = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A slot holds at most 7 digits, so the value cannot exceed 9999999 and fits an int. No leading
// digit gives 0.
int LeadingNumber(const char* slot) {
  int value = 0;
  for (; IsDigit(*slot); ++slot) value = value * 10 + (*slot - '0');
  return value;
}

}  // namespace

int WideToAnsi(const wchar_t* text, char* out, size_t capacity) {
  if (!text) return 0;
  int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The needed size includes the terminator, so a text of 7 single-byte characters wants a
  // capacity of 8.
  if (needed <= 0 || !out || static_cast<size_t>(needed) > capacity) {
    if (out && capacity > 0) out[0] = '\0';
    return 0;
  }
  return WideCharToMultiByte(CP_ACP, 0, text, -1, out, needed, nullptr, nullptr);
}

void ParseFwVersion(const char* text, int& first, int& second, int& third, int& fourth) {
  if (!text) return;
  if (*text != '\0' && !IsDigit(*text)) ++text;

  // Zero-filled, so each slot is terminated and missing pieces read as 0: "V1.26" gives 1, 26, 0,
  // 0.
  std::array<std::array<char, kVersionSlot>, kVersionPieces> slots{};
  for (size_t piece = 0; piece < kVersionPieces; ++piece) {
    size_t used = 0;
    for (; *text != '\0' && *text != '.'; ++text) {
      // Surplus characters are skipped, not stored, so the scan still reaches the next dot.
      if (used + 1 < kVersionSlot) slots[piece][used++] = *text;
    }
    if (*text == '\0') break;
    ++text;  // the dot
  }
  first = LeadingNumber(slots[0].data());
  second = LeadingNumber(slots[1].data());
  third = LeadingNumber(slots[2].data());
  fourth = LeadingNumber(slots[3].data());
}

void TrimLeadingBlanks(char* text) {
  if (!text) return;
  size_t blanks = std::strspn(text, " \t");
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  if (blanks) std::memmove(text, text + blanks, std::strlen(text + blanks) + 1);
}

std::wstring LoadResString(uint32_t id) {
  wchar_t text[kResStringCapacity];
  int length = LoadStringW(GetModuleHandleW(nullptr), id, text, kResStringCapacity);
  if (length <= 0) return std::wstring();
  return std::wstring(text, static_cast<size_t>(length));
}

std::string AnsiText(const std::wstring& text) {
  std::string out;
  const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // n counts the terminator, so 1 means an empty text; the last resize drops it.
  if (n > 1) {
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
  }
  return out;
}

std::wstring WideText(const char* text) {
  std::wstring out;
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n > 1) {
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
  }
  return out;
}
