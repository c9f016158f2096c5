// A kit window for the core tests: a Window with its WindowHost, built from layout text, that
// records the notifications it gets.
#pragma once

#include <windows.h>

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

class KitWindow : public uikit::Window, public uikit::NotifyListener {
 public:
  KitWindow();
  ~KitWindow() override;

  // Builds the layout into the host and opens a visible window of that client size at the top
  // left of the screen; false when either fails.
  bool Open(std::string_view layout, SIZE client = {320, 240}, HWND owner = nullptr);

  uikit::WindowHost& Host() { return host_; }
  template <typename T = uikit::Control>
  T* Find(std::wstring_view name) {
    return dynamic_cast<T*>(host_.FindControl(name));
  }

  const std::vector<Heard>& HeardAll() const { return heard_; }
  std::vector<Heard> HeardOf(std::wstring_view type) const;
  void Forget() { heard_.clear(); }

  // Real mouse messages through the window procedure, at client points.
  void Press(POINT point);
  void Release(POINT point);

  void Notify(uikit::Notification& msg) override;
  const wchar_t* GetWindowClassName() const override { return L"KitCoreTestWindow"; }

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  uikit::WindowHost host_;
  std::vector<Heard> heard_;
  std::unique_ptr<uikit::XmlElement> layout_;
};

POINT CentreOf(const RECT& rect);

}  // namespace kit_test
