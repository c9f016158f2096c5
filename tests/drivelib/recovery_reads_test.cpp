/*
 * Exercises the counter that the recovery reads keep in step with a loader running on the
 * simulated drive. The host advances ref.sequence for each read command, the loader advances its
 * own count, and the answer echoes that count in bytes 4 to 7. When the two differ, the read sends
 * a 0xF4 command that hands the loader the host's counter, then asks again. The tests set both
 * counters, make the calls, and compare the result, the counter, the logged commands and the
 * pauses. A loop over several reads has to set this shared state again on each turn.
 */
#include "drivelib/recovery_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivelib/loader_mode.h"
#include "loader_drive_fixture.h"
#include "sim/byte_order.h"

namespace {

constexpr uint8_t kRead = 0xFC, kWrite = 0xFD;

// One command the loader received, as the test expects it.
struct Sent {
  uint8_t command;
  uint16_t features;
  uint64_t lba;
  bool operator==(const Sent&) const = default;
};
// gtest finds this by argument-dependent lookup when a comparison fails. The command is cast to
// int because a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << "{" << int(s.command) << " F" << s.features << " lba " << s.lba << "}";
}

// Its tests start with a loader already running. The last test of the file uses LoaderDriveTest
// itself, because it downloads and starts its own.
class RecoveryReadsTest : public LoaderDriveTest {
 protected:
  void SetUp() override {
    LoaderDriveTest::SetUp();
    RunLoader();
  }
  std::vector<Sent> LoaderSent() {
    std::vector<Sent> out;
    for (const sim::LoaderCommand& c : controller->loaderCommands)
      out.push_back({c.command, c.features, c.lba});
    return out;
  }
  // The argument is a journal size taken earlier in the same test, so it cannot lie past the end.
  // One local copy supplies both iterators, which must belong to the same vector.
  std::vector<uint32_t> SleepsSince(size_t from) {
    const std::vector<uint32_t> all = machine->Sleeps();
    return {all.begin() + static_cast<ptrdiff_t>(from), all.end()};
  }
};

// The reads that make passes of one command each, with what each sends.
struct ReadForm {
  const char* name;
  uint16_t features;
  uint32_t lba;
  std::function<int(DeviceRef*, uint8_t*, uint32_t)> read;
};
// ReadNodeData puts the AU above the low 16 bits of the LBA and the block into them: AU 3, block 5
// gives 196613. ReadFaaData has no entry because each of its passes takes two commands.
const ReadForm kReads[] = {
    {"ReadSubInfo", 0xF0, 0,
     [](DeviceRef* d, uint8_t* a, uint32_t n) { return ReadSubInfo(d, a, n); }},
    {"ReadNodeData block 5 of AU 3", 0xF1, 3 * 65536 + 5,
     [](DeviceRef* d, uint8_t* a, uint32_t n) { return ReadNodeData(d, a, n, 5, 3); }},
    {"ReadSrcStatus", 0xF3, 0,
     [](DeviceRef* d, uint8_t* a, uint32_t n) { return ReadSrcStatus(d, a, n); }},
};

// The whole counter fills bits 31 to 0 and its low half is repeated in bits 47 to 32. The value is
// widened before the shift, or the repeated half would be lost. For 42 the result is
// 0x002A'0000002A.
uint64_t SyncLba(uint32_t counter) { return uint64_t{counter & 0xFFFF} << 32 | counter; }

TEST_F(RecoveryReadsTest, AnAnswerInStepIsTakenAtOnce) {
  for (const ReadForm& f : kReads) {
    SCOPED_TRACE(f.name);
    controller->loaderCommands.clear();
    controller->count = 41;
    ref.sequence = 41;
    std::vector<uint8_t> answer(512, 0xEE);
    EXPECT_EQ(f.read(&ref, answer.data(), 512), 1);
    EXPECT_EQ(ref.sequence, 42u);
    EXPECT_EQ(sim::GetLe32(&answer[4]), 42u);
    EXPECT_EQ(LoaderSent(), (std::vector<Sent>{{kRead, f.features, f.lba}}));
  }
}

TEST_F(RecoveryReadsTest, AnEchoOutOfStepIsResynchronisedAndReadAgain) {
  for (const ReadForm& f : kReads) {
    SCOPED_TRACE(f.name);
    controller->loaderCommands.clear();
    controller->count = 6;  // answers with 7 while the counter becomes 42
    ref.sequence = 41;
    std::vector<uint8_t> answer(512, 0);
    EXPECT_EQ(f.read(&ref, answer.data(), 512), 1);
    // Two reads went out, so 41 became 43. The 0xF4 command between them carried 42 and did not
    // advance the counter.
    EXPECT_EQ(ref.sequence, 43u);
    EXPECT_EQ(sim::GetLe32(&answer[4]), 43u);
    EXPECT_EQ(LoaderSent(), (std::vector<Sent>{{kRead, f.features, f.lba},
                                               {kRead, 0xF4, SyncLba(42)},
                                               {kRead, f.features, f.lba}}));
  }
}

TEST_F(RecoveryReadsTest, TheSynchronisedCountCarriesItsLow16BitsInLba47To32) {
  controller->count = 0;
  ref.sequence = 0x12345678;
  std::vector<uint8_t> answer(512, 0);
  EXPECT_EQ(ReadSubInfo(&ref, answer.data(), 512), 1);
  ASSERT_EQ(controller->loaderCommands.size(), 3u);
  // The first read advances 0x12345678 to 0x12345679, and its low half 0x5679 appears again above
  // bit 32. The literal is spelled out so that this check does not depend on SyncLba.
  EXPECT_EQ(controller->loaderCommands[1].lba, 0x5679'12345679ull);
  EXPECT_EQ(controller->loaderCommands[1].bytes, 512u);
}

TEST_F(RecoveryReadsTest, ALoaderThatNeverMatchesFailsAfter10Passes) {
  for (const ReadForm& f : kReads) {
    SCOPED_TRACE(f.name);
    controller->loaderCommands.clear();
    controller->echoOffset = 100;  // every read answered off by 100; resynchronisations work
    ref.sequence = 42;
    std::vector<uint8_t> answer(512, 0);
    EXPECT_EQ(f.read(&ref, answer.data(), 512), 0);
    // Ten passes take the counter from 42 to 52. Each is followed by a resynchronisation with that
    // pass's counter, 43 to 52, even the tenth, after which no read follows.
    EXPECT_EQ(ref.sequence, 52u);
    std::vector<Sent> expected;
    for (uint32_t pass = 0; pass < 10; ++pass) {
      expected.push_back({kRead, f.features, f.lba});
      expected.push_back({kRead, 0xF4, SyncLba(43 + pass)});
    }
    EXPECT_EQ(LoaderSent(), expected);
  }
}

TEST_F(RecoveryReadsTest, AResyncNeverTakenFailsAfter10TriesAnd5Seconds) {
  controller->count = 6;
  // More losses than the 10 tries, so none is taken. The read gives up after its first pass: the
  // counter stays at 43 and every try carries that same value.
  controller->lostResyncs = 1000;
  ref.sequence = 42;
  const size_t slept = machine->Sleeps().size();
  std::vector<uint8_t> answer(512, 0);
  EXPECT_EQ(ReadSubInfo(&ref, answer.data(), 512), 0);
  EXPECT_EQ(ref.sequence, 43u);
  std::vector<Sent> expected = {{kRead, 0xF0, 0}};
  for (int i = 0; i < 10; ++i) expected.push_back({kRead, 0xF4, SyncLba(43)});
  EXPECT_EQ(LoaderSent(), expected);
  EXPECT_EQ(SleepsSince(slept), std::vector<uint32_t>(10, 500));
}

TEST_F(RecoveryReadsTest, SyncCmdSeqTriesUntilTheEchoMatches) {
  struct Case {
    const char* name;
    // How many 0xF4 commands the loader ignores before it takes one. With 9 the 10th still
    // succeeds; with 10 every try is used up.
    uint32_t lost;
    int result;
    size_t tries;
  };
  const Case cases[] = {
      {"taken at once", 0, 1, 1},
      {"taken at the 10th try", 9, 1, 10},
      {"never taken", 10, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller->loaderCommands.clear();
    controller->count = 3;
    controller->lostResyncs = c.lost;
    ref.sequence = 77;
    const size_t slept = machine->Sleeps().size();
    uint8_t scratch[512];
    // This fill reads as 0xEEEEEEEE where the echo belongs, so a buffer left untouched cannot pass
    // for 77.
    std::memset(scratch, 0xEE, sizeof scratch);
    EXPECT_EQ(SyncCmdSeq(&ref, scratch), c.result);
    EXPECT_EQ(ref.sequence, 77u);  // not advanced
    EXPECT_EQ(controller->loaderCommands.size(), c.tries);
    // A pause after every miss, the last one included.
    EXPECT_EQ(SleepsSince(slept), std::vector<uint32_t>(c.tries - (c.result ? 1 : 0), 500));
    EXPECT_EQ(controller->count, c.result ? 77u : 3u);
  }
}

TEST_F(RecoveryReadsTest, AFailedCommandEndsTheReadWithTheCounterAdvanced) {
  for (const ReadForm& f : kReads) {
    SCOPED_TRACE(f.name);
    RunLoader();
    controller->loaderCommands.clear();
    // failedCommands names commands by their position since this count was zeroed, so 1 means the
    // next one. RunLoader stays ahead of the resets so that nothing it does is counted here.
    controller->commandsReceived = 0;
    controller->failedCommands = {1};
    ref.sequence = 10;
    controller->count = 10;
    std::vector<uint8_t> answer(512, 0);
    EXPECT_EQ(f.read(&ref, answer.data(), 512), 0);
    EXPECT_EQ(ref.sequence, 11u);
    EXPECT_EQ(LoaderSent(), (std::vector<Sent>{{kRead, f.features, f.lba}}));
    // The next read finds the loader in step with the advanced counter.
    EXPECT_EQ(f.read(&ref, answer.data(), 512), 1);
    // 12 proves that one pass was enough: the loader counted the failed command too. Had it stayed
    // at 10, its echo would be 11, and the repeated read would leave the counter at 13.
    EXPECT_EQ(ref.sequence, 12u);
  }
}

TEST_F(RecoveryReadsTest, DriftInTheMiddleOfAReadIsCaughtUp) {
  controller->count = 0;
  ref.sequence = 0;
  controller->driftAt = {{2, 5}};  // the loader skips 5 at the second command
  std::vector<uint8_t> answer(512, 0);
  EXPECT_EQ(ReadNodeData(&ref, answer.data(), 512, 1, 0), 1);
  EXPECT_EQ(ReadNodeData(&ref, answer.data(), 512, 2, 0), 1);
  EXPECT_EQ(ref.sequence, 3u);
  EXPECT_EQ(LoaderSent(),
            (std::vector<Sent>{
                {kRead, 0xF1, 1}, {kRead, 0xF1, 2}, {kRead, 0xF4, SyncLba(2)}, {kRead, 0xF1, 2}}));
  EXPECT_EQ(sim::GetLe32(&answer[0]), 2u);  // the block asked for
}

TEST_F(RecoveryReadsTest, AnAnswerTooShortForTheEchoIsRefusedUnsent) {
  // The echo ends at byte 7, so 8 bytes are the least an answer can have and 7 is the largest size
  // to refuse. The refusal must come before the counter advances, or host and loader would drift
  // apart with no command sent.
  std::vector<uint8_t> answer(7, 0xEE);
  const uint8_t request[16] = {1, 2, 3};
  ref.sequence = 5;
  for (const ReadForm& f : kReads) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.read(&ref, answer.data(), 7), 0);
    EXPECT_EQ(f.read(&ref, nullptr, 512), 0);
  }
  EXPECT_EQ(ReadFaaData(&ref, answer.data(), 7, request, sizeof request), 0);
  EXPECT_EQ(ReadFaaData(&ref, nullptr, 512, request, sizeof request), 0);
  EXPECT_EQ(ref.sequence, 5u);
  EXPECT_TRUE(AtaCommands().empty());
  EXPECT_TRUE(std::all_of(answer.begin(), answer.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(RecoveryReadsTest, ReadFaaDataWritesTheRequestThenReadsTheAnswer) {
  std::vector<uint8_t> request(600);
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 3 + 1);
  controller->count = 20;
  ref.sequence = 20;
  std::vector<uint8_t> answer(1024, 0);
  EXPECT_EQ(ReadFaaData(&ref, answer.data(), 1024, request.data(), 600), 1);
  EXPECT_EQ(ref.sequence, 22u);  // 2 per pass
  EXPECT_EQ(LoaderSent(), (std::vector<Sent>{{kWrite, 0xF2, 0}, {kRead, 0xF2, 0}}));
  // The request travelled zero-padded to whole sectors.
  std::vector<uint8_t> padded = request;
  padded.resize(1024, 0);
  EXPECT_EQ(controller->loaderCommands[0].dataOut, padded);
  EXPECT_EQ(sim::GetLe32(&answer[4]), 22u);
  // The simulated loader returns the request behind 8 leading bytes, which leaves 1024 - 8 = 1016
  // bytes to compare.
  EXPECT_TRUE(std::equal(padded.begin(), padded.begin() + 1016, answer.begin() + 8));
}

TEST_F(RecoveryReadsTest, ReadFaaDataPassesAndFailures) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    int result;
    // Both commands of a pass count. A failed write stops at 21, a failed read at 22. When out of
    // step, the first pair uses 21 and 22, and the repeated pair, request included, uses 23 and
    // 24.
    uint32_t sequenceAfter;  // from 20
    std::vector<Sent> sent;
  };
  const Sent w{kWrite, 0xF2, 0}, r{kRead, 0xF2, 0};
  const Case cases[] = {
      {"request write fails", [this] { controller->failedCommands = {1}; }, 0, 21, {w}},
      {"answer read fails", [this] { controller->failedCommands = {2}; }, 0, 22, {w, r}},
      {"out of step once",
       [this] { controller->count = 0; },
       1,
       24,
       {w, r, {kRead, 0xF4, SyncLba(22)}, w, r}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoader();
    controller->loaderCommands.clear();
    controller->commandsReceived = 0;
    controller->failedCommands.clear();
    controller->count = 20;
    // Runs after the resets because it overrides them: the third case replaces the count of 20
    // with 0.
    c.setUp();
    ref.sequence = 20;
    const uint8_t request[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    std::vector<uint8_t> answer(512, 0);
    EXPECT_EQ(ReadFaaData(&ref, answer.data(), 512, request, sizeof request), c.result);
    EXPECT_EQ(ref.sequence, c.sequenceAfter);
    EXPECT_EQ(LoaderSent(), c.sent);
  }
}

// The detection loader end to end: downloaded, started, and its status sector read.
TEST_F(LoaderDriveTest, TheDetectionLoaderReportsTheSourceFamily) {
  controller->familyName = "SIMFAMILY-A";
  controller->sourceStatus = 0x12;
  const std::vector<uint8_t> image = sim::TestLoaderImage(sim::kDetectionLoader, 0x1000);
  ASSERT_TRUE(DownloadLoaderImage(&ref, image.data(), image.size()));
  ASSERT_TRUE(EnableVendorCmd(&ref, true));
  ref.sequence = 0;
  std::vector<uint8_t> status(512, 0);
  ASSERT_EQ(ReadSrcStatus(&ref, status.data(), 512), 1);
  EXPECT_EQ(status[0], 0x12);
  // The name starts right after the echo and is compared as a C string, so a zero byte must follow
  // it in the sector.
  EXPECT_STREQ(reinterpret_cast<const char*>(&status[8]), "SIMFAMILY-A");
  // The loader answers IDENTIFY for the failed drive.
  uint8_t identify[512];
  ASSERT_TRUE(IdentifyDev(&ref, identify, 1));
  // False although a loader is running, so IsLoaderMode cannot be used to detect this one.
  EXPECT_FALSE(IsLoaderMode(&ref));
  const std::array<uint8_t, 512> page = drive->IdentifyBytes();
  EXPECT_TRUE(std::equal(page.begin(), page.end(), identify));
}

}  // namespace
