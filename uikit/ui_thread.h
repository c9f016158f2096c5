// Running work on the UI thread: the thread that runs a kit window's messages owns its controls;
// a worker hands it a function instead of touching a control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/device_io.h"

namespace uikit {

// The thread that called it becomes the UI thread (the first window created does it too).
void MarkUiThread();
bool IsUiThread();

// Queues fn for the UI thread and returns at once; on the UI thread fn still runs later, from
// the message loop, never inside the call. False when no kit window exists to carry it.
bool PostToUiThread(std::function<void()> fn);
// Runs fn on the UI thread and waits until it has run; on the UI thread it runs at once.
// False (fn not run) when no kit window exists or the UI thread has ended its loop.
bool RunOnUiThread(const std::function<void()>& fn);

struct UiWorkScopeState;

// Work tied to the life of an object of the UI thread (a window): what is posted through the
// scope runs only while the scope lives. Once it ends (End or the destructor), work still queued
// is dropped unrun, later posts are refused, and workers waiting in RunOnUiThread for it get
// false at once. Created, ended and destroyed on the UI thread; neither copied nor moved.
class UiWorkScope {
 public:
  UiWorkScope();
  ~UiWorkScope();
  UiWorkScope(const UiWorkScope&) = delete;
  UiWorkScope& operator=(const UiWorkScope&) = delete;

  // Ends the scope before the object goes: an owner ends it first in its teardown, so that its
  // workers, still able to reach the scope, find it ended while the owner waits for them.
  void End();
  bool IsEnded() const;

 private:
  friend struct UiWorkScopeAccess;
  std::shared_ptr<UiWorkScopeState> state_;
};

// As the unscoped forms, for work of the scope; false (fn not run) once the scope has ended.
bool PostToUiThread(UiWorkScope& scope, std::function<void()> fn);
// Coalesced: a post of the same scope and slot that is still queued is replaced, so a fast
// worker (progress) keeps at most one item per slot queued and the latest value wins.
bool PostLatestToUiThread(UiWorkScope& scope, int slot, std::function<void()> fn);
// False when the scope has ended or ends while the call waits; it never waits for a scope that
// has ended.
bool RunOnUiThread(UiWorkScope& scope, const std::function<void()>& fn);

// On the UI thread: waits for h (a worker thread, an event) while still dispatching the
// thread's messages and running posted work, so that a worker inside RunOnUiThread cannot
// deadlock against the wait. WAIT_OBJECT_0 or WAIT_TIMEOUT (INFINITE waits without end), or
// WAIT_FAILED for a handle that cannot be waited for. A quit message that arrives meanwhile is
// kept for the loop that follows. Off the UI thread it is a plain wait.
uint32_t WaitServingUi(platform::Handle h, uint32_t timeoutMs);

}  // namespace uikit
