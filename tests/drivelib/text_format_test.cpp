#include "drivelib/text_format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "drivelib/port.h"

// The quoted formats of the program assume the Microsoft rules: "%S" in a narrow format takes a
// wide string, "%s" in a wide format takes a wide string and "%S" a narrow one.
TEST(TextFormat, MicrosoftRulesForStrings) {
  char narrow[64];
  FormatText(narrow, sizeof narrow, "verison:%S\n", L"6.0.8.1");
  EXPECT_STREQ(narrow, "verison:6.0.8.1\n");
  wchar_t wide[64];
  FormatWide(wide, 64, L"FW: %S / %s", "ABC", L"def");
  EXPECT_STREQ(wide, L"FW: ABC / def");
}

TEST(TextFormat, CutsAtCapacityAndTerminates) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(FormatText(out, sizeof out, "%s", "0123456789"), 7u);
  EXPECT_STREQ(out, "0123456");
  wchar_t wout[4];
  EXPECT_EQ(FormatWide(wout, 4, L"%d", 123456), 3u);
  EXPECT_STREQ(wout, L"123");
  EXPECT_EQ(FormatText(nullptr, 0, "x"), 0u);
}

TEST(TextFormat, ErrorTextNeverWritesPastItsBuffer) {
  char buffer[16];
  std::memset(buffer, 'z', sizeof buffer);
  ErrorText text(buffer, 10);
  text.Print("send identify cmd error, errcode:%d", 5);
  EXPECT_STREQ(buffer, "send iden");
  EXPECT_EQ(buffer[10], 'z');
  ErrorText none;
  none.Print("dropped %d", 1);  // no buffer: nothing happens
  EXPECT_FALSE(none.HasBuffer());
}
