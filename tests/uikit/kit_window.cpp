/*
 * Builds controls from layout text and hosts them in a real popup window that tests drive with
 * synchronous mouse messages. Open parses the text, creates the window, builds the controls for
 * host_, attaches them, shows the window and pumps pending messages. HandleMessage offers messages
 * to host_ before the default handling, while notifications arrive in Notify and are kept in
 * order. Snapshot reads the rendered window back as pixels. Layouts that fail to parse or build
 * are recorded as test failures and also returned as null or false.
 */
#include "tests/uikit/kit_window.h"

#include <gtest/gtest.h>

#include "tests/uidriver/ui_driver.h"
#include "uikit/control.h"
#include "uikit/layout_builder.h"

namespace kit_test {

namespace {

constexpr DWORD kStyle = WS_POPUP | WS_BORDER;

// Going through SHORT keeps the sign of coordinates left of or above the window: -1 travels as
// 0xFFFF.
LPARAM At(POINT p) {
  return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(p.x)),
                    static_cast<WORD>(static_cast<SHORT>(p.y)));
}

// Adds the border that kStyle brings, so the client area gets exactly the requested size.
SIZE FrameFor(SIZE client) {
  RECT frame = {0, 0, client.cx, client.cy};
  AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

uikit::Control* Build(const uikit::XmlElement& layout, uikit::WindowHost* host) {
  uikit::LayoutBuilder builder;
  uikit::Control* root = builder.Create(layout, nullptr, host);
  if (root == nullptr) ADD_FAILURE() << "the layout builds nothing";
  return root;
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

uikit::Control* BuildLayout(std::string_view text, uikit::WindowHost* host) {
  const std::unique_ptr<uikit::XmlElement> layout = ParseLayout(text);
  return layout != nullptr ? Build(*layout, host) : nullptr;
}

// Keeps the sender's name, not its pointer, so entries stay readable after the control is gone. No
// sender gives an empty name.
void NotifyRecorder::Notify(uikit::Notification& msg) {
  heard_.push_back({msg.type, msg.sender != nullptr ? msg.sender->Name() : std::wstring(),
                    msg.wParam, msg.lParam});
}

std::vector<Heard> NotifyRecorder::HeardOf(std::wstring_view type) const {
  std::vector<Heard> out;
  for (const Heard& h : heard_) {
    if (h.type == type) out.push_back(h);
  }
  return out;
}

KitWindow::KitWindow() = default;

KitWindow::~KitWindow() {
  // Done first, so that destroying the window can't notify a recorder already being torn down.
  host_.RemoveNotifier(this);
  if (GetHWND() != nullptr) DestroyWindow(GetHWND());
}

bool KitWindow::Open(std::string_view layout, SIZE client, HWND owner) {
  const std::unique_ptr<uikit::XmlElement> parsed = ParseLayout(layout);
  if (parsed == nullptr) return false;
  const SIZE frame = FrameFor(client);
  if (Create(owner, L"kit test", kStyle, 0, 0, 0, frame.cx, frame.cy) == nullptr) {
    ADD_FAILURE() << "the window does not open";
    return false;
  }
  // Must follow Create: WM_CREATE is what initialises host_ with the window.
  uikit::Control* root = Build(*parsed, &host_);
  if (root == nullptr) return false;
  // The tests choose the client size; the layout's own size would replace it.
  Resize(client);
  // Registered before the root is attached, so notifications raised while attaching are recorded
  // too.
  host_.AddNotifier(this);
  host_.AttachRoot(root);
  // Shown without activation: under a display without window manager an activation waits.
  ShowWindow(true, false);
  UpdateWindow(GetHWND());
  uidriver::UiDriver::PumpPending();
  return true;
}

bool KitWindow::Resize(SIZE client) {
  const SIZE frame = FrameFor(client);
  return SetWindowPos(GetHWND(), nullptr, 0, 0, frame.cx, frame.cy,
                      SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE) != FALSE;
}

// SendMessageW returns after the window has handled the message, so results can be checked at
// once.
void KitWindow::Press(POINT point) {
  ::SendMessageW(GetHWND(), WM_MOUSEMOVE, 0, At(point));
  ::SendMessageW(GetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, At(point));
}

void KitWindow::Release(POINT point) {
  ::SendMessageW(GetHWND(), WM_MOUSEMOVE, MK_LBUTTON, At(point));
  ::SendMessageW(GetHWND(), WM_LBUTTONUP, 0, At(point));
}

void KitWindow::Click(POINT point) {
  Press(point);
  Release(point);
}

LRESULT KitWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // The host needs its window before it handles WM_CREATE itself, just below.
  if (message == WM_CREATE) host_.Init(GetHWND());
  LRESULT result = 0;
  if (host_.MessageHandler(message, wParam, lParam, result)) return result;
  return CallDefault(message, wParam, lParam);
}

POINT CentreOf(const RECT& rect) {
  return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

Snapshot::Snapshot(uikit::WindowHost& host) : bitmap_(host.RenderToBitmap()) {
  DIBSECTION section = {};
  if (bitmap_ == nullptr || GetObjectW(bitmap_, sizeof(section), &section) == 0 ||
      section.dsBm.bmBits == nullptr) {
    ADD_FAILURE() << "the window is not rendered";
    return;
  }
  bits_ = static_cast<const uint32_t*>(section.dsBm.bmBits);
  width_ = section.dsBm.bmWidth;
  height_ = section.dsBm.bmHeight;
}

Snapshot::~Snapshot() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

// Turns 0xAARRGGBB into a COLORREF, which has red in the low byte. Points outside the picture, or
// a failed rendering, give CLR_INVALID.
COLORREF Snapshot::At(int x, int y) const {
  if (bits_ == nullptr || x < 0 || y < 0 || x >= width_ || y >= height_) return CLR_INVALID;
  const uint32_t pixel = bits_[static_cast<size_t>(y) * width_ + x];
  return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// Right and bottom are exclusive; parts of the area outside the picture don't match a real colour.
int Snapshot::Count(const RECT& area, COLORREF color) const {
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) count += At(x, y) == color ? 1 : 0;
  }
  return count;
}

}  // namespace kit_test
