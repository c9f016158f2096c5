/*
 * Checks a watchdog that waits a given number of one-second steps and then cancels the I/O on a
 * handle, trying up to three times unless the completion flag is already set. The simulated
 * machine records each cancel in its journal and each sleep in a list, and the tests compare both.
 */
#include "drivelib/cancel_watchdog.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "sim/machine.h"
#include "tests/drivelib/sim_fixture.h"

namespace {

using sim::RequestKind;

class CancelWatchdogTest : public SimDiskTest {
 protected:
  // The flag outlives a test, and one left at 1 would make the next test's watchdog return without
  // cancelling.
  void TearDown() override { WatchdogCompletionFlag() = 0; }
  std::vector<sim::JournalEntry> Cancels() { return machine->Journal(RequestKind::CancelIo); }
};

TEST_F(CancelWatchdogTest, WaitsInSecondStepsThenCancelsUpToThreeTimes) {
  // Expected sleeps are the wait plus one second between tries: 2 seconds and one refusal give
  // three sleeps, and 1 second with three refusals gives 1 + 2, as none follows the last try.
  const struct {
    const char* name;
    uint32_t seconds;
    bool completed;           // the flag is set before the watchdog starts
    uint32_t refusedCancels;  // the first n cancels fail
    size_t cancels;
    std::vector<uint32_t> sleeps;
  } rows[] = {
      {"cancels once after the wait", 3, false, 0, 1, {1000, 1000, 1000}},
      {"no wait at all", 0, false, 0, 1, {}},
      {"second try succeeds", 2, false, 1, 2, {1000, 1000, 1000}},
      {"gives up after three", 1, false, 5, 3, {1000, 1000, 1000}},
      {"a finished request is left alone", 5, true, 0, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    machine->ClearFaults();
    // The sleep list keeps growing from row to row, so only the part added after this copy is
    // compared.
    const std::vector<uint32_t> before = machine->Sleeps();
    WatchdogCompletionFlag() = row.completed ? 1 : 0;
    if (row.refusedCancels) {
      sim::Fault f;
      f.onlyKind = RequestKind::CancelIo;
      f.error = ERROR_NOT_FOUND;
      f.times = row.refusedCancels;
      machine->AddFault(f);
    }
    CancelWatchdogArgs args{disk.Get(), row.seconds};
    EXPECT_EQ(CancelWatchdog(&args), 0u);
    std::vector<sim::JournalEntry> cancels = Cancels();
    ASSERT_EQ(cancels.size(), row.cancels);
    for (const sim::JournalEntry& e : cancels) EXPECT_EQ(e.target, L"\\\\.\\PhysicalDrive0");
    std::vector<uint32_t> sleeps = machine->Sleeps();
    EXPECT_EQ(
        std::vector<uint32_t>(sleeps.begin() + static_cast<ptrdiff_t>(before.size()), sleeps.end()),
        row.sleeps);
  }
}

TEST_F(CancelWatchdogTest, RunsAsAThreadOfItsOwn) {
  // args lives on this stack frame and the thread reads it, so the thread has to end before the
  // test returns.
  CancelWatchdogArgs args{disk.Get(), 2};
  HANDLE thread = CreateThread(nullptr, 0, CancelWatchdog, &args, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(Cancels().size(), 1u);
  EXPECT_TRUE(Cancels()[0].accepted);
}

TEST_F(CancelWatchdogTest, ACancelOfAClosedHandleFailsAndIsTriedAgain) {
  // The raw value is copied first, because Reset closes the handle. The watchdog still returns 0,
  // so its result does not tell whether a cancel worked.
  DevHandle stale = disk.Get();
  disk.Reset();
  CancelWatchdogArgs args{stale, 0};
  EXPECT_EQ(CancelWatchdog(&args), 0u);
  std::vector<sim::JournalEntry> cancels = Cancels();
  ASSERT_EQ(cancels.size(), 3u);
  for (const sim::JournalEntry& e : cancels) EXPECT_EQ(e.error, ERROR_INVALID_HANDLE);
}

}  // namespace
