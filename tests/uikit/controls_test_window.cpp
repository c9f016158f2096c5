/*
 * Turns layout text into a live window for control tests and reads back what was notified and
 * drawn. Open builds the tree before there is a window; creating the window initialises the host
 * through WM_CREATE, and only then is the tree attached, shown and laid out. Messages go to the
 * host first and to the default handling if it does not take them. Snapshot renders the host to a
 * bitmap and reads its pixels.
 */
#include "tests/uikit/controls_test_window.h"

#include <gtest/gtest.h>

#include "tests/uidriver/ui_driver.h"
#include "uikit/control.h"
#include "uikit/layout_builder.h"
#include "uikit/xml_document.h"

namespace controls_test {

uikit::Control* BuildLayout(std::string_view layout, uikit::WindowHost* host) {
  uikit::XmlDocument document;
  uikit::XmlError error;
  if (document.Parse(reinterpret_cast<const uint8_t*>(layout.data()), layout.size(), &error) !=
      uikit::XmlResult::kOk) {
    ADD_FAILURE() << "layout does not parse, line " << error.line;
    return nullptr;
  }
  uikit::LayoutBuilder builder;
  uikit::Control* root = builder.Create(*document.Root(), nullptr, host);
  if (root == nullptr) ADD_FAILURE() << "layout builds nothing";
  return root;
}

TestWindow::~TestWindow() {
  // Done here, while host_ and the overridden HandleMessage still exist to receive the closing
  // messages.
  if (GetHWND() && IsWindow(GetHWND())) DestroyWindow(GetHWND());
}

bool TestWindow::Open(std::string_view layout, SIZE client) {
  uikit::Control* root = BuildLayout(layout, &host_);
  if (root == nullptr) return false;
  // Shown without activation: under a display without window manager an activation waits.
  if (!Create(nullptr, L"controls test", WS_POPUP, 0, 0, 0, client.cx, client.cy)) {
    // The tree is not attached to the host yet, so it has to be deleted here.
    delete root;
    ADD_FAILURE() << "window not created";
    return false;
  }
  // Registered before the tree is attached, so notifications sent while attaching are recorded
  // too.
  host_.AddNotifier(this);
  host_.AttachRoot(root);
  ShowWindow(true, false);
  host_.UpdateLayout();
  uidriver::UiDriver::PumpPending();
  return true;
}

std::vector<Note> TestWindow::Notes(std::wstring_view type) const {
  std::vector<Note> out;
  for (const Note& note : notes_) {
    if (type.empty() || note.type == type) out.push_back(note);
  }
  return out;
}

void TestWindow::ClickAt(POINT point) {
  const LPARAM at = MAKELPARAM(point.x, point.y);
  SendMessage(WM_MOUSEMOVE, 0, at);
  SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessage(WM_LBUTTONUP, 0, at);
}

void TestWindow::Notify(uikit::Notification& msg) {
  // The sender's name is stored instead of its pointer, so a note stays readable after the control
  // is gone.
  notes_.push_back(
      {msg.type, msg.sender ? msg.sender->Name() : std::wstring(), msg.wParam, msg.lParam});
}

LRESULT TestWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) host_.Init(GetHWND());
  LRESULT result = 0;
  if (host_.MessageHandler(message, wParam, lParam, result)) return result;
  return CallDefault(message, wParam, lParam);
}

Snapshot::Snapshot(uikit::WindowHost& host) : bitmap_(host.RenderToBitmap()) {
  DIBSECTION section = {};
  if (!bitmap_ || GetObjectW(bitmap_, sizeof(section), &section) == 0 ||
      section.dsBm.bmBits == nullptr) {
    ADD_FAILURE() << "window not rendered";
    return;
  }
  // Points into the bitmap's own memory, so it is valid only as long as bitmap_.
  bits_ = static_cast<const uint32_t*>(section.dsBm.bmBits);
  width_ = section.dsBm.bmWidth;
  height_ = section.dsBm.bmHeight;
}

Snapshot::~Snapshot() {
  if (bitmap_) DeleteObject(bitmap_);
}

COLORREF Snapshot::At(int x, int y) const {
  if (!bits_ || x < 0 || y < 0 || x >= width_ || y >= height_) return CLR_INVALID;
  const uint32_t pixel = bits_[static_cast<size_t>(y) * width_ + x];
  // The pixel holds red in bits 16 to 23, whereas a COLORREF has red lowest: 0xFFEEDD becomes
  // RGB(0xFF, 0xEE, 0xDD).
  return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

int Snapshot::Count(const RECT& area, COLORREF color) const {
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y) {
    // Points outside the picture read as CLR_INVALID, so a rectangle may reach over the edge
    // without matching a real colour.
    for (int x = area.left; x < area.right; ++x) count += At(x, y) == color ? 1 : 0;
  }
  return count;
}

}  // namespace controls_test
