// The other resources of the program: terms of use and privacy texts, version record,
// manifest and icon.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/skin/resource_reader.h"

namespace skintest {
namespace {

// Both texts are stored as custom resources of type "FILE" and looked up by number, so these ids
// must match the resource script.
constexpr int kTermsOfUse = 155;
constexpr int kPrivacyPolicy = 153;
constexpr int kPrivacyTitle = 77;
// The texts have no Spanish copy.
constexpr LANGID kTextLanguages[] = {1028, 1031, 1033, 1036, 1040, 1041, 1043, 2052, 2070};

// Counts overlapping hits too, because the search resumes one character after each hit: "aa" is
// found twice in "aaa".
size_t Occurrences(const std::wstring& text, const std::wstring& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::wstring::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

// Walks a version record (blocks of length, value length, type, key, value, children) and
// collects the string values by key, and the fixed file information.
void ReadVersionBlock(const uint8_t* p, size_t size, std::map<std::wstring, std::wstring>& strings,
                      const uint8_t** fixed) {
  // A block opens with three 16-bit fields (length, value length, type), so fewer than six bytes
  // cannot hold one.
  if (size < 6) return;
  // The length is cut to what the parent has left, so a damaged child does not lead the walk past
  // its parent's end.
  const size_t length = std::min<size_t>(Le16(p), size);
  // The value length counts characters when the type is 1 (text) and bytes otherwise; the steps
  // below double it for text.
  const size_t valueLength = Le16(p + 2);
  const bool text = Le16(p + 4) == 1;
  std::wstring key;
  size_t at = 6;
  while (at + 2 <= length && Le16(p + at) != 0) {
    key += static_cast<wchar_t>(Le16(p + at));
    at += 2;
  }
  // Skips the key's terminator and rounds up to a multiple of four. "VS_VERSION_INFO" has 15
  // characters, so its terminator is at 36 and the value starts at 40.
  at = (at + 2 + 3) & ~size_t{3};
  // The fixed information takes 52 bytes. The pointer goes into the caller's buffer, which must
  // outlive its use.
  if (key == L"VS_VERSION_INFO" && valueLength >= 52) *fixed = p + at;
  if (text && valueLength > 0 && at + valueLength * 2 <= length) {
    std::wstring value;
    for (size_t i = 0; i < valueLength; ++i) {
      const wchar_t c = static_cast<wchar_t>(Le16(p + at + i * 2));
      // The counted length may include the terminator, which must not end up in the string that is
      // compared.
      if (c == 0) break;
      value += c;
    }
    strings[key] = value;
  }
  // Blocks that only group others have a value length of 0, so this goes straight to their
  // children.
  at += text ? valueLength * 2 : valueLength;
  at = (at + 3) & ~size_t{3};
  while (at + 6 <= length) {
    const size_t child = Le16(p + at);
    // A zero length would leave the position where it is and loop forever.
    if (child == 0) break;
    ReadVersionBlock(p + at, length - at, strings, fixed);
    // A child's length leaves out the padding behind it: one of 38 bytes at 92 ends at 130, and
    // the next starts at 132.
    at = (at + child + 3) & ~size_t{3};
  }
}

TEST(ProgramTexts, TermsAndPrivacyExistInTheNineLanguages) {
  const std::set<LANGID> expected(std::begin(kTextLanguages), std::end(kTextLanguages));
  for (int id : {kTermsOfUse, kPrivacyPolicy}) {
    SCOPED_TRACE(id);
    const auto languages = ResourceLanguages(L"FILE", MAKEINTRESOURCEW(id));
    // Compared as sets, so the order in which the system lists the languages does not matter.
    EXPECT_EQ(std::set<LANGID>(languages.begin(), languages.end()), expected);
    for (LANGID language : kTextLanguages) {
      auto bytes = ReadResource(L"FILE", MAKEINTRESOURCEW(id), language);
      ASSERT_TRUE(bytes) << language;
      EXPECT_GT(bytes->size(), 1000u) << language;
      // The window reads a text into a zero-filled buffer of 100,000 bytes.
      EXPECT_LT(bytes->size(), 100000u) << language;
    }
  }
}

// Every language but Simplified Chinese carries the same English text.
TEST(ProgramTexts, OneEnglishTextForAllButSimplifiedChinese) {
  for (int id : {kTermsOfUse, kPrivacyPolicy}) {
    const auto english = ReadResource(L"FILE", MAKEINTRESOURCEW(id), kEnglish);
    ASSERT_TRUE(english);
    // Bytes below 0x80 mean the same characters in the code pages of all these languages, which
    // lets one text serve them.
    EXPECT_TRUE(std::all_of(english->begin(), english->end(), [](uint8_t c) { return c < 0x80; }))
        << "the English text is not plain ASCII";
    for (LANGID language : kTextLanguages) {
      SCOPED_TRACE(testing::Message() << id << " in " << language);
      auto bytes = ReadResource(L"FILE", MAKEINTRESOURCEW(id), language);
      ASSERT_TRUE(bytes);
      if (language == kSimplifiedChinese) {
        EXPECT_NE(*bytes, *english);
      } else {
        EXPECT_EQ(*bytes, *english);
      }
    }
  }
}

// The terms turn every occurrence of the privacy policy's title (string 77 of the language)
// into a link; the title must be in the text, in the text's own code page.
TEST(ProgramTexts, TermsHoldThePrivacyTitleOfTheirLanguage) {
  struct Case {
    LANGID language;
    UINT codePage;
  };
  // By the test above, the other languages repeat the English bytes, so these two cases cover both
  // texts.
  for (const Case& c : {Case{kEnglish, 1252}, Case{kSimplifiedChinese, 936}}) {
    SCOPED_TRACE(c.language);
    auto terms = ReadResource(L"FILE", MAKEINTRESOURCEW(kTermsOfUse), c.language);
    auto privacy = ReadResource(L"FILE", MAKEINTRESOURCEW(kPrivacyPolicy), c.language);
    ASSERT_TRUE(terms && privacy);
    const std::wstring text = DecodeCodePage(*terms, c.codePage);
    // DecodeCodePage returns an empty string for invalid bytes, so emptiness here means a wrong
    // code page or a damaged text.
    ASSERT_FALSE(text.empty()) << "not valid in code page " << c.codePage;
    EXPECT_FALSE(DecodeCodePage(*privacy, c.codePage).empty());
    // at() throws when the language has no string 77, which fails the test instead of searching
    // for an empty title.
    const std::wstring title = ReadStringTable(c.language).at(kPrivacyTitle);
    EXPECT_GE(Occurrences(text, title), 2u) << Narrow(title);
  }
}

TEST(ProgramRecord, VersionIs6081) {
  // Asks for the neutral language first, then falls back to the first language the record is
  // stored in.
  auto bytes = ReadResource(RT_VERSION, MAKEINTRESOURCEW(1), 0);
  if (!bytes) {
    const auto languages = ResourceLanguages(RT_VERSION, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(languages.empty()) << "no version record";
    bytes = ReadResource(RT_VERSION, MAKEINTRESOURCEW(1), languages.front());
  }
  ASSERT_TRUE(bytes);
  std::map<std::wstring, std::wstring> strings;
  const uint8_t* fixed = nullptr;
  ReadVersionBlock(bytes->data(), bytes->size(), strings, &fixed);
  ASSERT_NE(fixed, nullptr);
  // The signature that opens the fixed file information; it also shows that the walk found the
  // right offset.
  EXPECT_EQ(Le32(fixed), 0xFEEF04BDu);
  // Each 32-bit half packs two version parts, the first in the high word: 0x00080001 is 8 and 1.
  EXPECT_EQ(Le32(fixed + 8), 0x00060000u);   // file version 6.0
  EXPECT_EQ(Le32(fixed + 12), 0x00080001u);  // .8.1
  EXPECT_EQ(Le32(fixed + 16), 0x00060000u);  // product version
  EXPECT_EQ(Le32(fixed + 20), 0x00080001u);
  // A missing key makes operator[] insert an empty string, so the comparison fails with a readable
  // message.
  EXPECT_EQ(strings[L"FileVersion"], L"6.0.8.1");
  EXPECT_EQ(strings[L"ProductVersion"], L"6.0.8.1");
  EXPECT_EQ(strings[L"ProductName"], L"SSD Tovik");
}

TEST(ProgramRecord, ManifestAsksForAdministrator) {
  const auto languages = ResourceLanguages(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_EQ(languages.size(), 1u);
  auto bytes = ReadResource(RT_MANIFEST, MAKEINTRESOURCEW(1), languages.front());
  ASSERT_TRUE(bytes);
  const std::string manifest(bytes->begin(), bytes->end());
  // The manifest is searched as plain text, so quotes, spacing and attribute order must match
  // exactly.
  EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
}

TEST(ProgramRecord, IconGroupHoldsFourSizes) {
  const auto languages = ResourceLanguages(RT_GROUP_ICON, MAKEINTRESOURCEW(119));
  ASSERT_EQ(languages.size(), 1u);
  auto group = ReadResource(RT_GROUP_ICON, MAKEINTRESOURCEW(119), languages.front());
  ASSERT_TRUE(group && group->size() >= 6);
  const uint16_t count = Le16(group->data() + 4);
  // The group is a 6-byte header with the count at offset 4, then 14 bytes for each image; four
  // images make 62 bytes.
  ASSERT_EQ(group->size(), 6u + count * 14u);
  std::set<int> sizes;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = group->data() + 6 + i * 14;
    // The width is a single byte, in which 0 stands for 256.
    sizes.insert(entry[0] == 0 ? 256 : entry[0]);
    // An entry ends with the id of the RT_ICON resource that holds its image; the byte count at
    // offset 8 must equal that resource's size.
    const uint16_t iconId = Le16(entry + 12);
    const auto iconLanguages = ResourceLanguages(RT_ICON, MAKEINTRESOURCEW(iconId));
    ASSERT_FALSE(iconLanguages.empty()) << "icon image " << iconId << " is missing";
    auto image = ReadResource(RT_ICON, MAKEINTRESOURCEW(iconId), iconLanguages.front());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), Le32(entry + 8)) << "icon image " << iconId;
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 256}));
  // The system turns it into an icon of the asked size.
  HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(119), IMAGE_ICON, 32, 32, 0));
  EXPECT_NE(icon, nullptr);
  // Loaded without LR_SHARED, so the test owns the icon and must destroy it.
  if (icon) DestroyIcon(icon);
}

}  // namespace
}  // namespace skintest
