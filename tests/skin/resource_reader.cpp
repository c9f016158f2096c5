/*
 * Reads resources out of the running test executable and works out which layout file a language
 * should use. A resource is first looked up in the list of languages it exists in, then its bytes
 * are copied out; the string tables are parsed from such copies. The skin archive is copied once
 * and shared by its callers, and its member list is parsed by hand, so that it can be checked
 * against the kit's own ZIP reader. The text helpers convert between UTF-16 and UTF-8 or a code
 * page, and return empty text for empty input.
 */
#include "tests/skin/resource_reader.h"

#include <cstring>

namespace skintest {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened to unsigned before the shift; a top byte of 0x80 or more would otherwise
// not fit a signed int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Called once for each language; param carries the address of the vector in ResourceLanguages, and
// TRUE keeps the enumeration going.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<LANGID>*>(param)->push_back(language);
  return TRUE;
}

// Names a layout in one of two ways: suffixed rules build the name from the English one, the
// others use a fixed name with up to two Chinese exceptions.
struct LayoutRule {
  int id;
  const wchar_t* english;
  bool suffixed;  // every language has its own copy, named with its suffix
  // The few languages with a copy of their own when the layout is not suffixed.
  const wchar_t* traditional;
  // Null means that the language uses the english name.
  const wchar_t* simplified;
};

constexpr LayoutRule kLayoutRules[] = {
    {1, L"UISkin.xml", true, nullptr, nullptr},
    {2, L"Diskinfo.xml", true, nullptr, nullptr},
    {3, L"Smart_ES.xml", false, L"Smart_TC.xml", L"Smart.xml"},
    {4, L"FwUpdate.xml", true, nullptr, nullptr},
    {5, L"LifeSpan.xml", true, nullptr, nullptr},
    {6, L"SecurityErase.xml", true, nullptr, nullptr},
    {7, L"DataMigration.xml", false, L"DataMigration_TC.xml", L"DataMigration_CHS.xml"},
    {8, L"AboutUs.xml", false, nullptr, L"AboutUs_CHS.xml"},
    {9, L"SoftWareService.xml", false, nullptr, L"SoftWareService_CHS.xml"},
    {10, L"DataRecovery.xml", false, nullptr, nullptr},
    {11, L"DataRecovery_Next.xml", false, nullptr, nullptr},
};

struct Suffix {
  LANGID language;
  const wchar_t* suffix;
};

// English has an empty suffix and so keeps the plain name.
constexpr Suffix kSuffixes[] = {
    {1028, L"_TC"}, {1031, L"_DE"}, {1033, L""},     {1036, L"_FR"}, {1040, L"_IT"},
    {1041, L"_JP"}, {1043, L"_NL"}, {2052, L"_CHS"}, {2070, L"_PT"}, {3082, L"_ES"},
};

}  // namespace

std::map<int, std::wstring> ReadStringTable(LANGID language) {
  std::map<int, std::wstring> strings;
  // Ids up to 255 live in the first 16 blocks of 16 strings.
  for (int block = 1; block <= 16; ++block) {
    auto bytes = ReadResource(RT_STRING, MAKEINTRESOURCEW(block), language);
    if (!bytes) continue;
    size_t at = 0;
    // A block is 16 strings in a row, each a 16-bit length and that many characters without a
    // terminator.
    for (int index = 0; index < 16 && at + 2 <= bytes->size(); ++index) {
      const uint16_t length = Le16(bytes->data() + at);
      at += 2;
      // An unused id is a bare zero length; it still counts as an index, so the ids after it stay
      // right.
      if (length == 0) continue;
      if (at + length * 2u > bytes->size()) break;
      std::wstring text(length, L'\0');
      for (uint16_t i = 0; i < length; ++i) {
        text[i] = static_cast<wchar_t>(Le16(bytes->data() + at + i * 2u));
      }
      at += length * 2u;
      // Block 5, index 13 gives id 4 * 16 + 13 = 77.
      strings[(block - 1) * 16 + index] = text;
    }
  }
  return strings;
}

std::optional<std::vector<uint8_t>> ReadResource(const wchar_t* type, const wchar_t* name,
                                                 LANGID language) {
  // The language must be in the list first, because FindResourceExW may settle for another
  // language and its bytes would pass for the one asked for.
  const std::vector<LANGID> present = ResourceLanguages(type, name);
  bool found = false;
  for (LANGID l : present) found = found || l == language;
  if (!found) return std::nullopt;
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceExW(module, type, name, language);
  if (info == nullptr) return std::nullopt;
  HGLOBAL handle = LoadResource(module, info);
  const DWORD size = SizeofResource(module, info);
  const auto* data = static_cast<const uint8_t*>(LockResource(handle));
  // An empty vector means that the resource exists but has no data; nullopt means that it is
  // absent.
  if (data == nullptr) return std::vector<uint8_t>();
  return std::vector<uint8_t>(data, data + size);
}

// Without a match the callback does not run and the list stays empty, which callers take as
// "missing".
std::vector<LANGID> ResourceLanguages(const wchar_t* type, const wchar_t* name) {
  std::vector<LANGID> languages;
  EnumResourceLanguagesW(GetModuleHandleW(nullptr), type, name, CollectLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  return languages;
}

const std::vector<uint8_t>& SkinArchiveBytes() {
  // Built on the first call and kept until the program ends, so pointers into the bytes stay valid
  // for an archive opened on them.
  static const std::vector<uint8_t> bytes = [] {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(148), L"ZIP");
    if (info == nullptr) return std::vector<uint8_t>();
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, info)));
    const DWORD size = SizeofResource(module, info);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
  }();
  return bytes;
}

std::vector<ZipMember> ZipMembers(const std::vector<uint8_t>& zip) {
  std::vector<ZipMember> names;
  // 22 bytes is the end record without a comment; the check also keeps the subtraction below from
  // wrapping.
  if (zip.size() < 22) return names;
  // The end record has no comment in our archive; look back over a possible one anyway.
  size_t end = zip.size() - 22;
  while (Le32(zip.data() + end) != 0x06054B50) {
    // Gives up at the start of the data or once the gap exceeds the longest comment, 65,535 bytes.
    if (end == 0 || zip.size() - end > 22 + 0xFFFF) return names;
    --end;
  }
  const uint16_t count = Le16(zip.data() + end + 10);
  size_t at = Le32(zip.data() + end + 16);
  for (uint16_t i = 0; i < count; ++i) {
    // A damaged or cut entry ends the list; the members read so far are still returned.
    if (at + 46 > zip.size() || Le32(zip.data() + at) != 0x02014B50) break;
    const uint16_t nameLength = Le16(zip.data() + at + 28);
    const uint16_t extraLength = Le16(zip.data() + at + 30);
    const uint16_t commentLength = Le16(zip.data() + at + 32);
    if (at + 46 + nameLength > zip.size()) break;
    names.push_back({std::string(reinterpret_cast<const char*>(zip.data() + at + 46), nameLength),
                     Le16(zip.data() + at + 10)});
    // An entry is 46 fixed bytes plus three variable parts: "disk.png" without extra field or
    // comment takes 54.
    at += 46u + nameLength + extraLength + commentLength;
  }
  return names;
}

std::wstring ExpectedLayoutName(LANGID language, int id) {
  for (const LayoutRule& rule : kLayoutRules) {
    if (rule.id != id) continue;
    if (rule.suffixed) {
      std::wstring name = rule.english;
      for (const Suffix& s : kSuffixes) {
        // Goes in before the four characters of ".xml": Diskinfo.xml becomes Diskinfo_DE.xml for
        // German.
        if (s.language == language) name.insert(name.size() - 4, s.suffix);
      }
      return name;
    }
    // Layout 3 gives Smart_TC.xml for Traditional Chinese and Smart_ES.xml for German; layout 8
    // has no Traditional copy and gives AboutUs.xml.
    if (language == kTraditionalChinese && rule.traditional) return rule.traditional;
    if (language == kSimplifiedChinese && rule.simplified) return rule.simplified;
    return rule.english;
  }
  return L"";
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The first call measures and the second fills. With an explicit length no terminator is
  // counted, and a length of 0 would be an error, hence the early return.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::wstring DecodeCodePage(const std::vector<uint8_t>& bytes, UINT codePage) {
  if (bytes.empty()) return std::wstring();
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  // With this flag the call fails on bytes that are invalid in the code page, instead of putting
  // replacement characters in the text.
  const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(n, L'\0');
  MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, size, out.data(), n);
  return out;
}

}  // namespace skintest
