/*
 * Exercises the text helpers at their edge inputs: version text split into four numbers, wide text
 * converted into a bounded byte buffer, leading blanks cut in place, and a resource string looked
 * up by an id that has none. The tests share no state. Output buffers are filled with '#'
 * beforehand, so a byte the helper left alone can be told from one it wrote.
 */
#include "drives/text_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

struct VersionCase {
  const char* text;
  int first, second, third, fourth;
};

TEST(ParseFwVersion, SplitsDottedPieces) {
  constexpr VersionCase kCases[] = {
      {"V1.26.3.0", 1, 26, 3, 0},
      {"2.1", 2, 1, 0, 0},
      {"10.2", 10, 2, 0, 0},
      {"x7", 7, 0, 0, 0},
      {"1..3", 1, 0, 3, 0},
      {"1.2a.3", 1, 2, 3, 0},  // a piece is read up to its first non-digit
      {"", 0, 0, 0, 0},
      {"V", 0, 0, 0, 0},
      {"1.2.3.4.5.6", 1, 2, 3, 4},        // pieces past the fourth are ignored
      {"123456789.2", 1234567, 2, 0, 0},  // a piece keeps its first 7 characters
      {"V99999999999999999999.88888888888.7", 9999999, 8888888, 7, 0},
  };
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 proves that absent pieces are written as 0, not left alone: "2.1" must turn d
    // and e from -1 into 0.
    int a = -1, b = -1, d = -1, e = -1;
    ParseFwVersion(c.text, a, b, d, e);
    EXPECT_EQ(a, c.first);
    EXPECT_EQ(b, c.second);
    EXPECT_EQ(d, c.third);
    EXPECT_EQ(e, c.fourth);
  }
}

TEST(ParseFwVersion, MissingTextLeavesTheOutputs) {
  int a = 11, b = 12, c = 13, d = 14;
  ParseFwVersion(nullptr, a, b, c, d);
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 12);
  EXPECT_EQ(c, 13);
  EXPECT_EQ(d, 14);
}

TEST(WideToAnsi, CountsTheTerminatorAndRefusesASmallBuffer) {
  char out[10];
  std::fill(std::begin(out), std::end(out), '#');
  // Six characters and the terminator need 7 bytes, so 7 just fits and the 6 below is one short.
  EXPECT_EQ(WideToAnsi(L"abcdef", out, 7), 7);
  EXPECT_STREQ(out, "abcdef");

  std::fill(std::begin(out), std::end(out), '#');
  EXPECT_EQ(WideToAnsi(L"abcdef", out, 6), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(std::count(out + 1, out + 10, '#'), 9) << "wrote past the first byte";

  std::fill(std::begin(out), std::end(out), '#');
  // With size 0 there is no room even for a terminator, so the first '#' must survive.
  EXPECT_EQ(WideToAnsi(L"abc", out, 0), 0);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(WideToAnsi(nullptr, out, 10), 0);
  EXPECT_EQ(WideToAnsi(L"", out, 1), 1);
  EXPECT_EQ(out[0], '\0');
}

TEST(TrimLeadingBlanks, RemovesBlanksAndTabsAtTheStartOnly) {
  struct Row {
    const char* in;
    const char* out;
  };
  constexpr Row kRows[] = {
      {"  \t 1.26 \t", "1.26 \t"}, {"\t\t", ""}, {"", ""}, {"V1.0", "V1.0"}, {"\n x", "\n x"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.in);
    char text[16];
    std::fill(std::begin(text), std::end(text), '#');
    // The + 1 copies the terminator too; the longest row takes 11 of the 16 bytes.
    std::copy(row.in, row.in + std::char_traits<char>::length(row.in) + 1, text);
    TrimLeadingBlanks(text);
    EXPECT_STREQ(text, row.out);
  }
  TrimLeadingBlanks(nullptr);
}

TEST(LoadResString, IdWithoutAStringGivesAnEmptyText) { EXPECT_EQ(LoadResString(40123), L""); }

}  // namespace
