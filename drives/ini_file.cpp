/*
 * Looks up ini values through the Windows profile functions, using the path that SetFile stored.
 * Both getters split their key first and give up before touching the output if that fails.
 */
#include "drives/ini_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "drives/text_helpers.h"

namespace {

constexpr size_t kAnsiPathCapacity = 256;  // 255 bytes and the terminator
constexpr size_t kValueCapacity = 260;

// "Section.Key" split at the first dot; false when either part is empty.
bool SplitKey(const wchar_t* key, std::wstring& section, std::wstring& name) {
  if (!key) return false;
  const wchar_t* dot = wcschr(key, L'.');
  // "A.b.c" gives section "A" and name "b.c"; ".b" and "A." are refused.
  if (!dot || dot == key || dot[1] == L'\0') return false;
  section.assign(key, dot);
  name.assign(dot + 1);
  return true;
}

}  // namespace

bool CIniFile::SetFile(const wchar_t* path) {
  char ansiPath[kAnsiPathCapacity];
  if (WideToAnsi(path, ansiPath, sizeof ansiPath) == 0) return false;
  // Opened only to prove it is readable; the handle is closed at once and later reads go by path.
  FILE* file = fopen(ansiPath, "r");
  if (!file) return false;
  fclose(file);
  path_ = path;
  return true;
}

bool CIniFile::GetString(const wchar_t* key, wchar_t* out, size_t capacity,
                         const wchar_t* defaultText) {
  std::wstring section, name;
  if (!SplitKey(key, section, name) || !out || capacity == 0) return false;
  // The size includes the terminator, so a capacity of 1000 is cut to 260.
  DWORD size = static_cast<DWORD>(std::min(capacity, kValueCapacity));
  GetPrivateProfileStringW(section.c_str(), name.c_str(), defaultText, out, size, path_.c_str());
  return true;
}

bool CIniFile::GetInt(const wchar_t* key, bool check, int defaultValue, int& out) {
  std::wstring section, name;
  if (!SplitKey(key, section, name)) return false;
  out = static_cast<int>(
      GetPrivateProfileIntW(section.c_str(), name.c_str(), defaultValue, path_.c_str()));
  // With check set, a key stored with the default's own value also returns false, though out is
  // filled.
  return check ? out != defaultValue : true;
}
