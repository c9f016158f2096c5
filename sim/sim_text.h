// Small text helpers of the simulated machine (names and paths it makes up and compares).
#pragma once

#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>

namespace sim {

// value in lower-case hexadecimal, digits long (the high digits cut, leading zeros kept).
inline std::wstring HexText(uint32_t value, int digits) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring s(static_cast<size_t>(digits), L'0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4)
    s[static_cast<size_t>(i)] = kDigits[value & 0xF];
  return s;
}

// Equal without regard to case, as the system compares device paths and volume names.
inline bool SameTextNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

}  // namespace sim
