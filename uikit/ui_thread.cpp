#include "uikit/ui_thread.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "uikit/skin_store.h"

namespace uikit {

namespace {

constexpr UINT kRunPosted = WM_APP + 0x31;
constexpr UINT kRunWaited = WM_APP + 0x32;
constexpr UINT kRunLatest = WM_APP + 0x33;
constexpr wchar_t kCarrierClass[] = L"uikit.UiThreadCarrier";
// How often a waiting worker looks whether the UI thread still serves messages.
constexpr DWORD kWaitSliceMs = 50;

// A call a worker waits for. Whoever moves state away from kPending first decides: the UI
// thread runs the function, or the call is given up (by the worker, or by the end of its scope)
// and the function never runs.
struct WaitedCall {
  enum State : int { kPending, kTaken, kAbandoned };
  WaitedCall(const std::function<void()>& f, std::shared_ptr<UiWorkScopeState> s)
      : fn(f), scope(std::move(s)), done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WaitedCall() {
    if (done != nullptr) CloseHandle(done);
  }
  bool GiveUp() {
    int expected = kPending;
    if (!state.compare_exchange_strong(expected, kAbandoned)) return false;
    SetEvent(done);
    return true;
  }
  std::function<void()> fn;
  std::shared_ptr<UiWorkScopeState> scope;  // null: unscoped
  std::atomic<int> state{kPending};
  HANDLE done;
};

}  // namespace

struct UiWorkScopeState {
  std::mutex lock;
  std::atomic<bool> ended{false};                    // set under lock, read anywhere
  std::map<int, std::function<void()>> latest;       // coalesced posts still queued
  std::vector<std::shared_ptr<WaitedCall>> waiting;  // RunOnUiThread calls not yet run

  void Forget(const std::shared_ptr<WaitedCall>& call) {
    std::lock_guard<std::mutex> guard(lock);
    waiting.erase(std::remove(waiting.begin(), waiting.end(), call), waiting.end());
  }
};

struct UiWorkScopeAccess {
  static const std::shared_ptr<UiWorkScopeState>& State(UiWorkScope& scope) { return scope.state_; }
};

namespace {

struct PostedWork {
  std::shared_ptr<UiWorkScopeState> scope;  // null: unscoped
  std::function<void()> fn;
};

struct LatestWork {
  std::shared_ptr<UiWorkScopeState> scope;
  int slot;
};

std::atomic<DWORD> g_uiThread{0};
std::atomic<HWND> g_carrier{nullptr};
std::atomic<bool> g_loopEnded{false};

void RunWaitedCall(const std::shared_ptr<WaitedCall>& call) {
  if (call->scope != nullptr) {
    call->scope->Forget(call);
    // The scope ends on this thread only, so it cannot end between this test and the run.
    if (call->scope->ended.load()) {
      call->GiveUp();
      return;
    }
  }
  int expected = WaitedCall::kPending;
  if (call->state.compare_exchange_strong(expected, WaitedCall::kTaken)) {
    if (call->fn) call->fn();
    SetEvent(call->done);
  }
}

LRESULT CALLBACK CarrierProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunPosted) {
    std::unique_ptr<PostedWork> work(reinterpret_cast<PostedWork*>(lParam));
    if (work == nullptr || !work->fn) return 0;
    if (work->scope != nullptr && work->scope->ended.load()) return 0;  // dropped
    work->fn();
    return 0;
  }
  if (message == kRunLatest) {
    std::unique_ptr<LatestWork> work(reinterpret_cast<LatestWork*>(lParam));
    if (work == nullptr || work->scope == nullptr) return 0;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> guard(work->scope->lock);
      auto it = work->scope->latest.find(work->slot);
      if (work->scope->ended.load() || it == work->scope->latest.end()) return 0;
      fn = std::move(it->second);
      work->scope->latest.erase(it);
    }
    if (fn) fn();
    return 0;
  }
  if (message == kRunWaited) {
    auto* holder = reinterpret_cast<std::shared_ptr<WaitedCall>*>(lParam);
    std::shared_ptr<WaitedCall> call = std::move(*holder);
    delete holder;
    RunWaitedCall(call);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND CreateCarrier() {
  WNDCLASSEXW wc = {sizeof(wc)};
  if (!GetClassInfoExW(Instance(), kCarrierClass, &wc)) {
    wc = {sizeof(wc)};
    wc.lpfnWndProc = CarrierProc;
    wc.hInstance = Instance();
    wc.lpszClassName = kCarrierClass;
    RegisterClassExW(&wc);
  }
  return CreateWindowExW(0, kCarrierClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance(),
                         nullptr);
}

HWND LiveCarrier() {
  HWND carrier = g_carrier.load();
  return carrier != nullptr && IsWindow(carrier) ? carrier : nullptr;
}

bool Post(UINT message, void* work) {
  HWND carrier = LiveCarrier();
  return carrier != nullptr &&
         PostMessageW(carrier, message, 0, reinterpret_cast<LPARAM>(work)) != FALSE;
}

bool PostWork(std::shared_ptr<UiWorkScopeState> scope, std::function<void()> fn) {
  if (scope != nullptr && scope->ended.load()) return false;
  auto* work = new PostedWork{std::move(scope), std::move(fn)};
  if (!Post(kRunPosted, work)) {
    delete work;
    return false;
  }
  return true;
}

bool RunWaited(const std::shared_ptr<UiWorkScopeState>& scope, const std::function<void()>& fn) {
  if (IsUiThread()) {
    if (scope != nullptr && scope->ended.load()) return false;
    if (fn) fn();
    return true;
  }
  HWND carrier = LiveCarrier();
  if (carrier == nullptr || g_loopEnded.load()) return false;
  auto call = std::make_shared<WaitedCall>(fn, scope);
  if (call->done == nullptr) return false;
  if (scope != nullptr) {
    std::lock_guard<std::mutex> guard(scope->lock);
    if (scope->ended.load()) return false;
    scope->waiting.push_back(call);
  }
  auto* holder = new std::shared_ptr<WaitedCall>(call);
  if (!PostMessageW(carrier, kRunWaited, 0, reinterpret_cast<LPARAM>(holder))) {
    delete holder;
    if (scope != nullptr) scope->Forget(call);
    return false;
  }
  while (WaitForSingleObject(call->done, kWaitSliceMs) == WAIT_TIMEOUT) {
    if (!g_loopEnded.load() && IsWindow(carrier)) continue;
    if (call->GiveUp()) {
      if (scope != nullptr) scope->Forget(call);
      return false;
    }
    // Taken just now: it is running, so wait for its end.
    WaitForSingleObject(call->done, INFINITE);
    break;
  }
  return call->state.load() == WaitedCall::kTaken;
}

}  // namespace

void MarkUiThread() {
  const DWORD thread = GetCurrentThreadId();
  g_uiThread = thread;
  g_loopEnded = false;
  HWND carrier = LiveCarrier();
  if (carrier != nullptr && GetWindowThreadProcessId(carrier, nullptr) == thread) return;
  // A carrier of an earlier UI thread goes with that thread.
  if (carrier != nullptr) PostMessageW(carrier, WM_CLOSE, 0, 0);
  g_carrier = CreateCarrier();
}

void MarkUiThreadIfUnmarked() {
  if (g_uiThread.load() == 0 || LiveCarrier() == nullptr) MarkUiThread();
}

// A loop that starts again on the UI thread (a program run twice in one process) serves again.
void BeginUiLoop() {
  if (IsUiThread()) g_loopEnded = false;
}

void EndUiLoop() {
  if (IsUiThread()) g_loopEnded = true;
}

bool IsUiThread() {
  const DWORD thread = g_uiThread.load();
  return thread != 0 && thread == GetCurrentThreadId();
}

bool PostToUiThread(std::function<void()> fn) { return PostWork(nullptr, std::move(fn)); }

bool RunOnUiThread(const std::function<void()>& fn) { return RunWaited(nullptr, fn); }

UiWorkScope::UiWorkScope() : state_(std::make_shared<UiWorkScopeState>()) {}

UiWorkScope::~UiWorkScope() { End(); }

void UiWorkScope::End() {
  std::map<int, std::function<void()>> dropped;
  std::vector<std::shared_ptr<WaitedCall>> waiting;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->ended.load()) return;
    state_->ended = true;
    dropped.swap(state_->latest);
    waiting.swap(state_->waiting);
  }
  // A waiting worker learns at once that its call will not run; the dropped functions (and what
  // they hold) go here, on this thread.
  for (const std::shared_ptr<WaitedCall>& call : waiting) call->GiveUp();
}

bool UiWorkScope::IsEnded() const { return state_->ended.load(); }

bool PostToUiThread(UiWorkScope& scope, std::function<void()> fn) {
  return PostWork(UiWorkScopeAccess::State(scope), std::move(fn));
}

bool PostLatestToUiThread(UiWorkScope& scope, int slot, std::function<void()> fn) {
  const std::shared_ptr<UiWorkScopeState>& state = UiWorkScopeAccess::State(scope);
  std::function<void()> replaced;  // released outside the lock
  std::lock_guard<std::mutex> guard(state->lock);
  if (state->ended.load()) return false;
  auto it = state->latest.find(slot);
  if (it != state->latest.end()) {
    // Still queued: the item already posted runs the newest function.
    replaced = std::exchange(it->second, std::move(fn));
    return true;
  }
  // Posting does not wait for the UI thread, so holding the lock across it is short.
  auto* work = new LatestWork{state, slot};
  if (!Post(kRunLatest, work)) {
    delete work;
    return false;
  }
  state->latest.emplace(slot, std::move(fn));
  return true;
}

bool RunOnUiThread(UiWorkScope& scope, const std::function<void()>& fn) {
  return RunWaited(UiWorkScopeAccess::State(scope), fn);
}

uint32_t WaitServingUi(platform::Handle h, uint32_t timeoutMs) {
  if (!IsUiThread()) return WaitForSingleObject(h, timeoutMs);
  const ULONGLONG start = GetTickCount64();
  bool quit = false;
  WPARAM quitCode = 0;
  DWORD result = WAIT_TIMEOUT;
  while (true) {
    DWORD remaining = INFINITE;
    if (timeoutMs != INFINITE) {
      const ULONGLONG passed = GetTickCount64() - start;
      remaining = passed >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - passed);
    }
    HANDLE handles[] = {h};
    const DWORD woke =
        MsgWaitForMultipleObjectsEx(1, handles, remaining, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke != WAIT_OBJECT_0 + 1) {
      result = woke;  // the handle, the time-out, or a failure
      break;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Not this wait's to act on: the loop that called it sees it afterwards.
        quit = true;
        quitCode = msg.wParam;
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (remaining == 0) {
      result = WaitForSingleObject(h, 0);
      break;
    }
  }
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return result;
}

}  // namespace uikit
