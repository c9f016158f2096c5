/*
 * Checks where a trace line ends up: in the debugger, in a numbered file under Logs, or nowhere.
 * Each test sets the level, calls TraceLog and compares the debugger lines or the file bytes with
 * what that level and the state of the folder call for. The current file number outlives a test,
 * so tests that need it read it back from the folder after their first line and count on from
 * there.
 */
#include "drives/trace_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/drives/drive_services_fixture.h"

namespace {

constexpr uint64_t kTraceFileLimit = 64 * 1024 * 1024;
// The fixture's clock as a prefix: year, month, day, hour, minute, second.
constexpr char kStamp[] = "[2024/3/5 7:8:9]";

class TraceLogTest : public DriveServicesTest {
 protected:
  std::wstring TracePath(int number) const {
    return LogDir() + L"Trace" + std::to_wstring(number) + L".txt";
  }
  // The trace file number lives for the whole test program, so a test finds the one its first
  // line went to.
  int OnlyTraceFileNumber() {
    std::vector<std::wstring> names = Names(LogDir(), L"Trace*.txt");
    EXPECT_EQ(names.size(), 1u);
    // An ASSERT cannot be used in a function that returns a value, so a wrong count is reported by
    // the EXPECT and answered with -1.
    if (names.size() != 1) return -1;
    // "Trace" is five characters and stoi stops at the dot, so "Trace12.txt" gives 12.
    return std::stoi(names[0].substr(5));
  }
};

struct LevelCase {
  uint8_t level;
  bool toDebugger;
  bool toFile;
};

class TraceLevelTest : public TraceLogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(TraceLevelTest, LevelChoosesDebuggerAndFile) {
  const LevelCase& c = GetParam();
  SetTraceLevel(c.level);
  // %S in a narrow format takes a wide argument, so this line also covers the conversion to the
  // narrow text expected below.
  TraceLog("disk %d ready: %S\n", 3, L"SATA");

  const std::string line = std::string(kStamp) + "disk 3 ready: SATA\n";
  EXPECT_EQ(io_->DebugLines(),
            c.toDebugger ? std::vector<std::string>{line} : std::vector<std::string>{});
  if (c.toFile) {
    int number = OnlyTraceFileNumber();
    EXPECT_EQ(ReadBytes(TracePath(number)), line);
  } else {
    // Below level 2 not even the folder may appear, since it is made only when a line goes to a
    // file.
    EXPECT_FALSE(Exists(ExeDir() + L"Logs")) << "a trace file was touched";
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelTest,
                         ::testing::Values(LevelCase{0, false, false}, LevelCase{1, true, false},
                                           LevelCase{2, true, true}, LevelCase{255, true, true}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                           return "Level" + std::to_string(info.param.level);
                         });

TEST_F(TraceLogTest, LinesAppendAndLongLinesAreCutAt511) {
  SetTraceLevel(2);
  TraceLog("first\n");
  const std::string longMessage(1000, 'L');
  TraceLog("%s", longMessage.c_str());

  const std::string first = std::string(kStamp) + "first\n";
  // The limit counts the prefix: 16 characters of stamp leave room for 495 of the 1000 letters,
  // and no newline is added after the cut.
  const std::string cut = (std::string(kStamp) + longMessage).substr(0, 511);
  std::vector<std::string> debug = io_->DebugLines();
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[1], cut);
  EXPECT_EQ(ReadBytes(TracePath(OnlyTraceFileNumber())), first + cut);
}

TEST_F(TraceLogTest, MissingLogsFolderIsCreatedAndAFileInItsPlaceDropsTheLine) {
  // A plain file with the folder's name keeps the folder from being created; its content must come
  // through unchanged.
  WriteBytes(ExeDir() + L"Logs", "in the way");
  SetTraceLevel(2);
  TraceLog("dropped\n");
  EXPECT_EQ(io_->DebugLines().size(), 1u) << "the debugger still gets the line";
  EXPECT_EQ(ReadBytes(ExeDir() + L"Logs"), "in the way");
}

// A trace file takes lines up to and including 64 MiB; the first line after it has passed that
// size opens the next number.
struct RollCase {
  const char* name;
  uint64_t size;
  bool rolls;
};

class TraceRollOverTest : public TraceLogTest, public ::testing::WithParamInterface<RollCase> {};

TEST_P(TraceRollOverTest, FilePast64MiBTakesNoMoreLines) {
  const RollCase& c = GetParam();
  SetTraceLevel(2);
  TraceLog("first\n");
  int number = OnlyTraceFileNumber();
  ASSERT_GE(number, 0);
  // Setting the size directly brings the file to the limit without logging 64 MiB of lines.
  SetFileSize(TracePath(number), c.size);

  TraceLog("second\n");
  const std::string second = std::string(kStamp) + "second\n";
  if (c.rolls) {
    EXPECT_EQ(FileSize(TracePath(number)), c.size);
    EXPECT_EQ(ReadBytes(TracePath(number + 1)), second);
    // A further line must follow into the same new file, which shows that the roll happens once
    // and not again for each line.
    TraceLog("third\n");
    EXPECT_EQ(ReadBytes(TracePath(number + 1)), second + kStamp + "third\n");
  } else {
    // The size is judged before the line is added: at exactly 67108864 bytes the 23 bytes of the
    // second line still go in, and the file ends at 67108887.
    EXPECT_EQ(FileSize(TracePath(number)), c.size + second.size());
    EXPECT_FALSE(Exists(TracePath(number + 1)));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TraceRollOverTest,
                         ::testing::Values(RollCase{"Exactly64MiB", kTraceFileLimit, false},
                                           RollCase{"JustOver64MiB", kTraceFileLimit + 1, true}),
                         [](const ::testing::TestParamInfo<RollCase>& info) {
                           return info.param.name;
                         });

TEST_F(TraceLogTest, ExistingNextFileDropsTheRollingLine) {
  SetTraceLevel(2);
  TraceLog("first\n");
  int number = OnlyTraceFileNumber();
  ASSERT_GE(number, 0);
  SetFileSize(TracePath(number), kTraceFileLimit + 1);
  WriteBytes(TracePath(number + 1), "left from before\n");

  TraceLog("dropped\n");
  EXPECT_EQ(ReadBytes(TracePath(number + 1)), "left from before\n");
  EXPECT_EQ(FileSize(TracePath(number)), kTraceFileLimit + 1);

  // The dropped line has still moved the number on, so this one is appended to the file that was
  // already there, behind its old text.
  TraceLog("kept\n");
  EXPECT_EQ(ReadBytes(TracePath(number + 1)),
            std::string("left from before\n") + kStamp + "kept\n");
  EXPECT_EQ(io_->DebugLines().size(), 3u) << "every line reaches the debugger";
}

}  // namespace
