// Running work on the UI thread: the thread that runs a kit window's messages owns its controls;
// a worker hands it a function instead of touching a control.
#pragma once

#include <functional>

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

}  // namespace uikit
