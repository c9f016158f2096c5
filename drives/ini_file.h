// Reads one ini file with keys that name section and key together: "Section.Key".
#pragma once

#include <cstddef>
#include <string>

class CIniFile {
 public:
  CIniFile() = default;
  ~CIniFile() = default;

  // Takes path as the ini file when it opens for reading. A path that is missing, does not open
  // or needs more than 255 bytes in the ANSI code page is refused (false) and the earlier path
  // stays.
  bool SetFile(const wchar_t* path);
  // Reads "Section.Key" (split at the first dot; both parts non-empty, else false and out is
  // untouched) into out, at most 259 characters and never past capacity; the default when the
  // key is missing.
  bool GetString(const wchar_t* key, wchar_t* out, size_t capacity, const wchar_t* defaultText);
  // Reads "Section.Key" as a number into out. With check set, true only when the value read
  // differs from the default (a missing key gives the default); without it, true.
  bool GetInt(const wchar_t* key, bool check, int defaultValue, int& out);

 private:
  std::wstring path_;
};
