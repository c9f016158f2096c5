#include "tests/uikit/kit_window.h"

#include <gtest/gtest.h>

#include "uikit/control.h"
#include "uikit/layout_builder.h"

namespace kit_test {

namespace {

LPARAM At(POINT p) {
  return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(p.x)),
                    static_cast<WORD>(static_cast<SHORT>(p.y)));
}

}  // namespace

std::unique_ptr<uikit::XmlElement> ParseLayout(std::string_view text) {
  uikit::XmlDocument document;
  uikit::XmlError error;
  if (document.Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &error) !=
      uikit::XmlResult::kOk) {
    ADD_FAILURE() << "layout does not parse at line " << error.line;
    return nullptr;
  }
  return document.TakeRoot();
}

KitWindow::KitWindow() = default;

KitWindow::~KitWindow() {
  host_.RemoveNotifier(this);
  if (GetHWND() != nullptr) DestroyWindow(GetHWND());
}

bool KitWindow::Open(std::string_view layout, SIZE client, HWND owner) {
  layout_ = ParseLayout(layout);
  if (layout_ == nullptr) return false;
  RECT frame = {0, 0, client.cx, client.cy};
  AdjustWindowRectEx(&frame, WS_POPUP | WS_BORDER, FALSE, 0);
  if (Create(owner, L"kit test", WS_POPUP | WS_BORDER, 0, 0, 0, frame.right - frame.left,
             frame.bottom - frame.top) == nullptr) {
    ADD_FAILURE() << "the window does not open";
    return false;
  }
  uikit::LayoutBuilder builder;
  uikit::Control* root = builder.Create(*layout_, nullptr, &host_);
  if (root == nullptr) {
    ADD_FAILURE() << "the layout builds nothing";
    return false;
  }
  host_.AttachRoot(root);
  host_.AddNotifier(this);
  ShowWindow(true, false);
  UpdateWindow(GetHWND());
  return true;
}

std::vector<Heard> KitWindow::HeardOf(std::wstring_view type) const {
  std::vector<Heard> out;
  for (const Heard& h : heard_) {
    if (h.type == type) out.push_back(h);
  }
  return out;
}

void KitWindow::Press(POINT point) {
  ::SendMessageW(GetHWND(), WM_MOUSEMOVE, 0, At(point));
  ::SendMessageW(GetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, At(point));
}

void KitWindow::Release(POINT point) {
  ::SendMessageW(GetHWND(), WM_MOUSEMOVE, MK_LBUTTON, At(point));
  ::SendMessageW(GetHWND(), WM_LBUTTONUP, 0, At(point));
}

void KitWindow::Notify(uikit::Notification& msg) {
  heard_.push_back({msg.type, msg.sender != nullptr ? msg.sender->Name() : std::wstring(),
                    msg.wParam, msg.lParam});
}

LRESULT KitWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) host_.Init(GetHWND());
  LRESULT result = 0;
  if (host_.MessageHandler(message, wParam, lParam, result)) return result;
  return CallDefault(message, wParam, lParam);
}

POINT CentreOf(const RECT& rect) {
  return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

}  // namespace kit_test
