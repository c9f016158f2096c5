/*
 * Checks how CIniFile looks up values by a single "section.name" key, what it does with missing
 * and malformed keys, and which files it accepts. SetUp writes a small config.ini and hands it to
 * SetFile, so each test starts from the same two sections. The tests of refused files read a known
 * key afterwards to see which file is in use.
 */
#include "drives/ini_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/drives/drive_services_fixture.h"

namespace {

class IniFileTest : public DriveServicesTest {
 protected:
  void SetUp() override {
    DriveServicesTest::SetUp();
    configPath_ = ExeDir() + L"config.ini";
    WriteBytes(configPath_,
               "[Config]\r\nDbglog=5\r\nZero=0\r\n"
               "[FWBIN]\r\nW905=LoaderW905\r\nT47.v2=LoaderT47\r\n");
    ASSERT_TRUE(ini_.SetFile(configPath_.c_str()));
  }

  std::wstring configPath_;
  CIniFile ini_;
};

TEST_F(IniFileTest, GetStringSplitsAtTheFirstDot) {
  struct Row {
    const wchar_t* key;
    const wchar_t* value;
  };
  constexpr Row kRows[] = {
      {L"FWBIN.W905", L"LoaderW905"},
      {L"FWBIN.T47.v2", L"LoaderT47"},  // the key name may hold a dot
      {L"FWBIN.Missing", L"fallback"},
      {L"Nowhere.W905", L"fallback"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.key)));
    // The preset text shows that a missing key or section really writes the fallback; the call
    // returns true for those too.
    wchar_t out[260] = L"untouched";
    EXPECT_TRUE(ini_.GetString(row.key, out, 260, L"fallback"));
    EXPECT_STREQ(out, row.value);
  }
}

TEST_F(IniFileTest, MalformedKeysAreRefusedAndLeaveTheOutputs) {
  // No dot, an empty section, an empty name, both empty, and an empty key.
  for (const wchar_t* key : {L"FWBINW905", L".W905", L"FWBIN.", L".", L""}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(key)));
    wchar_t out[16] = L"untouched";
    EXPECT_FALSE(ini_.GetString(key, out, 16, L"fallback"));
    EXPECT_STREQ(out, L"untouched");
    // Differs from the default of 3, so a refused call that still wrote the default would be
    // noticed.
    int number = -7;
    EXPECT_FALSE(ini_.GetInt(key, false, 3, number));
    EXPECT_EQ(number, -7);
  }
}

TEST_F(IniFileTest, GetStringStaysInsideASmallBuffer) {
  wchar_t out[8];
  std::fill(std::begin(out), std::end(out), L'#');
  // The size of 5 includes the terminator, so "LoaderW905" is cut to four characters and out[5]
  // must stay as it was.
  EXPECT_TRUE(ini_.GetString(L"FWBIN.W905", out, 5, L""));
  EXPECT_STREQ(out, L"Load");
  EXPECT_EQ(out[5], L'#');
}

TEST_F(IniFileTest, GetIntCheckFlagAsksForAValueOtherThanTheDefault) {
  struct Row {
    const wchar_t* key;
    bool check;
    int defaultValue;
    bool result;
    int value;
  };
  // With the check on, the result is false whenever the value equals the default, even if the key
  // is present: Dbglog is 5, so a default of 5 gives false. The value is written in every row.
  constexpr Row kRows[] = {
      {L"Config.Dbglog", true, 0, true, 5},   {L"Config.Dbglog", false, 0, true, 5},
      {L"Config.Missing", true, 9, false, 9}, {L"Config.Missing", false, 9, true, 9},
      {L"Config.Dbglog", true, 5, false, 5},  {L"Config.Zero", true, 0, false, 0},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(row.key)) << " check "
                                    << row.check << " default " << row.defaultValue);
    int value = -1;
    EXPECT_EQ(ini_.GetInt(row.key, row.check, row.defaultValue, value), row.result);
    EXPECT_EQ(value, row.value);
  }
}

TEST_F(IniFileTest, RefusedFileKeepsTheEarlierPath) {
  const std::wstring missing = ExeDir() + L"missing.ini";
  EXPECT_FALSE(ini_.SetFile(missing.c_str()));
  EXPECT_FALSE(ini_.SetFile(nullptr));
  wchar_t out[32] = L"";
  EXPECT_TRUE(ini_.GetString(L"FWBIN.W905", out, 32, L""));
  EXPECT_STREQ(out, L"LoaderW905");
}

TEST_F(IniFileTest, PathsPast255AnsiBytesAreRefused) {
  for (size_t length : {255u, 256u, 259u}) {
    SCOPED_TRACE(testing::Message() << "path of " << length << " characters");
    std::wstring path = ExeDir();
    ASSERT_LT(path.size() + 5, length);
    // Fills up to the exact length: the directory, the run of n and the four characters of ".ini"
    // add up to length.
    path += std::wstring(length - path.size() - 4, L'n') + L".ini";
    WriteBytes(path, "[Config]\r\nDbglog=7\r\n");

    CIniFile ini;
    ASSERT_TRUE(ini.SetFile(configPath_.c_str()));
    EXPECT_EQ(ini.SetFile(path.c_str()), length <= 255);
    int value = 0;
    // This file holds 7 and config.ini holds 5, so the number tells which path the object kept.
    ini.GetInt(L"Config.Dbglog", false, 0, value);
    EXPECT_EQ(value, length <= 255 ? 7 : 5) << "read from the wrong file";
  }
}

}  // namespace
