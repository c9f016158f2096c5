// The string tables of the ten languages, read block by block from the program's own module.

#include <gtest/gtest.h>

#include <set>

#include "tests/skin/resource_reader.h"

namespace skintest {
namespace {

// Compares the string table of each language with expectations kept here: which ids exist, which
// layout file each language names, and whether translations keep the format conversions. The
// English rows serve twice, as exact texts for one language and as the source of the ids demanded
// of the others. Adding or removing a row therefore changes what every language must hold. Each
// test reads the tables afresh, so the tests share no state and can run in any order.
struct EnglishText {
  // Gaps in the numbering count too: 78 has no row, so a table that holds it fails the comparison
  // of ids.
  int id;
  const wchar_t* text;
};

// The English texts word for word, typos included: the program's messages quote them.
constexpr EnglishText kEnglishTexts[] = {
    {50, L"The currently selected drive does not support the Health Status function."},
    {51, L" "},
    {52, L"NOTE: The current device works well."},
    {53, L"This drive dose not support SECURITY ERASE command."},
    {54, L"This drive dose not support ENHANCED SECURITY ERASE command."},
    {55, L"Unknown"},
    {56, L"The currently selected drive support the Health Status function"},
    {57, L"Status: Unknown"},
    {58, L"Status: Good"},
    {59, L"Status: Warning"},
    {60,
     L"NOTE: The life of current device is going to end, it is strongly recommended that you "
     L"backup or make copies of all important data, and change a new device."},
    {61, L"Can not find update file."},
    {62, L"Firmware update Failed"},
    {63,
     L"Firmware update successfully. New firmware will take effect after Powering off and "
     L"Restart computer.Select \"YES\" to POWER OFF now, \"NO\" to POWER OFF later."},
    {64, L"Firmware Update"},
    {65, L"This drive is locked. If you have locked it using a password, please unlock with it."},
    {66, L"Can not erase data on the drive, because the drive is locked"},
    {67, L"Can not erase data on this drive, because it contains Windows system"},
    {68, L"Secure Erase Failed"},
    {69, L"Data erase finished successfully"},
    {70, L"Secure Erase"},
    {71,
     L"Are you sure to erase data on the drive? As mentioned before, the removed data cannot "
     L"be recovered. Continue to Erase?\""},
    {72, L"Secure Erase--Time required: about %d minutes"},
    {73, L"Read S.M.A.R.T error"},
    {74, L"SSD Tovik support firmware updates for your currently selected drive"},
    {75, L"SSD Tovik does not support firmware updates for your currently selected drive."},
    {76, L"Software Terms of Use"},
    {77, L"Privacy Policy"},
    {79, L"Firmware update successfully."},
    {149, L"Not Started"},
    {150, L"Initialize"},
    {151, L"Migration..."},
    {159, L"Data Migration Canceled"},
    {160, L"Data migration will ERASE and FORMAT Target disk, Are you sure to continue."},
    {161, L"Data migrate successful, please remove target disk."},
    {162, L"Security erase Error"},
    {163, L"Data recovery will ERASE and FORMAT Target disk, Are you sure to continue."},
    {164, L"Data recovery successful, please remove target disk."},
    {165, L"Data recovery fail!"},
    {167, L"Time"},
    {168, L"Good"},
    {169, L"Bad"},
    {170, L"Caution"},
    {171, L"Error"},
    {172, L"Prompt"},
    {173, L"ID"},
    {174, L"Description"},
    {175, L"Threshold"},
    {176, L"Current"},
    {177, L"Worst"},
    {178, L"Raw"},
    {180, L"Status"},
};

// Has no row among the English texts, so it has to be added to the expected ids for the one
// language that holds it.
constexpr int kRecoveryStopped = 166;
// Has an English row, so it has to be taken out again for Traditional Chinese.
constexpr int kRecoverySucceeded = 164;

// Drops the texts so that a failed comparison prints just the ids that differ.
std::set<int> IdsOf(const std::map<int, std::wstring>& table) {
  std::set<int> ids;
  for (const auto& [id, text] : table) ids.insert(id);
  return ids;
}

// The ids a language's table must hold: the layout names, the English messages, and the two
// exceptions of the Chinese tables.
std::set<int> ExpectedIds(LANGID language) {
  std::set<int> ids;
  // The layout names have no rows in the English table; their ids are added here and their values
  // are checked in a separate test.
  for (int id = 1; id <= 11; ++id) ids.insert(id);
  for (const EnglishText& row : kEnglishTexts) ids.insert(row.id);
  // Must come after the loop over the English rows, which would otherwise put 164 back.
  if (language == kTraditionalChinese) ids.erase(kRecoverySucceeded);
  if (language == kSimplifiedChinese) ids.insert(kRecoveryStopped);
  return ids;
}

size_t CountOf(const std::wstring& text, wchar_t c) {
  size_t n = 0;
  // The comparison adds 1 or 0. "about %d minutes" gives 1 for '%', while an escaped "%%" would
  // give 2.
  for (wchar_t x : text) n += x == c;
  return n;
}

TEST(StringTables, EnglishTextsAreExact) {
  const auto table = ReadStringTable(kEnglish);
  for (const EnglishText& row : kEnglishTexts) {
    SCOPED_TRACE(row.id);
    auto found = table.find(row.id);
    // Guards the dereference below; a missing id ends the whole test, so later rows go unreported.
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->second, row.text);
  }
}

TEST(StringTables, EveryLanguageHoldsTheSameIds) {
  for (LANGID language : kLanguages) {
    SCOPED_TRACE(language);
    // Set equality works both ways: a missing id fails, and so does an extra one.
    EXPECT_EQ(IdsOf(ReadStringTable(language)), ExpectedIds(language));
  }
}

TEST(StringTables, LayoutNamesFollowTheLanguage) {
  for (LANGID language : kLanguages) {
    const auto table = ReadStringTable(language);
    for (int id = 1; id <= 11; ++id) {
      SCOPED_TRACE(testing::Message() << "language " << language << ", id " << id);
      auto found = table.find(id);
      ASSERT_NE(found, table.end());
      EXPECT_EQ(found->second, ExpectedLayoutName(language, id));
    }
  }
  // The two names the program's start relies on most: German main window, shared S.M.A.R.T.
  EXPECT_EQ(ReadStringTable(kGerman)[1], L"UISkin_DE.xml");
  // operator[] yields an empty string for a missing id, so that case shows up as a mismatch and
  // not as an exception.
  EXPECT_EQ(ReadStringTable(kGerman)[3], L"Smart_ES.xml");
}

TEST(StringTables, RecoveryStoppedTextOnlyInSimplifiedChinese) {
  for (LANGID language : kLanguages) {
    SCOPED_TRACE(language);
    const auto table = ReadStringTable(language);
    if (language == kSimplifiedChinese) {
      // Has to be fatal, because at() on the next line throws when the id is absent.
      ASSERT_EQ(table.count(kRecoveryStopped), 1u);
      EXPECT_EQ(table.at(kRecoveryStopped), L"数据恢复停止");
    } else {
      EXPECT_EQ(table.count(kRecoveryStopped), 0u);
    }
  }
}

// A translation that loses or adds a conversion turns the formatted message into garbage.
TEST(StringTables, TranslationsKeepTheFormatAndAreNotEmpty) {
  const auto english = ReadStringTable(kEnglish);
  for (LANGID language : kLanguages) {
    const auto table = ReadStringTable(language);
    for (const auto& [id, text] : table) {
      // Ids 1 to 11 are file names, not messages, and have their own test.
      if (id <= 11) continue;
      SCOPED_TRACE(testing::Message() << "language " << language << ", id " << id);
      ASSERT_FALSE(text.empty());
      auto original = english.find(id);
      if (original == english.end()) continue;  // 166: Chinese only
      // Equal counts alone would let "%s" stand in for "%d", since both have one '%'; the search
      // below catches that.
      EXPECT_EQ(CountOf(text, L'%'), CountOf(original->second, L'%'));
      if (CountOf(original->second, L'%') > 0) {
        // For string 72 the English count is 1, so its translation must contain "%d" somewhere;
        // the position is free because word order differs between languages.
        EXPECT_NE(text.find(L"%d"), std::wstring::npos);
      }
    }
    // String 51 is a single space in every language, so it passes the check for empty texts, and
    // this line pins its exact value.
    EXPECT_EQ(table.at(51), L" ") << language;
  }
}

// Chinese and Japanese texts must come out of the resource compiler as the characters written
// in the source, not as bytes of another code page.
TEST(StringTables, WideTextsOfTheEastAsianTables) {
  EXPECT_EQ(ReadStringTable(kSimplifiedChinese).at(77), L"隐私政策");
  EXPECT_EQ(ReadStringTable(kTraditionalChinese).at(77), L"隱私權政策");
  // 1041 is the Windows language id of Japanese.
  EXPECT_EQ(ReadStringTable(1041).at(64), L"ファームウェアの更新");
  // The German text is included for its umlaut, which a wrong code page would also change.
  EXPECT_EQ(ReadStringTable(kGerman).at(77), L"Datenschutzerklärung");
}

}  // namespace
}  // namespace skintest
