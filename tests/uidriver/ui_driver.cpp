/*
 * Drives a kit window from the test's own thread. Actions look a control up by name through the
 * host, check that it can be used, and then send window messages or call the control; readers do
 * the same lookup and fall back to a default value. Screenshots try the screen first, then
 * PrintWindow, then the host's own rendering, and hand the pixels to the PNG encoder. Waiting for
 * a window works by thread timers whose pending watches sit in one shared list, so a message loop
 * must run on this thread for them to fire.
 */
#include "tests/uidriver/ui_driver.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/uidriver/png_file.h"
#include "uikit/button.h"
#include "uikit/combo.h"
#include "uikit/container.h"
#include "uikit/control.h"
#include "uikit/list.h"
#include "uikit/progress.h"
#include "uikit/window_host.h"

namespace uidriver {

namespace {

template <typename T>
T* As(uikit::Control* control) {
  return dynamic_cast<T*>(control);
}

// Accepts null so that callers can pass the result of a lookup or a failed cast straight in.
bool Usable(const uikit::Control* control) {
  return control != nullptr && control->IsShown() && control->IsEnabled();
}

// Going through SHORT and WORD keeps the sign of each half: x = -5 becomes 0xFFFB, which a window
// procedure reads back as -5, and it does not spill into the y half.
LPARAM PointParam(POINT p) {
  return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(p.x)),
                    static_cast<WORD>(static_cast<SHORT>(p.y)));
}

// Copies a 32-bit top-down DIB section (ours, or the host's rendering) into pixels. The row
// order is the one it was made with: what GetObject reports for it differs between systems.
bool ReadBitmap(HBITMAP bitmap, int width, int height, std::vector<uint32_t>& pixels) {
  DIBSECTION section = {};
  // GetObject fills the whole DIBSECTION only for a DIB section, so the size check turns away null
  // handles and device-dependent bitmaps. The bitmap may be larger than asked for; only its top
  // left width x height part is copied.
  if (GetObjectW(bitmap, sizeof(section), &section) != sizeof(section) ||
      section.dsBm.bmBits == nullptr || section.dsBm.bmBitsPixel != 32 ||
      section.dsBm.bmWidth < width || section.dsBm.bmHeight < height) {
    return false;
  }
  // GDI may still hold batched drawing for this thread; it must reach the bitmap before its memory
  // is read directly.
  GdiFlush();
  pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  const auto* bits = static_cast<const uint8_t*>(section.dsBm.bmBits);
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by the bitmap's own stride, which exceeds width * 4 when the bitmap is
    // wider than the part wanted.
    const auto* line = reinterpret_cast<const uint32_t*>(bits + y * section.dsBm.bmWidthBytes);
    std::copy(line, line + width, pixels.begin() + static_cast<ptrdiff_t>(y) * width);
  }
  return true;
}

// How long a capture waits for the screen to show a window that was just drawn, and how long
// the screen must stay unchanged to count as showing all of it.
constexpr DWORD kScreenSettleMs = 3000;
constexpr ULONGLONG kScreenStableMs = 150;

// The client area of window as it is on the screen now; false when it is not all on it.
bool CaptureScreen(HWND window, int width, int height, std::vector<uint32_t>& pixels);

// The rectangles of the visible child windows, in window's client coordinates.
std::vector<RECT> ChildRects(HWND window) {
  std::vector<RECT> rects;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsWindowVisible(child)) continue;
    RECT r;
    GetWindowRect(child, &r);
    // GetWindowRect gives screen coordinates; the rectangle is mapped as two points into the
    // client coordinates that ShowsDrawing compares with.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    rects.push_back(r);
  }
  return rects;
}

// Whether the capture shows the kit's drawing everywhere outside the child windows (colours
// only; a window region may hide a few corner pixels). Without a drawing there is nothing to
// wait for.
bool ShowsDrawing(const std::vector<uint32_t>& captured, const std::vector<uint32_t>& drawn,
                  int width, const std::vector<RECT>& children) {
  // drawn stays empty when the host's rendering could not be had or read, and the capture is then
  // accepted on stability alone.
  if (drawn.size() != captured.size() || width <= 0) return true;
  size_t compared = 0, differing = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    const POINT p = {static_cast<LONG>(i % static_cast<size_t>(width)),
                     static_cast<LONG>(i / static_cast<size_t>(width))};
    if (std::any_of(children.begin(), children.end(),
                    [&](const RECT& r) { return PtInRect(&r, p) != FALSE; }))
      continue;
    ++compared;
    if ((captured[i] ^ drawn[i]) & 0x00FFFFFF) ++differing;
  }
  // At most 1 % of the compared pixels may differ: of 60000, 600 pass and 601 do not. When child
  // windows cover everything both counts are 0 and the test holds.
  return differing * 100 <= compared;
}

HBITMAP NewDib(int width, int height) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows run top to bottom, the order ReadBitmap and the encoder rely
  // on. The pixel memory belongs to the bitmap, so the caller frees both with DeleteObject.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
}

// One pending WhenWindowShown call. alreadyShown holds the matching windows visible at
// registration, which FindShown passes over; timer is the id by which WatchTimer finds its entry
// again.
struct ShownWatch {
  std::wstring className;
  std::function<void(HWND)> fn;
  std::vector<HWND> alreadyShown;
  UINT_PTR timer = 0;
};

// Entries are held by pointer, so a watch stays at the same address while the vector grows or
// shrinks around it.
std::vector<std::unique_ptr<ShownWatch>>& Watches() {
  static std::vector<std::unique_ptr<ShownWatch>> watches;
  return watches;
}

struct ShownSearch {
  const ShownWatch* watch;
  HWND found;
};

// Returning TRUE continues the enumeration and FALSE ends it, so found is the first match. A
// window that existed hidden at registration was not recorded and counts once it is shown.
BOOL CALLBACK FindShown(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<ShownSearch*>(param);
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  if (search->watch->className != name || !IsWindowVisible(window)) return TRUE;
  for (HWND before : search->watch->alreadyShown) {
    if (before == window) return TRUE;
  }
  search->found = window;
  return FALSE;
}

void CALLBACK WatchTimer(HWND, UINT, UINT_PTR id, DWORD) {
  auto& watches = Watches();
  for (auto it = watches.begin(); it != watches.end(); ++it) {
    if ((*it)->timer != id) continue;
    ShownSearch search = {it->get(), nullptr};
    EnumThreadWindows(GetCurrentThreadId(), FindShown, reinterpret_cast<LPARAM>(&search));
    // Nothing shown yet: the timer stays alive and the search is repeated at its next tick.
    if (search.found == nullptr) return;
    // The order matters, since fn may pump messages and register further watches. The timer is
    // stopped first so that it cannot fire again for this watch, and the watch is moved out and
    // erased before the call, so a nested change to the list cannot touch it. The iterator is dead
    // after the erase, hence the return right after fn.
    KillTimer(nullptr, id);
    std::unique_ptr<ShownWatch> watch = std::move(*it);
    watches.erase(it);
    watch->fn(search.found);  // may run a nested modal loop
    return;
  }
}

BOOL CALLBACK CollectShown(HWND window, LPARAM param) {
  auto* watch = reinterpret_cast<ShownWatch*>(param);
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  if (watch->className == name && IsWindowVisible(window)) watch->alreadyShown.push_back(window);
  return TRUE;
}

bool CaptureScreen(HWND window, int width, int height, std::vector<uint32_t>& pixels) {
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  // The virtual screen spans all monitors, and its left or top is negative when a monitor lies
  // left of or above the primary one.
  const RECT screen = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                       GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                       GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  if (origin.x < screen.left || origin.y < screen.top || origin.x + width > screen.right ||
      origin.y + height > screen.bottom)
    return false;
  HDC screenDc = GetDC(nullptr);
  if (screenDc == nullptr) return false;
  HBITMAP dib = NewDib(width, height);
  HDC memory = CreateCompatibleDC(screenDc);
  HGDIOBJ old = SelectObject(memory, dib);
  // CAPTUREBLT takes in layered windows lying over the area as well.
  bool captured = BitBlt(memory, 0, 0, width, height, screenDc, origin.x, origin.y,
                         SRCCOPY | CAPTUREBLT) != FALSE;
  GdiFlush();
  // The bitmap has to leave the memory DC before it can be deleted. If it could not be created,
  // ReadBitmap fails on the null handle and the capture counts as failed.
  SelectObject(memory, old);
  DeleteDC(memory);
  ReleaseDC(nullptr, screenDc);
  captured = captured && ReadBitmap(dib, width, height, pixels);
  DeleteObject(dib);
  return captured;
}

}  // namespace

uikit::Control* UiDriver::Find(std::wstring_view name) const { return host_->FindControl(name); }

bool UiDriver::Click(std::wstring_view name) {
  uikit::Control* control = Find(name);
  HWND window = host_->Window();
  if (!Usable(control) || window == nullptr) return false;
  // Brings the rectangle up to date before the centre is taken from it; with a stale one the
  // messages could land on another control.
  host_->UpdateLayout();
  const RECT& r = control->Rect();
  // An empty rectangle has no point that a click could hit.
  if (r.right <= r.left || r.bottom <= r.top) return false;
  // The move goes ahead of the press, as with a real mouse. For a control from 10 to 30 across, x
  // is 20.
  const POINT centre = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  const LPARAM at = PointParam(centre);
  ::SendMessageW(window, WM_MOUSEMOVE, 0, at);
  ::SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::SendMessageW(window, WM_LBUTTONUP, 0, at);
  return true;
}

bool UiDriver::SelectItem(std::wstring_view name, int index) {
  uikit::Control* control = Find(name);
  if (!Usable(control)) return false;
  if (auto* combo = As<uikit::ComboBox>(control)) return combo->SelectItem(index, true);
  if (auto* list = As<uikit::ListView>(control)) return list->SelectItem(index, true);
  return false;
}

bool UiDriver::SelectOption(std::wstring_view name) {
  auto* option = As<uikit::OptionButton>(Find(name));
  // A control of another kind comes out of the cast as null, so this one check covers missing,
  // wrong, hidden and disabled.
  if (!Usable(option)) return false;
  return option->Activate();
}

void UiDriver::PressKey(UINT virtualKey) {
  HWND window = host_->Window();
  if (window == nullptr) return;
  // The scan code goes into bits 16 to 23 above a repeat count of 1. The release also sets bits 30
  // and 31, key was down and is going up: scan code 0x1C gives 0x001C0001 and then 0xC01C0001.
  const UINT scan = MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC);
  ::SendMessageW(window, WM_KEYDOWN, virtualKey, 1 | (static_cast<LPARAM>(scan) << 16));
  ::SendMessageW(window, WM_KEYUP, virtualKey,
                 1 | (static_cast<LPARAM>(scan) << 16) | (LPARAM{3} << 30));
}

std::wstring UiDriver::Text(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  return control != nullptr ? control->Text() : std::wstring();
}

bool UiDriver::IsEnabled(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  return control != nullptr && control->IsEnabled();
}

bool UiDriver::IsVisible(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  return control != nullptr && control->IsShown();
}

std::wstring UiDriver::BkImage(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  return control != nullptr ? control->BkImage() : std::wstring();
}

std::wstring UiDriver::NormalImage(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  return control != nullptr ? control->NormalImage() : std::wstring();
}

DWORD UiDriver::TextColor(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  return control != nullptr ? control->TextColor() : 0;
}

bool UiDriver::IsSelected(std::wstring_view name) const {
  auto* option = As<uikit::OptionButton>(Find(name));
  return option != nullptr && option->IsSelected();
}

int UiDriver::CurSel(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  if (auto* combo = As<uikit::ComboBox>(control)) return combo->GetCurSel();
  if (auto* list = As<uikit::ListView>(control)) return list->GetCurSel();
  if (auto* tabs = As<uikit::TabLayout>(control)) return tabs->CurSel();
  return -1;
}

int UiDriver::ItemCount(std::wstring_view name) const {
  uikit::Control* control = Find(name);
  if (auto* combo = As<uikit::ComboBox>(control)) return combo->Count();
  if (auto* list = As<uikit::ListView>(control)) return list->RowCount();
  if (auto* tabs = As<uikit::TabLayout>(control)) return tabs->Count();
  return 0;
}

std::wstring UiDriver::ItemText(std::wstring_view name, int index) const {
  auto* combo = As<uikit::ComboBox>(Find(name));
  return combo != nullptr ? combo->ItemText(index) : std::wstring();
}

std::wstring UiDriver::CellText(std::wstring_view name, int row, int column) const {
  auto* list = As<uikit::ListView>(Find(name));
  return list != nullptr ? list->CellText(row, column) : std::wstring();
}

int UiDriver::ProgressValue(std::wstring_view name) const {
  auto* bar = As<uikit::ProgressBar>(Find(name));
  return bar != nullptr ? bar->Value() : 0;
}

RECT UiDriver::Rect(std::wstring_view name) const {
  // Settles pending layout changes first, so that the result matches what a click would use.
  host_->UpdateLayout();
  uikit::Control* control = Find(name);
  return control != nullptr ? control->Rect() : RECT{0, 0, 0, 0};
}

bool UiDriver::PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  while (true) {
    PumpPending();
    if (done()) return true;
    const ULONGLONG passed = GetTickCount64() - start;
    // done() is asked once more at the deadline, so a condition that came true since the last
    // check still counts. Even a timeout of 0 pumps once and tests the condition.
    if (passed >= timeoutMs) return done();
    // Wakes for any message; the slice bounds the wait for conditions set by other threads.
    const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(timeoutMs - passed, 10));
    MsgWaitForMultipleObjectsEx(0, nullptr, slice, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void UiDriver::PumpPending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit message is put back for the outer loop that it is meant for; taking it here would
      // swallow it.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool UiDriver::SaveScreenshot(const std::wstring& pngPath) const {
  HWND window = host_->Window();
  if (window == nullptr || !IsWindow(window)) return false;
  host_->UpdateLayout();
  RECT client;
  GetClientRect(window, &client);
  const int width = client.right, height = client.bottom;
  if (width <= 0 || height <= 0) return false;

  std::vector<uint32_t> pixels;
  bool captured = false;
  // From the screen, with child windows, when the whole client area is on it. The screen shows
  // a new window only once the display has caught up with it, so the capture is taken again
  // until, outside the child windows, it shows what the kit drew.
  if (IsWindowVisible(window) && !IsIconic(window)) {
    // Raises the window above others without activating it, so the focus stays where the test has
    // it.
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    PumpPending();
    std::vector<uint32_t> drawn;
    // The reference for ShowsDrawing, taken after the redraw and the pump so that both show the
    // same state.
    if (HBITMAP rendered = host_->RenderToBitmap()) {
      ReadBitmap(rendered, width, height, drawn);
      DeleteObject(rendered);
    }
    const std::vector<RECT> children = ChildRects(window);
    // The display takes what was drawn in batches, the child windows' drawing possibly after
    // the window's own; a capture counts once it shows the kit's drawing and has not changed
    // for longer than a batch takes. A screen that never settles so (the window covered, say)
    // gives way to the captures below.
    std::vector<uint32_t> previous;
    ULONGLONG unchangedSince = GetTickCount64();
    captured = PumpUntil(
        [&] {
          if (!CaptureScreen(window, width, height, pixels)) return false;
          // The first capture always differs from the empty previous one, so at least two equal
          // captures are needed. Any change restarts the 150 ms.
          if (pixels != previous) {
            previous = pixels;
            unchangedSince = GetTickCount64();
            return false;
          }
          return GetTickCount64() - unchangedSince >= kScreenStableMs &&
                 ShowsDrawing(pixels, drawn, width, children);
        },
        kScreenSettleMs);
  }
  if (!captured) {
    // Second way, for a window that is hidden, minimised, partly off the screen or never settled:
    // the window is asked to paint its client area into a bitmap.
    HBITMAP dib = NewDib(width, height);
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, dib);
    captured = PrintWindow(window, memory, PW_CLIENTONLY) != FALSE;
    GdiFlush();
    SelectObject(memory, old);
    DeleteDC(memory);
    captured = captured && ReadBitmap(dib, width, height, pixels);
    DeleteObject(dib);
  }
  if (!captured) {
    // Last way: the host's own rendering.
    HBITMAP rendered = host_->RenderToBitmap();
    if (rendered == nullptr) return false;
    captured = ReadBitmap(rendered, width, height, pixels);
    DeleteObject(rendered);
  }
  if (!captured) return false;
  const std::vector<uint8_t> png =
      EncodePng(static_cast<uint32_t>(width), static_cast<uint32_t>(height), pixels.data());
  return !png.empty() && WriteFileBytes(pngPath, png);
}

void WhenWindowShown(const wchar_t* className, std::function<void(HWND)> fn) {
  auto watch = std::make_unique<ShownWatch>();
  watch->className = className;
  watch->fn = std::move(fn);
  // Windows of that class already on screen are not the one awaited.
  EnumThreadWindows(GetCurrentThreadId(), CollectShown, reinterpret_cast<LPARAM>(watch.get()));
  watch->timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, WatchTimer);
  if (watch->timer == 0) return;
  Watches().push_back(std::move(watch));
}

}  // namespace uidriver
