// Reads the program's resources the way the tests need them: string tables parsed from their
// raw blocks (not through LoadString, which picks a language of its own), custom resources by
// language, the skin archive and its member names straight from the ZIP central directory.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skintest {

// The ten languages of the string tables.
inline constexpr LANGID kLanguages[] = {1028, 1031, 1033, 1036, 1040, 1041, 1043, 2052, 2070, 3082};
inline constexpr LANGID kEnglish = 1033;
inline constexpr LANGID kSimplifiedChinese = 2052;
inline constexpr LANGID kTraditionalChinese = 1028;
inline constexpr LANGID kGerman = 1031;

// Every string of the language's table; ids absent from the table are absent from the map.
std::map<int, std::wstring> ReadStringTable(LANGID language);

// The bytes of a resource of exactly that language; nullopt when there is none.
std::optional<std::vector<uint8_t>> ReadResource(const wchar_t* type, const wchar_t* name,
                                                 LANGID language);
// The languages a resource exists in.
std::vector<LANGID> ResourceLanguages(const wchar_t* type, const wchar_t* name);

// The skin archive (resource 148 of type "ZIP"); empty when missing.
const std::vector<uint8_t>& SkinArchiveBytes();
// Member names in directory order, as stored, with their compression method (read by the
// test's own code from the central directory).
struct ZipMember {
  std::string name;
  uint16_t method = 0;
};
std::vector<ZipMember> ZipMembers(const std::vector<uint8_t>& zip);

// The layout file names of ids 1 to 11 for a language, by the naming rules of the tables.
std::wstring ExpectedLayoutName(LANGID language, int id);

std::string Narrow(std::wstring_view text);  // ASCII/UTF-8 for messages
std::wstring Widen(std::string_view utf8);
// Text in a code page; empty when the bytes are not valid in it.
std::wstring DecodeCodePage(const std::vector<uint8_t>& bytes, UINT codePage);

}  // namespace skintest
