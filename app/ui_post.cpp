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
  HANDLE handle = static_cast<HANDLE>(h);
  bool quit = false;
  WPARAM quitCode = 0;
  uint32_t result = WAIT_TIMEOUT;
  for (;;) {
    DWORD left = INFINITE;
    if (timeoutMs != INFINITE) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= timeoutMs) break;
      left = static_cast<DWORD>(timeoutMs - spent);
    }
    const DWORD woke = MsgWaitForMultipleObjects(1, &handle, FALSE, left, QS_ALLINPUT);
    if (woke != WAIT_OBJECT_0 + 1) {
      result = woke;
      break;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The quit belongs to the loop that owns it; it is handed back once the wait is over.
        quit = true;
        quitCode = msg.wParam;
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return result;
}

void PauseServingUi(uint32_t ms) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (never == nullptr) return;
  WaitForWorker(never, ms);
  CloseHandle(never);
}
