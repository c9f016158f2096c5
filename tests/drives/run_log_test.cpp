/*
 * Drives the run log through its whole life: open, write lines through LogMessage, close, and only
 * then read the file back and compare it with the expected banner and lines. The fixture supplies
 * the folder and a fixed clock, which makes the banner and the new log's name predictable. Files
 * placed in the log folder beforehand decide whether a run continues an old log, starts a new one
 * or cannot log at all. The debug dump and the wide-text formatter are checked apart from that
 * cycle.
 */
#include "drives/run_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivelib/text_format.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

// The sizes are 64-bit so that 4 * kGiB + 10 keeps its value; 32-bit arithmetic would wrap it to
// 10.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// The fixture's clock: 2024-03-05 07:08:09, 1700000000 seconds since 1970.
constexpr char kBanner[] =
    "*********************SSD Tovik-2024-03-05 07:08:09***********************\n"
    "verison:6.0.8.1\n";
constexpr wchar_t kNewLogName[] = L"SSD Tovik-1700000000.log";

using RunLogTest = DriveServicesTest;

TEST_F(RunLogTest, NewLogStartsWithTheBanner) {
  OpenRunLog();
  // The result counts the characters written, with the newline as one: 8 for "Step 1: ", 8 for
  // "identify", 4 for " on ", 6 for "disk 2" and 1 make 27. In this narrow format %S takes the
  // wide string.
  EXPECT_EQ(LogMessage(LOG_INFO, "Step %d: %S on %s\n", 1, L"identify", "disk 2"), 27);
  EXPECT_EQ(CloseRunLog(), 0);

  ASSERT_EQ(Names(LogDir(), L"*.log"), std::vector<std::wstring>{kNewLogName});
  EXPECT_EQ(ReadText(LogDir() + kNewLogName),
            std::string(kBanner) + "Step 1: identify on disk 2\n");
}

TEST_F(RunLogTest, BannerPadsTheTimeAndLogNameUsesThe32BitSeconds) {
  // Past 2106: the name keeps the low 32 bits of the seconds.
  io_->SetNow({2031, 12, 31, 23, 59, 58}, 0x100000000LL + 42);
  OpenRunLog();
  EXPECT_EQ(CloseRunLog(), 0);
  ASSERT_EQ(Names(LogDir(), L"*.log"), std::vector<std::wstring>{L"SSD Tovik-42.log"});
  EXPECT_EQ(ReadText(LogDir() + L"SSD Tovik-42.log"),
            "*********************SSD Tovik-2031-12-31 23:59:58***********************\n"
            "verison:6.0.8.1\n");
}

TEST_F(RunLogTest, ContinuedLogKeepsItsEarlierLines) {
  MakeLogDir();
  // Written as raw bytes with CR LF, yet expected back with a bare LF: ReadText gives line ends in
  // their text form.
  WriteBytes(LogDir() + L"earlier.log", "earlier run\r\n");
  OpenRunLog();
  LogMessage(LOG_ERROR, "Error: %s\n", "none");
  EXPECT_EQ(CloseRunLog(), 0);
  EXPECT_EQ(Names(LogDir(), L"*.log"), std::vector<std::wstring>{L"earlier.log"});
  EXPECT_EQ(ReadText(LogDir() + L"earlier.log"),
            std::string("earlier run\n") + kBanner + "Error: none\n");
}

// Which file a run continues, by the sizes of the logs already in the folder.
struct ReuseCase {
  // Used as the suffix of the test's name, so it must be unique and hold only characters
  // GoogleTest accepts there.
  const char* name;
  std::vector<std::pair<const wchar_t*, uint64_t>> files;
  const wchar_t* continued;  // null: a new log is made
};

class RunLogReuseTest : public DriveServicesTest,
                        public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(RunLogReuseTest, ContinuesOnlyALogBelowOneMiB) {
  const ReuseCase& c = GetParam();
  MakeLogDir();
  for (const auto& [name, size] : c.files) SetFileSize(LogDir() + name, size);

  OpenRunLog();
  // A log that failed to open would return 0 here, so the test stops before it looks at the files.
  ASSERT_GT(LogMessage(LOG_INFO, "marker\n"), 0);
  EXPECT_EQ(CloseRunLog(), 0);

  const std::wstring written = c.continued ? c.continued : kNewLogName;
  std::string tail = std::string(kBanner) + "marker\n";
  for (const auto& [name, size] : c.files) {
    SCOPED_TRACE(testing::Message() << "file " << testing::PrintToString(std::wstring(name)));
    // A log passed over must keep its exact size; even a banner added to it would show.
    if (written != name) {
      EXPECT_EQ(FileSize(LogDir() + name), size) << "file was written";
    }
  }
  // Only the file written to is read into memory, never the 4 GiB one. A continued log starts with
  // the filler of its preset size, so just its end is compared.
  std::string text = ReadText(LogDir() + written);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  if (!c.continued) {
    EXPECT_EQ(text, tail);
  }
}

// The limit is strict: 1048575 bytes are continued, 1048576 are not. In the first case the 2 MiB
// log is passed over and the 900 KiB one is still found.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RunLogReuseTest,
    ::testing::Values(
        ReuseCase{
            "SmallAndLarge", {{L"large.log", 2 * kMiB}, {L"small.log", 900 * kKiB}}, L"small.log"},
        ReuseCase{"JustBelowOneMiB", {{L"almost.log", kMiB - 1}}, L"almost.log"},
        ReuseCase{"OnlyOneMiBOrMore", {{L"exact.log", kMiB}, {L"large.log", 2 * kMiB}}, nullptr},
        // The low 32 bits of this size are 10.
        ReuseCase{"FourGiBAndTenBytes", {{L"huge.log", 4 * kGiB + 10}}, nullptr},
        ReuseCase{"OtherExtensionsAreIgnored", {{L"notes.txt", 10}}, nullptr},
        ReuseCase{"EmptyFolder", {}, nullptr}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

TEST_F(RunLogTest, LevelMaskDecidesWhatIsWritten) {
  struct Row {
    uint32_t level;
    bool written;
  };
  // One accepted bit is enough: 0x3FF is written although its bit 0 alone is not. Bit 0 and bits
  // 10 to 15 do not count, so 0x401 and 0xFC01 are dropped.
  constexpr Row kRows[] = {
      {0, false},        {1, false},     {LOG_INFO, true}, {LOG_DETAIL, true},
      {LOG_ERROR, true}, {130, true},    {0x200, true},    {0x3FF, true},
      {0x400, false},    {0x401, false}, {0xFC01, false},
  };
  OpenRunLog();
  std::string expected = kBanner;
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << "level " << row.level);
    char line[32];
    int length = static_cast<int>(FormatText(line, sizeof line, "level %u\n", row.level));
    EXPECT_EQ(LogMessage(row.level, "level %u\n", row.level), row.written ? length : 0);
    if (row.written) expected += line;
  }
  EXPECT_EQ(CloseRunLog(), 0);
  EXPECT_EQ(ReadText(LogDir() + kNewLogName), expected);
}

TEST_F(RunLogTest, LongLinesAreWrittenWhole) {
  const std::string model(10000, 'M');
  OpenRunLog();
  // 10000 letters and the newline; a line cut to a fixed buffer would show in both the count and
  // the file.
  EXPECT_EQ(LogMessage(LOG_DETAIL, "%s\n", model.c_str()), 10001);
  EXPECT_EQ(CloseRunLog(), 0);
  EXPECT_EQ(ReadText(LogDir() + kNewLogName), kBanner + model + "\n");
}

TEST_F(RunLogTest, CallsOutsideAnOpenLogAreHarmless) {
  EXPECT_EQ(LogMessage(LOG_ERROR, "before %d\n", 1), 0);
  EXPECT_EQ(CloseRunLog(), 0);
  OpenRunLog();
  EXPECT_EQ(CloseRunLog(), 0);
  EXPECT_EQ(LogMessage(LOG_ERROR, "after %d\n", 2), 0);
  EXPECT_EQ(CloseRunLog(), 0);
  // The line logged before the open was not kept for later, and the one after the close did not
  // reopen the file.
  EXPECT_EQ(ReadText(LogDir() + kNewLogName), kBanner);
}

TEST_F(RunLogTest, LogThatCannotBeOpenedDropsEveryLine) {
  // A plain file holding the folder's name keeps the folder from being created.
  WriteBytes(ExeDir() + L"Logs", "a file where the folder should be");
  OpenRunLog();
  EXPECT_EQ(LogMessage(LOG_ERROR, "dropped\n"), 0);
  EXPECT_EQ(CloseRunLog(), 0);
  EXPECT_EQ(ReadBytes(ExeDir() + L"Logs"), "a file where the folder should be");
}

TEST_F(RunLogTest, ConcurrentWritersNeverTearALine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'x');
  OpenRunLog();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        LogMessage(LOG_INFO, "t%d l%03d %s\n", t, i, payload.c_str());
      }
    });
  }
  // Every writer must finish before the close, since lines logged after it are dropped.
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(CloseRunLog(), 0);

  std::string text = ReadText(LogDir() + kNewLogName);
  ASSERT_EQ(text.compare(0, std::strlen(kBanner), kBanner), 0);
  // Holds the next line number due from each thread. Threads may interleave freely, but each one's
  // own lines must come in order and without gaps.
  std::vector<int> next(kThreads, 0);
  size_t at = std::strlen(kBanner);
  int lines = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = text.substr(at, end - at);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d l%d ", &t, &i), 2) << line;
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    char expected[32];
    FormatText(expected, sizeof expected, "t%d l%03d ", t, next[t]);
    ASSERT_EQ(line, expected + payload) << "torn or out-of-order line";
    ++next[t];
    ++lines;
    at = end + 1;
  }
  // Lines lost from the end of a thread's output would pass the checks above; the total of 1600
  // catches them.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(RunLogTest, DebugBlockReplacesTheOldDump) {
  std::vector<uint8_t> block(kDebugBlockSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);

  EXPECT_NE(DumpDebugBlock(block.data()), 0);  // creates the missing Logs folder
  SetFileSize(LogDir() + L"dbg.dat", 10000);   // an old, longer dump
  // Makes the second dump differ from the first (byte 0 goes from 3 to 252), so stale content
  // cannot pass. The exact comparison below also fails if the tail of the longer file remains.
  block[0] ^= 0xFF;
  EXPECT_NE(DumpDebugBlock(block.data()), 0);
  EXPECT_EQ(ReadBytes(LogDir() + L"dbg.dat"), std::string(block.begin(), block.end()));
}

TEST_F(RunLogTest, DebugBlockFailsWithoutAFolder) {
  WriteBytes(ExeDir() + L"Logs", "not a folder");
  std::vector<uint8_t> block(kDebugBlockSize, 0x5A);
  EXPECT_EQ(DumpDebugBlock(block.data()), 0);
}

TEST(FormatWideText, CutsAtTheCapacityWithMicrosoftRules) {
  wchar_t out[12];
  std::fill(std::begin(out), std::end(out), L'#');
  // The full text, "ab-cd-12345", has 11 characters; a capacity of 8 leaves room for 7 and the
  // terminator. In a wide format %S takes the narrow string and %s the wide one.
  FormatWideText(out, 8, L"%S-%s-%d", "ab", L"cd", 12345);
  EXPECT_STREQ(out, L"ab-cd-1");
  EXPECT_EQ(out[8], L'#') << "wrote past the capacity";

  wchar_t path[260];
  FormatWideText(path, 260, L"%sSmart.def", L"C:\\Tools\\");
  EXPECT_STREQ(path, L"C:\\Tools\\Smart.def");
}

}  // namespace
