// The window base of the kit: registers its window class (name and style from the subclass),
// routes messages to HandleMessage, calls OnFinalMessage after the last one, and offers modal
// showing with a result, centring and the icon. RunMessageLoop serves the program's windows.
#pragma once

#include <windows.h>

namespace uikit {

class Window {
 public:
  Window() = default;
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND GetHWND() const { return window_; }
  operator HWND() const { return window_; }

  // Creates the window; WM_CREATE reaches HandleMessage. Null on failure.
  HWND Create(HWND owner, const wchar_t* name, DWORD style, DWORD exStyle, int x = CW_USEDEFAULT,
              int y = CW_USEDEFAULT, int width = CW_USEDEFAULT, int height = CW_USEDEFAULT);
  void ShowWindow(bool show = true, bool takeFocus = true);
  // Disables the owner, runs a message loop until this window is destroyed and returns the
  // result given to Close, or the dismiss result when it was closed otherwise (the system menu,
  // Alt+F4, the taskbar, WM_CLOSE). The object may already be deleted (OnFinalMessage) when this
  // returns.
  UINT ShowModal();
  // Ends the window (WM_CLOSE) with a result for ShowModal.
  void Close(UINT result = IDOK);
  // What ShowModal returns for a close that does not come through Close; IDCANCEL unless set.
  void SetDismissResult(UINT result);
  // Centres over the owner, or over the work area of its monitor without owner.
  void CenterWindow();
  // The icon resource of the program module as big and small window icon.
  void SetIcon(UINT resourceId);

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  LRESULT PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  // The window class: its name, the name of a system class to superclass (null: none), its
  // class style.
  virtual const wchar_t* GetWindowClassName() const = 0;
  virtual const wchar_t* GetSuperClassName() const;
  virtual UINT GetClassStyle() const;

 protected:
  // Default: DefWindowProc (or the superclass's procedure).
  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // After WM_NCDESTROY, when the handle is already gone.
  virtual void OnFinalMessage(HWND window);

  LRESULT CallDefault(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool RegisterWindowClass();

  HWND window_ = nullptr;
  WNDPROC superProc_ = nullptr;
  UINT* modalResult_ = nullptr;  // the running ShowModal's result slot
  bool disabledOwner_ = false;   // that ShowModal disabled the owner (and enables it again)
  UINT dismissResult_ = IDCANCEL;
  UINT closeResult_ = IDCANCEL;  // given to Close
  bool closeAsked_ = false;      // a Close is under way
};

// Serves the messages of the thread until WM_QUIT; returns its exit code.
int RunMessageLoop();

}  // namespace uikit
