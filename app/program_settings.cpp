/*
 * Reads the ini settings and decides which targets count as web addresses. ReadProgramSettings
 * hands the trace level and the map file count on to their users, and keeps the count and the web
 * address in two variables for the getters, which give the defaults until it has run.
 */
#include "app/program_settings.h"

#include <windows.h>

#include <cwctype>

#include "drives/rc_map_files.h"
#include "drives/trace_log.h"

namespace {

constexpr wchar_t kSection[] = L"Config";
constexpr int kDefaultRcFileCount = 32;

int32_t g_rcFileCount = kDefaultRcFileCount;
std::wstring g_webAddress = kDefaultWebAddress;

// Only the text is lowered, so the prefix must be given in lower case. A text shorter than the
// prefix fails.
bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  for (size_t i = 0; prefix[i] != L'\0'; ++i) {
    if (i >= text.size() || std::towlower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void ReadProgramSettings(const std::wstring& iniPath) {
  // The trace level is the low byte of what is read (258 gives 2).
  const UINT trace = GetPrivateProfileIntW(kSection, L"LogTrace", 0, iniPath.c_str());
  SetTraceLevel(static_cast<uint8_t>(trace));
  g_rcFileCount = static_cast<int32_t>(
      GetPrivateProfileIntW(kSection, L"RcFileCnt", kDefaultRcFileCount, iniPath.c_str()));
  SetRcFileCountSetting(g_rcFileCount);  // the recovery that builds its map from it
  wchar_t address[1024] = L"";
  GetPrivateProfileStringW(kSection, L"WebAddress", kDefaultWebAddress, address,
                           static_cast<DWORD>(std::size(address)), iniPath.c_str());
  g_webAddress = address;
}

int32_t RcFileCount() { return g_rcFileCount; }

const std::wstring& WebAddress() { return g_webAddress; }

bool IsWebAddress(const std::wstring& target) {
  size_t rest = 0;
  if (StartsWithNoCase(target, L"https://")) {
    rest = 8;
  } else if (StartsWithNoCase(target, L"http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (target.size() == rest) return false;  // no host
  for (wchar_t c : target) {
    if (c <= L' ' || c == 0x7F || c == L'"') return false;
  }
  return true;
}
