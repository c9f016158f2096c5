#include "app/ui_post.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>

#include "uikit/ui_thread.h"

struct UiWorkOwner::State {
  std::atomic<bool> alive{true};
  std::mutex lock;
  std::map<int, std::function<void()>> latest;  // per slot, the work not yet run
};

UiWorkOwner::UiWorkOwner() : state_(std::make_shared<State>()) {}

UiWorkOwner::~UiWorkOwner() { state_->alive = false; }

bool PostUi(UiWorkOwner& owner, std::function<void()> fn) {
  std::shared_ptr<UiWorkOwner::State> state = owner.state_;
  if (!state->alive) return false;
  return uikit::PostToUiThread([state, fn = std::move(fn)] {
    if (state->alive && fn) fn();
  });
}

bool PostLatestUi(UiWorkOwner& owner, int slot, std::function<void()> fn) {
  std::shared_ptr<UiWorkOwner::State> state = owner.state_;
  if (!state->alive) return false;
  {
    std::lock_guard<std::mutex> hold(state->lock);
    auto [it, fresh] = state->latest.insert_or_assign(slot, std::move(fn));
    (void)it;
    // A runner for this slot is already queued: it will take the newer work.
    if (!fresh) return true;
  }
  const bool posted = uikit::PostToUiThread([state, slot] {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> hold(state->lock);
      auto it = state->latest.find(slot);
      if (it == state->latest.end()) return;
      work = std::move(it->second);
      state->latest.erase(it);
    }
    if (state->alive && work) work();
  });
  if (!posted) {
    std::lock_guard<std::mutex> hold(state->lock);
    state->latest.erase(slot);
  }
  return posted;
}

bool RunUi(UiWorkOwner& owner, const std::function<void()>& fn) {
  std::shared_ptr<UiWorkOwner::State> state = owner.state_;
  if (!state->alive) return false;
  bool ran = false;
  const bool served = uikit::RunOnUiThread([&] {
    if (!state->alive) return;
    fn();
    ran = true;
  });
  return served && ran;
}

uint32_t WaitForWorker(platform::Handle h, uint32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD left = INFINITE;
    if (timeoutMs != INFINITE) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= timeoutMs) return WAIT_TIMEOUT;
      left = static_cast<DWORD>(timeoutMs - spent);
    }
    HANDLE handle = static_cast<HANDLE>(h);
    const DWORD woke = MsgWaitForMultipleObjects(1, &handle, FALSE, left, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) return WAIT_OBJECT_0;
    if (woke == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    if (woke == WAIT_FAILED) return WAIT_FAILED;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Keep the quit for the loop that owns it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

void PauseServingUi(uint32_t ms) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (never == nullptr) return;
  WaitForWorker(never, ms);
  CloseHandle(never);
}
