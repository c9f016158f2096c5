/*
 * Ties a Win32 window to a C++ object and runs the message loops around it. Create hands the
 * object to CreateWindowExW, WindowProc stores it in the window's user data at WM_NCCREATE, and
 * messages then reach the virtual HandleMessage until WM_NCDESTROY parts the two. ShowModal lends
 * the object a pointer to a local result, which WindowProc fills at WM_NCDESTROY from what Close
 * recorded or from the dismiss result. OnFinalMessage comes last and may delete the object.
 */
#include "uikit/window.h"

#include "uikit/skin_store.h"
#include "uikit/ui_thread.h"

namespace uikit {

namespace {

HWND OwnerOf(HWND window) { return GetWindow(window, GW_OWNER); }

}  // namespace

// ui_thread.cpp: the first window marks its thread; the end of the loop is noted there.
void MarkUiThreadIfUnmarked();
void BeginUiLoop();
void EndUiLoop();

const wchar_t* Window::GetSuperClassName() const { return nullptr; }

UINT Window::GetClassStyle() const { return 0; }

bool Window::RegisterWindowClass() {
  const wchar_t* name = GetWindowClassName();
  const wchar_t* super = GetSuperClassName();
  HINSTANCE instance = Instance();
  WNDCLASSEXW existing = {sizeof(existing)};
  if (super != nullptr) {
    WNDCLASSEXW base = {sizeof(base)};
    if (!GetClassInfoExW(nullptr, super, &base) && !GetClassInfoExW(instance, super, &base)) {
      return false;
    }
    // Set before the early return below, because the procedure is kept per object: a second window
    // of an already registered class needs it as well.
    superProc_ = base.lpfnWndProc;
    if (GetClassInfoExW(instance, name, &existing)) return true;
    // The superclass's style, extra bytes and cursor stay in the copy; only the procedure, module,
    // name and menu are replaced.
    base.cbSize = sizeof(base);
    base.lpfnWndProc = &Window::WindowProc;
    base.hInstance = instance;
    base.lpszClassName = name;
    base.lpszMenuName = nullptr;
    // A class registered by another thread since the lookup above also counts as success.
    return RegisterClassExW(&base) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  if (GetClassInfoExW(instance, name, &existing)) return true;
  WNDCLASSEXW wc = {sizeof(wc)};
  wc.style = GetClassStyle();
  wc.lpfnWndProc = &Window::WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND Window::Create(HWND owner, const wchar_t* name, DWORD style, DWORD exStyle, int x, int y,
                    int width, int height) {
  MarkUiThreadIfUnmarked();
  if (!RegisterWindowClass()) return nullptr;
  // An object whose earlier window ended through Close starts fresh, so that old result is not
  // reported for the new window.
  closeAsked_ = false;
  HWND created = CreateWindowExW(exStyle, GetWindowClassName(), name, style, x, y, width, height,
                                 owner, nullptr, Instance(), this);
  // Tests only the local handle: a window refused during creation may already have gone through
  // OnFinalMessage, which may delete the object.
  return created != nullptr && IsWindow(created) ? created : nullptr;
}

void Window::ShowWindow(bool show, bool takeFocus) {
  if (window_ == nullptr) return;
  ::ShowWindow(window_, show ? (takeFocus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

UINT Window::ShowModal() {
  HWND self = window_;
  if (self == nullptr || !IsWindow(self)) return IDCANCEL;
  // Returned as it stands when WM_QUIT or a GetMessageW failure ends the loop before the window is
  // destroyed.
  UINT result = dismissResult_;
  modalResult_ = &result;
  HWND owner = OwnerOf(self);
  // An owner that is already disabled, for example by an outer modal window, is left alone here
  // and so is not enabled on the way out.
  const bool disableOwner = owner != nullptr && IsWindowEnabled(owner);
  disabledOwner_ = disableOwner;
  ShowWindow(true, true);
  if (disableOwner) EnableWindow(owner, FALSE);
  // The object may be gone (OnFinalMessage) once its window is: only locals from here on.
  MSG msg;
  while (IsWindow(self)) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // GetMessageW has consumed WM_QUIT; it is posted again so that the enclosing loop ends too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // After an ordinary close WindowProc has already enabled the owner; this covers a loop that
  // ended with the window still there.
  if (disableOwner && IsWindow(owner) && !IsWindowEnabled(owner)) {
    EnableWindow(owner, TRUE);
    SetActiveWindow(owner);
  }
  if (IsWindow(self)) {
    // Left by WM_QUIT with the window still there: it no longer reports to this loop.
    if (auto* still = reinterpret_cast<Window*>(GetWindowLongPtrW(self, GWLP_USERDATA))) {
      // The pointer leads to a local of this call, so a WM_NCDESTROY arriving after the return
      // would write to a dead stack frame.
      still->modalResult_ = nullptr;
      still->disabledOwner_ = false;
    }
  }
  return result;
}

void Window::Close(UINT result) {
  if (window_ == nullptr) return;
  closeResult_ = result;
  closeAsked_ = true;
  // Posted: the caller is often a notification inside this window's own message handling.
  ::PostMessageW(window_, WM_CLOSE, 0, 0);
}

void Window::SetDismissResult(UINT result) { dismissResult_ = result; }

void Window::CenterWindow() {
  if (window_ == nullptr) return;
  RECT frame;
  GetWindowRect(window_, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  MONITORINFO monitor = {sizeof(monitor)};
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT work = monitor.rcWork;
  RECT center = work;
  HWND owner = OwnerOf(window_);
  if (owner != nullptr && IsWindowVisible(owner) && !IsIconic(owner)) GetWindowRect(owner, &center);
  // An owner from 100 to 900 and a window 400 wide give 100 + (800 - 400) / 2 = 300.
  int x = center.left + (center.right - center.left - width) / 2;
  int y = center.top + (center.bottom - center.top - height) / 2;
  // Kept on the work area where it fits.
  if (x + width > work.right) x = work.right - width;
  if (y + height > work.bottom) y = work.bottom - height;
  // Left and top are corrected last and so win when the window is larger than the work area: 1200
  // wide on 0 to 1000 gives -200 above, then 0.
  if (x < work.left) x = work.left;
  if (y < work.top) y = work.top;
  SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Window::SetIcon(UINT resourceId) {
  if (window_ == nullptr) return;
  // LR_SHARED leaves the icons to the system, so they must not be destroyed here.
  auto load = [resourceId](int cx, int cy) {
    return static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(resourceId), IMAGE_ICON,
                                         GetSystemMetrics(cx), GetSystemMetrics(cy),
                                         LR_DEFAULTCOLOR | LR_SHARED));
  };
  if (HICON big = load(SM_CXICON, SM_CYICON)) {
    ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  }
  if (HICON small = load(SM_CXSMICON, SM_CYSMICON)) {
    ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
}

LRESULT Window::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageW(window_, message, wParam, lParam);
}

LRESULT Window::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(window_, message, wParam, lParam);
}

LRESULT Window::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return CallDefault(message, wParam, lParam);
}

void Window::OnFinalMessage(HWND /*window*/) {}

LRESULT Window::CallDefault(UINT message, WPARAM wParam, LPARAM lParam) {
  if (superProc_ != nullptr) return CallWindowProcW(superProc_, window_, message, wParam, lParam);
  return DefWindowProcW(window_, message, wParam, lParam);
}

LRESULT CALLBACK Window::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* self = nullptr;
  if (message == WM_NCCREATE) {
    self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    if (self != nullptr) {
      // Set before the first HandleMessage call, since CallDefault needs the handle during
      // creation.
      self->window_ = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
  } else {
    self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  }
  // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, have no object yet.
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);

  if (message == WM_CLOSE && self->modalResult_ != nullptr) {
    // The owner is enabled again before the window goes, so that it becomes the active window
    // and does not fall behind other programs; a close that is refused disables it again.
    HWND owner = OwnerOf(window);
    const bool reenable = self->disabledOwner_ && owner != nullptr && !IsWindowEnabled(owner);
    if (reenable) EnableWindow(owner, TRUE);
    const LRESULT result = self->HandleMessage(message, wParam, lParam);
    // The window is tested before self is touched: if the handler destroyed it, OnFinalMessage may
    // have deleted the object.
    if (IsWindow(window)) {
      if (reenable) EnableWindow(owner, FALSE);
      // After a refused close, a later one from the system menu must report the dismiss result and
      // not the value given to Close.
      self->closeAsked_ = false;
    } else if (reenable) {
      SetActiveWindow(owner);
    }
    return result;
  }
  // Reached with the owner still disabled when the window is destroyed without WM_CLOSE, as by a
  // direct DestroyWindow.
  if (message == WM_DESTROY && self->modalResult_ != nullptr && self->disabledOwner_) {
    HWND owner = OwnerOf(window);
    if (owner != nullptr && !IsWindowEnabled(owner)) EnableWindow(owner, TRUE);
  }
  if (message == WM_NCDESTROY) {
    // The handler sees this last message with the handle and user data still in place; they are
    // cleared afterwards.
    const LRESULT result = self->HandleMessage(message, wParam, lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    if (self->modalResult_ != nullptr) {
      *self->modalResult_ = self->closeAsked_ ? self->closeResult_ : self->dismissResult_;
    }
    // All links are cleared before OnFinalMessage, so an object that survives it can be created
    // again.
    self->modalResult_ = nullptr;
    self->disabledOwner_ = false;
    self->window_ = nullptr;
    self->OnFinalMessage(window);  // may delete self
    return result;
  }
  return self->HandleMessage(message, wParam, lParam);
}

int RunMessageLoop() {
  BeginUiLoop();
  MSG msg = {};
  while (true) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Workers waiting in RunOnUiThread see this mark at their next look and give up calls not yet
  // started.
  EndUiLoop();
  return static_cast<int>(msg.wParam);
}

}  // namespace uikit
