// Work handed to the UI thread: RunOnUiThread waits for the function, PostToUiThread queues it
// for the message loop, and a UI thread that has ended its loop runs nothing. Work of a scope
// runs only while the scope lives; coalesced posts keep one item queued; a UI thread that waits
// for a worker with WaitServingUi still serves it.
#include "uikit/ui_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/uidriver/ui_driver.h"
#include "uikit/window.h"

namespace {

using uidriver::UiDriver;

// Generous bounds against a hang; no test measures time with them.
constexpr DWORD kNoHangMs = 60000;

// A worker thread with a real thread handle, which WaitServingUi can wait for.
class Worker {
 public:
  explicit Worker(std::function<void()> fn) : fn_(std::move(fn)) {
    handle_ = CreateThread(nullptr, 0, &Worker::Run, this, 0, nullptr);
  }
  ~Worker() {
    if (handle_ == nullptr) return;
    if (WaitForSingleObject(handle_, kNoHangMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the worker hangs";
      return;  // left running: ending it by force could leave a lock held
    }
    CloseHandle(handle_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  HANDLE Handle() const { return handle_; }
  // A plain wait: the UI thread serves nothing meanwhile.
  bool Finishes() const { return WaitForSingleObject(handle_, kNoHangMs) == WAIT_OBJECT_0; }

 private:
  static DWORD WINAPI Run(void* self) {
    static_cast<Worker*>(self)->fn_();
    return 0;
  }
  std::function<void()> fn_;
  HANDLE handle_ = nullptr;
};

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE Handle() const { return handle_; }
  void Set() { SetEvent(handle_); }

 private:
  HANDLE handle_;
};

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

// Each way of handing a scope work, for the tables below.
struct Handing {
  const char* label;
  bool (*hand)(uikit::UiWorkScope& scope, std::function<void()> fn);
};
const Handing kHandings[] = {
    {"PostToUiThread",
     [](uikit::UiWorkScope& s, std::function<void()> fn) {
       return uikit::PostToUiThread(s, std::move(fn));
     }},
    {"PostLatestToUiThread",
     [](uikit::UiWorkScope& s, std::function<void()> fn) {
       return uikit::PostLatestToUiThread(s, 7, std::move(fn));
     }},
};

TEST(UiWorkScope, WorkStillQueuedWhenTheScopeIsDestroyedNeverRuns) {
  uikit::MarkUiThread();
  UiDriver::PumpPending();
  for (const Handing& h : kHandings) {
    SCOPED_TRACE(h.label);
    for (const bool destroyFirst : {false, true}) {
      SCOPED_TRACE(destroyFirst ? "scope destroyed before the queue is served" : "scope alive");
      auto scope = std::make_unique<uikit::UiWorkScope>();
      std::atomic<int> ran{0};
      std::atomic<bool> posted{false};
      {
        Worker worker([&] { posted = h.hand(*scope, [&] { ++ran; }); });
        ASSERT_TRUE(worker.Finishes());
      }
      EXPECT_TRUE(posted);
      if (destroyFirst) scope.reset();
      UiDriver::PumpPending();
      EXPECT_EQ(ran.load(), destroyFirst ? 0 : 1);
    }
  }
}

TEST(UiWorkScope, AnEndedScopeTakesNoWork) {
  uikit::MarkUiThread();
  UiDriver::PumpPending();
  uikit::UiWorkScope scope;
  EXPECT_FALSE(scope.IsEnded());
  scope.End();
  EXPECT_TRUE(scope.IsEnded());
  std::atomic<int> ran{0};
  for (const Handing& h : kHandings) {
    SCOPED_TRACE(h.label);
    std::atomic<bool> posted{true};
    Worker worker([&] { posted = h.hand(scope, [&] { ++ran; }); });
    ASSERT_TRUE(worker.Finishes());
    EXPECT_FALSE(posted);
  }
  std::atomic<bool> fromWorker{true};
  {
    Worker worker([&] { fromWorker = uikit::RunOnUiThread(scope, [&] { ++ran; }); });
    ASSERT_TRUE(worker.Finishes()) << "a worker never waits for an ended scope";
  }
  EXPECT_FALSE(fromWorker);
  EXPECT_FALSE(uikit::RunOnUiThread(scope, [&] { ++ran; })) << "on the UI thread";
  UiDriver::PumpPending();
  EXPECT_EQ(ran.load(), 0);
}

// The UI thread ends the scope without serving messages while a worker waits in RunOnUiThread:
// the worker is let go at once with false, and the call never runs.
TEST(UiWorkScope, EndingTheScopeReleasesAWorkerWaitingForIt) {
  uikit::MarkUiThread();
  UiDriver::PumpPending();
  auto scope = std::make_unique<uikit::UiWorkScope>();
  std::atomic<int> ran{0};
  std::atomic<bool> result{true};
  Worker worker([&] { result = uikit::RunOnUiThread(*scope, [&] { ++ran; }); });
  // The worker's call is queued once a posted message arrives (and if anything else woke the
  // wait first, the scope ends before the call: false all the same).
  MsgWaitForMultipleObjects(0, nullptr, FALSE, kNoHangMs, QS_POSTMESSAGE);
  scope.reset();
  ASSERT_TRUE(worker.Finishes());
  EXPECT_FALSE(result);
  UiDriver::PumpPending();
  EXPECT_EQ(ran.load(), 0);
}

TEST(WaitServingUi, AWorkerInsideRunOnUiThreadCompletesWhileTheUiThreadWaitsForIt) {
  uikit::MarkUiThread();
  const DWORD ui = GetCurrentThreadId();
  uikit::UiWorkScope scope;
  std::atomic<DWORD> scopedOn{0}, plainOn{0};
  std::atomic<bool> scopedResult{false}, plainResult{false};
  Worker worker([&] {
    scopedResult = uikit::RunOnUiThread(scope, [&] { scopedOn = GetCurrentThreadId(); });
    plainResult = uikit::RunOnUiThread([&] { plainOn = GetCurrentThreadId(); });
  });
  EXPECT_EQ(uikit::WaitServingUi(worker.Handle(), kNoHangMs), WAIT_OBJECT_0);
  EXPECT_TRUE(scopedResult);
  EXPECT_TRUE(plainResult);
  EXPECT_EQ(scopedOn.load(), ui);
  EXPECT_EQ(plainOn.load(), ui);
}

TEST(WaitServingUi, RunsPostedWorkKeepsTheQuitMessageAndTimesOut) {
  uikit::MarkUiThread();
  UiDriver::PumpPending();
  uikit::UiWorkScope scope;
  {
    // The event is set only by work that the waiting thread itself runs.
    Event ready;
    Worker worker([&] { uikit::PostToUiThread(scope, [&] { ready.Set(); }); });
    ASSERT_TRUE(worker.Finishes());
    PostQuitMessage(3);
    EXPECT_EQ(uikit::WaitServingUi(ready.Handle(), kNoHangMs), WAIT_OBJECT_0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
        << "the quit message is left for the loop";
    EXPECT_EQ(msg.wParam, 3u);
  }
  {
    Event never;
    EXPECT_EQ(uikit::WaitServingUi(never.Handle(), 0), static_cast<uint32_t>(WAIT_TIMEOUT));
    EXPECT_EQ(uikit::WaitServingUi(never.Handle(), 20), static_cast<uint32_t>(WAIT_TIMEOUT));
  }
}

// A fast worker reports 10,000 times while the UI thread serves nothing: the posts never wait
// for the UI thread, each slot keeps one item queued, and that item runs the last value.
TEST(PostLatestToUiThread, AFastWorkerKeepsOneItemPerSlotAndTheLastValueWins) {
  uikit::MarkUiThread();
  UiDriver::PumpPending();
  uikit::UiWorkScope scope;
  constexpr int kReports = 10000;
  constexpr int kPercent = 0, kStatus = 1;  // slots
  int percentRuns = 0, statusRuns = 0, percent = -1;
  std::wstring status;
  std::atomic<int> refused{0};
  {
    Worker worker([&] {
      for (int i = 0; i < kReports; ++i) {
        if (!uikit::PostLatestToUiThread(scope, kPercent, [&, i] {
              ++percentRuns;
              percent = i;
            })) {
          ++refused;
        }
        if (!uikit::PostLatestToUiThread(scope, kStatus, [&, i] {
              ++statusRuns;
              status = L"step " + std::to_wstring(i);
            })) {
          ++refused;
        }
      }
    });
    ASSERT_TRUE(worker.Finishes()) << "posting waited for the UI thread";
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(percentRuns, 0) << "nothing runs inside the posts";
  UiDriver::PumpPending();
  EXPECT_EQ(percentRuns, 1);
  EXPECT_EQ(statusRuns, 1);
  EXPECT_EQ(percent, kReports - 1);
  EXPECT_EQ(status, L"step 9999");

  // Once served, the slot queues anew.
  ASSERT_TRUE(uikit::PostLatestToUiThread(scope, kPercent, [&] { percent = 100; }));
  UiDriver::PumpPending();
  EXPECT_EQ(percent, 100);
}

}  // namespace
