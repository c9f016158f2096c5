// A kit window for the tests: a Window with its WindowHost, built from layout text, that
// records the notifications it gets; and the picture of a window as the kit draws it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/kit_types.h"
#include "uikit/window.h"
#include "uikit/window_host.h"
#include "uikit/xml_document.h"

namespace kit_test {

struct Heard {
  std::wstring type;
  std::wstring sender;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Parses UTF-8 layout text; null (with a test failure) when it is not well-formed.
std::unique_ptr<uikit::XmlElement> ParseLayout(std::string_view text);

// Builds a control tree from UTF-8 layout text, with the Window element's settings going to
// the host when there is one; the caller owns the tree. Null (with a test failure) on failure.
uikit::Control* BuildLayout(std::string_view text, uikit::WindowHost* host = nullptr);

// Keeps every notification of the hosts it listens to, in order.
class NotifyRecorder : public uikit::NotifyListener {
 public:
  void Notify(uikit::Notification& msg) override;

  const std::vector<Heard>& HeardAll() const { return heard_; }
  std::vector<Heard> HeardOf(std::wstring_view type) const;
  void Forget() { heard_.clear(); }

 private:
  std::vector<Heard> heard_;
};

class KitWindow : public uikit::Window, public NotifyRecorder {
 public:
  KitWindow();
  ~KitWindow() override;

  // Builds the layout into the host and opens a visible window of that client size at the top
  // left of the screen, painted and with no message left waiting; false when either fails.
  bool Open(std::string_view layout, SIZE client = {320, 240}, HWND owner = nullptr);
  // Gives the open window that client size (its frame grows by the border).
  bool Resize(SIZE client);

  uikit::WindowHost& Host() { return host_; }
  template <typename T = uikit::Control>
  T* Find(std::wstring_view name) {
    return dynamic_cast<T*>(host_.FindControl(name));
  }

  // Real mouse messages through the window procedure, at client points; Click is a press and
  // a release at the same point.
  void Press(POINT point);
  void Release(POINT point);
  void Click(POINT point);

  const wchar_t* GetWindowClassName() const override { return L"KitCoreTestWindow"; }

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  uikit::WindowHost host_;
};

POINT CentreOf(const RECT& rect);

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

}  // namespace kit_test
