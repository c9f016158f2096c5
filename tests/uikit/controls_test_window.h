// A kit window for the control tests: built from a small layout text, shown at the top left of
// the screen, recording every notification it gets.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/kit_types.h"
#include "uikit/window.h"
#include "uikit/window_host.h"

namespace controls_test {

struct Note {
  std::wstring type;
  std::wstring sender;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class TestWindow : public uikit::Window, public uikit::NotifyListener {
 public:
  TestWindow() = default;
  ~TestWindow() override;

  // Builds the layout (UTF-8 text) and opens the window with that client size; false (with a
  // test failure) when the layout does not build or the window does not open.
  bool Open(std::string_view layout, SIZE client = {400, 300});

  uikit::WindowHost& Host() { return host_; }
  template <typename T>
  T* Find(std::wstring_view name) {
    return dynamic_cast<T*>(host_.FindControl(name));
  }

  // Notifications of one type (all when type is empty) since the last Clear.
  std::vector<Note> Notes(std::wstring_view type = {}) const;
  void ClearNotes() { notes_.clear(); }

  // A real mouse press and release at a client point of the window.
  void ClickAt(POINT point);

  void Notify(uikit::Notification& msg) override;
  const wchar_t* GetWindowClassName() const override { return L"ControlsTestWindow"; }

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  uikit::WindowHost host_;
  std::vector<Note> notes_;
};

// The client area as the kit draws it (its back buffer, without child windows).
class Snapshot {
 public:
  explicit Snapshot(uikit::WindowHost& host);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The pixel as a GDI colour; CLR_INVALID outside the picture.
  COLORREF At(int x, int y) const;
  // Pixels of the rectangle that have that colour.
  int Count(const RECT& area, COLORREF color) const;

 private:
  HBITMAP bitmap_ = nullptr;
  const uint32_t* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// Builds a control tree from layout text without a window (null on failure).
uikit::Control* BuildLayout(std::string_view layout, uikit::WindowHost* host = nullptr);

}  // namespace controls_test
