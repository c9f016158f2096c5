// Work handed to the UI thread: RunOnUiThread waits for the function, PostToUiThread queues it
// for the message loop, and a UI thread that has ended its loop runs nothing.
#include "uikit/ui_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/uidriver/ui_driver.h"
#include "uikit/window.h"

namespace {

using uidriver::UiDriver;

TEST(UiThread, RunOnUiThreadFromAWorkerRunsThereAndWaits) {
  uikit::MarkUiThread();
  const DWORD ui = GetCurrentThreadId();
  std::atomic<DWORD> ranOn{0};
  std::atomic<bool> done{false}, result{false}, ranBeforeReturn{false}, workerIsUi{true};
  std::thread worker([&] {
    workerIsUi = uikit::IsUiThread();
    result = uikit::RunOnUiThread([&] { ranOn = GetCurrentThreadId(); });
    ranBeforeReturn = ranOn.load() != 0;
    done = true;
  });
  EXPECT_TRUE(UiDriver::PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(uikit::IsUiThread());
  EXPECT_FALSE(workerIsUi);
  EXPECT_TRUE(result);
  EXPECT_TRUE(ranBeforeReturn);
  EXPECT_EQ(ranOn.load(), ui);
}

TEST(UiThread, PostToUiThreadRunsFromTheMessageLoopNeverInsideTheCall) {
  uikit::MarkUiThread();
  int ranHere = 0;
  ASSERT_TRUE(uikit::PostToUiThread([&] { ++ranHere; }));
  EXPECT_EQ(ranHere, 0);
  UiDriver::PumpPending();
  EXPECT_EQ(ranHere, 1);

  std::atomic<int> fromWorker{0};
  std::atomic<DWORD> ranOn{0};
  std::thread worker([&] {
    uikit::PostToUiThread([&] {
      ranOn = GetCurrentThreadId();
      ++fromWorker;
    });
  });
  worker.join();
  EXPECT_TRUE(UiDriver::PumpUntil([&] { return fromWorker.load() == 1; }));
  EXPECT_EQ(ranOn.load(), GetCurrentThreadId());

  // On the UI thread itself RunOnUiThread runs at once.
  bool direct = false;
  EXPECT_TRUE(uikit::RunOnUiThread([&] { direct = true; }));
  EXPECT_TRUE(direct);
}

TEST(UiThread, AUiThreadThatEndedItsLoopRunsNothing) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread ui([&] {
    uikit::MarkUiThread();
    PostQuitMessage(0);
    uikit::RunMessageLoop();
    SetEvent(ready);
    WaitForSingleObject(finish, INFINITE);  // alive, but serving no messages
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  bool ran = false;
  EXPECT_FALSE(uikit::RunOnUiThread([&] { ran = true; }));
  EXPECT_FALSE(ran);
  SetEvent(finish);
  ui.join();
  // The carrier of that thread is gone with it: nothing is queued any more.
  EXPECT_FALSE(uikit::PostToUiThread([] {}));
  EXPECT_FALSE(uikit::RunOnUiThread([&] { ran = true; }));
  EXPECT_FALSE(ran);
  CloseHandle(ready);
  CloseHandle(finish);
  uikit::MarkUiThread();  // the test thread serves the other tests
}

}  // namespace
