// The one place where the program's workers hand work to the UI thread and where the UI thread
// waits for a worker. Work is handed on behalf of an owner (the main window): once the owner is
// gone, work it still had queued is dropped instead of running on a deleted object. The kit's
// work scope does the bookkeeping; this names what the program uses of it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/device_io.h"
#include "uikit/ui_thread.h"

class UiWorkOwner {
 public:
  UiWorkOwner() = default;
  ~UiWorkOwner() = default;  // queued work of this owner no longer runs
  UiWorkOwner(const UiWorkOwner&) = delete;
  UiWorkOwner& operator=(const UiWorkOwner&) = delete;

  // Ends the owner's work before the owner goes (its teardown, before it waits for workers).
  void End() { scope_.End(); }
  uikit::UiWorkScope& Scope() { return scope_; }

 private:
  uikit::UiWorkScope scope_;
};

// Queues fn for the UI thread; false when nothing can carry it. On the UI thread it still runs
// later, from the message loop.
bool PostUi(UiWorkOwner& owner, std::function<void()> fn);
// As PostUi, but of the work queued under one slot only the latest runs (progress values that a
// fast worker reports more often than the screen can show them).
bool PostLatestUi(UiWorkOwner& owner, int slot, std::function<void()> fn);
// Runs fn on the UI thread and waits for it; on the UI thread it runs at once. False (fn not
// run) when the owner is gone or the UI thread no longer serves.
bool RunUi(UiWorkOwner& owner, const std::function<void()>& fn);
// The UI thread's wait for a worker: serves the thread's messages (and so the work workers hand
// it) while it waits. WAIT_OBJECT_0 or WAIT_TIMEOUT.
uint32_t WaitForWorker(platform::Handle h, uint32_t timeoutMs);
// A pause of the UI thread that keeps serving its messages.
void PauseServingUi(uint32_t ms);
