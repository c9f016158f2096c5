/*
 * Passes work and waits on to the kit's UI-thread functions, handing over the owner's scope
 * wherever work is queued or run.
 */
#include "app/ui_post.h"

#include <windows.h>

bool PostUi(UiWorkOwner& owner, std::function<void()> fn) {
  return uikit::PostToUiThread(owner.Scope(), std::move(fn));
}

bool PostLatestUi(UiWorkOwner& owner, int slot, std::function<void()> fn) {
  return uikit::PostLatestToUiThread(owner.Scope(), slot, std::move(fn));
}

bool RunUi(UiWorkOwner& owner, const std::function<void()>& fn) {
  return uikit::RunOnUiThread(owner.Scope(), fn);
}

uint32_t WaitForWorker(platform::Handle h, uint32_t timeoutMs) {
  return uikit::WaitServingUi(h, timeoutMs);
}

void PauseServingUi(uint32_t ms) {
  // Nothing signals this event, so the wait lasts the full ms while messages are served. If it
  // cannot be created, there is no pause.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (never == nullptr) return;
  WaitForWorker(never, ms);
  CloseHandle(never);
}
