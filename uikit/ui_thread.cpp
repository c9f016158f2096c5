#include "uikit/ui_thread.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "uikit/skin_store.h"

namespace uikit {

namespace {

constexpr UINT kRunPosted = WM_APP + 0x31;
constexpr UINT kRunWaited = WM_APP + 0x32;
constexpr wchar_t kCarrierClass[] = L"uikit.UiThreadCarrier";
// How often a waiting worker looks whether the UI thread still serves messages.
constexpr DWORD kWaitSliceMs = 50;

// A call a worker waits for. Whoever moves state away from kPending first decides: the UI
// thread runs the function, or the worker gives up and the function never runs.
struct WaitedCall {
  enum State : int { kPending, kTaken, kAbandoned };
  explicit WaitedCall(const std::function<void()>& f)
      : fn(f), done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WaitedCall() {
    if (done != nullptr) CloseHandle(done);
  }
  std::function<void()> fn;
  std::atomic<int> state{kPending};
  HANDLE done;
};

std::atomic<DWORD> g_uiThread{0};
std::atomic<HWND> g_carrier{nullptr};
std::atomic<bool> g_loopEnded{false};

LRESULT CALLBACK CarrierProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunPosted) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lParam));
    if (fn && *fn) (*fn)();
    return 0;
  }
  if (message == kRunWaited) {
    auto* holder = reinterpret_cast<std::shared_ptr<WaitedCall>*>(lParam);
    std::shared_ptr<WaitedCall> call = std::move(*holder);
    delete holder;
    int expected = WaitedCall::kPending;
    if (call->state.compare_exchange_strong(expected, WaitedCall::kTaken)) {
      if (call->fn) call->fn();
      SetEvent(call->done);
    }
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

bool PostToUiThread(std::function<void()> fn) {
  HWND carrier = LiveCarrier();
  if (carrier == nullptr) return false;
  auto* posted = new std::function<void()>(std::move(fn));
  if (!PostMessageW(carrier, kRunPosted, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return false;
  }
  return true;
}

bool RunOnUiThread(const std::function<void()>& fn) {
  if (IsUiThread()) {
    if (fn) fn();
    return true;
  }
  HWND carrier = LiveCarrier();
  if (carrier == nullptr || g_loopEnded.load()) return false;
  auto call = std::make_shared<WaitedCall>(fn);
  if (call->done == nullptr) return false;
  auto* holder = new std::shared_ptr<WaitedCall>(call);
  if (!PostMessageW(carrier, kRunWaited, 0, reinterpret_cast<LPARAM>(holder))) {
    delete holder;
    return false;
  }
  while (WaitForSingleObject(call->done, kWaitSliceMs) == WAIT_TIMEOUT) {
    if (!g_loopEnded.load() && IsWindow(carrier)) continue;
    int expected = WaitedCall::kPending;
    if (call->state.compare_exchange_strong(expected, WaitedCall::kAbandoned)) return false;
    // Taken just now: it is running, so wait for its end.
    WaitForSingleObject(call->done, INFINITE);
    break;
  }
  return true;
}

}  // namespace uikit
