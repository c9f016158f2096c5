// Test driver for kit windows: finds controls by name, acts on them as a user would (through the
// same paths the mouse and keyboard take), reads their state, pumps messages until a condition
// holds, and saves screenshots. Runs on the UI thread (the test's thread).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace uikit {
class Control;
class WindowHost;
}  // namespace uikit

namespace uidriver {

class UiDriver {
 public:
  explicit UiDriver(uikit::WindowHost& host) : host_(&host) {}

  uikit::Control* Find(std::wstring_view name) const;  // null when absent
  bool Exists(std::wstring_view name) const { return Find(name) != nullptr; }

  // Each returns false when the control is missing, hidden, disabled or of another kind.
  // Click: a real mouse press and release at the control's centre (window messages).
  bool Click(std::wstring_view name);
  // Combo or list: select by position as a user choosing it (with "itemselect").
  bool SelectItem(std::wstring_view name, int index);
  // Option: select it as a click does.
  bool SelectOption(std::wstring_view name);
  // Key press (WM_KEYDOWN/WM_KEYUP) to the window.
  void PressKey(UINT virtualKey);

  // State readers; defaults when the control is missing.
  std::wstring Text(std::wstring_view name) const;
  bool IsEnabled(std::wstring_view name) const;
  bool IsVisible(std::wstring_view name) const;  // visible with all its parents
  std::wstring BkImage(std::wstring_view name) const;
  std::wstring NormalImage(std::wstring_view name) const;
  DWORD TextColor(std::wstring_view name) const;
  bool IsSelected(std::wstring_view name) const;  // option
  int CurSel(std::wstring_view name) const;       // combo, list, tab layout; -1 otherwise
  int ItemCount(std::wstring_view name) const;    // combo items, list rows, tab pages
  std::wstring ItemText(std::wstring_view name, int index) const;  // combo item
  std::wstring CellText(std::wstring_view name, int row, int column) const;  // list
  int ProgressValue(std::wstring_view name) const;
  RECT Rect(std::wstring_view name) const;  // window client coordinates

  // Pumps the thread's messages until done() holds or timeoutMs passes; the result of done().
  static bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 5000);
  // Pumps what is queued now.
  static void PumpPending();

  // Captures the window as it is on screen (child windows included) into a PNG file.
  bool SaveScreenshot(const std::wstring& pngPath) const;

 private:
  uikit::WindowHost* host_;
};

// A modal window started from a test: runs fn once the first window of class className is
// shown, from inside the modal loop (a posted function), so that the test can drive it.
void WhenWindowShown(const wchar_t* className, std::function<void(HWND)> fn);

}  // namespace uidriver
