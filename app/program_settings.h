// The settings read once at start from "SSDWrenlow.ini" beside the program (section "Config"):
// the trace level, the number of recovery map files, and the address of the product web page.
#pragma once

#include <cstdint>
#include <string>

constexpr wchar_t kIniFileName[] = L"SSDWrenlow.ini";
// Ours: the maker's product page, used when the ini file names none.
constexpr wchar_t kDefaultWebAddress[] = L"https://www.vunko.com/ssd-tovik";

// Reads the three settings from the ini file at path; missing keys keep their defaults (trace
// level 0, 32 map files, the address above). The trace level goes to the trace log at once.
void ReadProgramSettings(const std::wstring& iniPath);

int32_t RcFileCount();
const std::wstring& WebAddress();

// True for an absolute http or https address without blanks or control characters: the only
// targets the program hands to the shell's "open".
bool IsWebAddress(const std::wstring& target);
