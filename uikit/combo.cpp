/*
 * Shows a box with the current item and, when pressed, a separate popup window listing the items.
 * The combo holds the items and current_; the popup holds the scroll position and the hot row and
 * reads the rest through combo_. While the list is open, HostMessage watches the host window's
 * messages and closes or scrolls it. Choosing a row closes the popup first and then calls
 * SelectItem, which sends "itemselect". The two objects point at each other through dropDown_ and
 * combo_, so a path that ends one must also clear the other's pointer.
 */
#include "uikit/combo.h"

#include <windowsx.h>

#include <algorithm>

#include "uikit/controls_support.h"
#include "uikit/skin_store.h"
#include "uikit/window_host.h"

namespace uikit {

namespace {

constexpr wchar_t kDropDownClass[] = L"ComboDropDownUI";
constexpr int kArrowWidth = 20;
constexpr int kItemTextIndent = 6;
constexpr int kWheelRows = 3;
// Colours of the drop-down where the skin gives none.
constexpr DWORD kDropDownBack = 0xFFFFFFFF;
constexpr DWORD kDefaultHotBack = 0xFFE5F1FB;
constexpr DWORD kDefaultSelectedBack = 0xFFCCE4F7;
constexpr DWORD kListLabelSelectedBack = 0xFFCCE4F7;

int FontLineHeight(HFONT font) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return metrics.tmHeight;
}

POINT PointOf(LPARAM lParam) { return {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

// Rows moved by a wheel message's delta (positive: towards the top).
int WheelRows(WPARAM wParam) {
  // With WHEEL_DELTA at 120, a delta of 240 gives 2 notches and 6 rows, while 40 divides to 0 and
  // still moves 1 row, so fine-grained wheels are not ignored.
  const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
  const int notches = delta / WHEEL_DELTA;
  if (notches != 0) return notches * kWheelRows;
  return delta > 0 ? 1 : (delta < 0 ? -1 : 0);
}

}  // namespace

// ---- ListLabelElement ---------------------------------------------------------------------

const wchar_t* ListLabelElement::ClassName() const { return L"ListLabelElementUI"; }

void ListLabelElement::SetSelectedState(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
}

void ListLabelElement::DoPaint(HDC dc, const RECT& clip) {
  RECT area;
  if (!IntersectRect(&area, &rect_, &clip)) return;
  if (selected_) FillColor(dc, rect_, kListLabelSelectedBack);
  Control::DoPaint(dc, clip);
}

// ---- the drop-down window -----------------------------------------------------------------

// A popup owned by the host window that lists the combo's items. It never takes the
// activation, so the keyboard stays with the host (the combo's hook watches it there). The
// object lives as long as its window and deletes itself when the window goes.
class ComboBox::DropDown {
 public:
  static DropDown* Open(ComboBox* combo);
  // Destroys the window (and with it this object); the combo is told nothing.
  void Destroy() {
    // With combo_ cleared, the WM_NCDESTROY branch of Proc leaves the combo untouched.
    // DestroyWindow runs that branch before it returns and deletes this object, so nothing may use
    // a member after the call.
    combo_ = nullptr;
    DestroyWindow(window_);
  }
  HWND Window() const { return window_; }
  void ItemsChanged();
  void ScrollBy(int rows) { ScrollTo(top_ - rows); }
  bool ItemRect(int index, RECT& rect) const;

 private:
  explicit DropDown(ComboBox* combo) : combo_(combo) {}
  static bool RegisterClassOnce();
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Place();
  void ScrollTo(int top);
  void UpdateScrollBar();
  int ItemAtPoint(POINT point) const;
  int VisibleRows() const;
  void Paint(HDC dc, const RECT& client);
  void Choose(int index);

  ComboBox* combo_;
  HWND window_ = nullptr;
  int itemHeight_ = 20;
  // Index of the first row shown, kept by ScrollTo between 0 and the last position that still
  // fills the window.
  int top_ = 0;
  int hot_ = -1;
  // True while a WM_MOUSELEAVE has been asked for; Windows delivers one per request, so leaving
  // clears this and the next move asks again.
  bool tracking_ = false;
};

bool ComboBox::DropDown::RegisterClassOnce() {
  static bool registered = false;
  if (registered) return true;
  WNDCLASSEXW cls = {};
  cls.cbSize = sizeof(cls);
  cls.style = CS_HREDRAW | CS_VREDRAW;
  cls.lpfnWndProc = &DropDown::Proc;
  cls.hInstance = Instance();
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.lpszClassName = kDropDownClass;
  // A class that already exists counts as success. After a failure registered stays false and the
  // next Open tries again.
  registered = RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  return registered;
}

ComboBox::DropDown* ComboBox::DropDown::Open(ComboBox* combo) {
  if (!RegisterClassOnce()) return nullptr;
  auto* dropDown = new DropDown(combo);
  dropDown->itemHeight_ = combo->DropDownItemHeight();
  // The object travels as the create parameter so that Proc can store it at WM_NCCREATE and set
  // window_ before the calls below need it. The host window owns the popup, so the popup is
  // destroyed along with it.
  const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kDropDownClass, L"",
                                      WS_POPUP | WS_BORDER, 0, 0, 0, 0, combo->Host()->Window(),
                                      nullptr, Instance(), dropDown);
  if (!window) {
    delete dropDown;
    return nullptr;
  }
  // The selected item in view.
  const int selected = combo->GetCurSel();
  // Place comes first because VisibleRows depends on the window's size. With item 7 selected and 5
  // rows visible, ScrollTo(3) puts it in the last row.
  dropDown->Place();
  if (selected >= 0) dropDown->ScrollTo(selected - dropDown->VisibleRows() + 1);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  return dropDown;
}

// Size and place below the box (above it when the screen has no room below).
void ComboBox::DropDown::Place() {
  const RECT& box = combo_->Rect();
  const int count = combo_->Count();
  const int border = 2 * GetSystemMetrics(SM_CYBORDER);
  // With 20-pixel rows and a border of 2, 10 items want 202 pixels; a drop box height of 100 cuts
  // that to 100 and turns scrolling on. An empty list keeps one row's height, and a size of 0
  // means no limit or, for the width, that of the box.
  const int wanted = std::max(count, 1) * itemHeight_ + border;
  const int limit = combo_->dropBoxSize_.cy > 0 ? combo_->dropBoxSize_.cy : wanted;
  const int height = std::max(std::min(wanted, limit), itemHeight_ + border);
  const bool scrolls = wanted > height;
  const int width = combo_->dropBoxSize_.cx > 0 ? combo_->dropBoxSize_.cx : box.right - box.left;

  // The scroll bar style has to be set before SetWindowPos, whose SWP_FRAMECHANGED makes Windows
  // work out the frame and client area again.
  LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
  style = scrolls ? (style | WS_VSCROLL) : (style & ~static_cast<LONG_PTR>(WS_VSCROLL));
  SetWindowLongPtrW(window_, GWL_STYLE, style);

  POINT below = {box.left, box.bottom};
  POINT above = {box.left, box.top};
  const HWND host = combo_->Host()->Window();
  ClientToScreen(host, &below);
  ClientToScreen(host, &above);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromPoint(below, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& work = monitor.rcWork;
  int y = below.y;
  // Goes above the box only if the list does not fit below and does fit above; otherwise it stays
  // below.
  if (y + height > work.bottom && above.y - height >= work.top) y = above.y - height;
  int x = below.x;
  if (x + width > work.right) x = std::max<int>(work.left, work.right - width);
  SetWindowPos(window_, nullptr, x, y, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // The number of rows may have changed with the size or the items, so the old position is clamped
  // again and the scroll bar brought up to date.
  ScrollTo(top_);
}

int ComboBox::DropDown::VisibleRows() const {
  RECT client;
  GetClientRect(window_, &client);
  // Counts whole rows and gives at least 1, so that paging still moves in a tiny window: a client
  // height of 98 with 20-pixel rows gives 4.
  return std::max(1, static_cast<int>(client.bottom) / std::max(1, itemHeight_));
}

void ComboBox::DropDown::ScrollTo(int top) {
  const int count = combo_ ? combo_->Count() : 0;
  // 10 items with 4 visible rows give 6 as the last top, which shows items 6 to 9. Fewer items
  // than rows give 0, so clamp gets a valid range.
  const int last = std::max(0, count - VisibleRows());
  top = std::clamp(top, 0, last);
  if (top != top_) {
    top_ = top;
    InvalidateRect(window_, nullptr, FALSE);
  }
  UpdateScrollBar();
}

void ComboBox::DropDown::UpdateScrollBar() {
  if (!(GetWindowLongPtrW(window_, GWL_STYLE) & WS_VSCROLL)) return;
  SCROLLINFO info = {};
  info.cbSize = sizeof(info);
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  info.nMin = 0;
  // Windows limits the position to nMax - nPage + 1: for 10 items and 4 rows that is 9 - 4 + 1 =
  // 6, the same last top as in ScrollTo.
  info.nMax = combo_ ? std::max(0, combo_->Count() - 1) : 0;
  info.nPage = static_cast<UINT>(VisibleRows());
  info.nPos = top_;
  SetScrollInfo(window_, SB_VERT, &info, TRUE);
}

void ComboBox::DropDown::ItemsChanged() {
  // The hot index may now belong to another item, so it is dropped until the next mouse move.
  hot_ = -1;
  Place();
  InvalidateRect(window_, nullptr, FALSE);
}

bool ComboBox::DropDown::ItemRect(int index, RECT& rect) const {
  // Gives client coordinates, and only for rows that are wholly in view; a part row at the bottom
  // gives false though it is painted and can be clicked.
  if (!combo_ || index < top_ || index >= combo_->Count() || index >= top_ + VisibleRows()) {
    return false;
  }
  RECT client;
  GetClientRect(window_, &client);
  rect = {0, (index - top_) * itemHeight_, client.right, (index - top_ + 1) * itemHeight_};
  return true;
}

int ComboBox::DropDown::ItemAtPoint(POINT point) const {
  RECT client;
  GetClientRect(window_, &client);
  if (!combo_ || !PtInRect(&client, point)) return -1;
  const int index = top_ + point.y / std::max(1, itemHeight_);
  return index < combo_->Count() ? index : -1;
}

void ComboBox::DropDown::Paint(HDC dc, const RECT& client) {
  FillColor(dc, client, kDropDownBack);
  if (!combo_) return;
  const HFONT font = combo_->ItemFont();
  const DWORD hotBack = combo_->itemHotBkColor_ ? combo_->itemHotBkColor_ : kDefaultHotBack;
  const DWORD selectedBack =
      combo_->itemSelectedBkColor_ ? combo_->itemSelectedBkColor_ : kDefaultSelectedBack;
  const int rows = VisibleRows() + 1;  // a part row at the bottom as well
  for (int index = top_; index < combo_->Count() && index < top_ + rows; ++index) {
    RECT row = {0, (index - top_) * itemHeight_, client.right, (index - top_ + 1) * itemHeight_};
    if (index == combo_->GetCurSel()) {
      FillColor(dc, row, selectedBack);
    } else if (index == hot_) {
      FillColor(dc, row, hotBack);
    }
    row.left += kItemTextIndent;
    row.right -= kItemTextIndent;
    DrawCellText(dc, row, combo_->ItemText(index), font, combo_->itemTextColor_,
                 DT_LEFT | DT_VCENTER);
  }
}

void ComboBox::DropDown::Choose(int index) {
  // combo_ is copied because Destroy clears it and deletes this object. The list is closed before
  // SelectItem, so a handler of itemselect finds the combo closed and may open it again.
  ComboBox* combo = combo_;
  combo->dropDown_ = nullptr;
  Destroy();  // this object is gone from here on
  combo->Invalidate();
  combo->SelectItem(index, true);
}

LRESULT CALLBACK ComboBox::DropDown::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<DropDown*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<DropDown*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  // The last message the window gets, so the object can be deleted here; the stored pointer is
  // cleared first, and self is not used afterwards.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    // Gone with its owner window: the combo is closed from here.
    if (self->combo_) {
      self->combo_->dropDown_ = nullptr;
      self->combo_->Invalidate();
    }
    delete self;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  return self->Handle(message, wParam, lParam);
}

LRESULT ComboBox::DropDown::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_ERASEBKGND:
      // Paint covers the whole client area from a bitmap, so erasing first would only add flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window_, &paint);
      RECT client;
      GetClientRect(window_, &client);
      HDC memory = CreateCompatibleDC(dc);
      HBITMAP bitmap =
          CreateCompatibleBitmap(dc, std::max(1L, client.right), std::max(1L, client.bottom));
      HGDIOBJ old = SelectObject(memory, bitmap);
      Paint(memory, client);
      BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
      SelectObject(memory, old);
      DeleteObject(bitmap);
      DeleteDC(memory);
      EndPaint(window_, &paint);
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (!tracking_) {
        TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, window_, 0};
        tracking_ = TrackMouseEvent(&track) != FALSE;
      }
      const int hot = ItemAtPoint(PointOf(lParam));
      if (hot != hot_) {
        hot_ = hot;
        InvalidateRect(window_, nullptr, FALSE);
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      tracking_ = false;
      if (hot_ != -1) {
        hot_ = -1;
        InvalidateRect(window_, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONDOWN:
      return 0;
    case WM_LBUTTONUP: {
      const int index = ItemAtPoint(PointOf(lParam));
      if (index >= 0 && combo_) Choose(index);
      return 0;
    }
    case WM_MOUSEWHEEL:
      ScrollBy(WheelRows(wParam));
      return 0;
    case WM_VSCROLL: {
      SCROLLINFO info = {};
      info.cbSize = sizeof(info);
      // The thumb position is read from nTrackPos, as the one in wParam has just 16 bits.
      info.fMask = SIF_TRACKPOS;
      GetScrollInfo(window_, SB_VERT, &info);
      switch (LOWORD(wParam)) {
        case SB_LINEUP:
          ScrollTo(top_ - 1);
          break;
        case SB_LINEDOWN:
          ScrollTo(top_ + 1);
          break;
        case SB_PAGEUP:
          ScrollTo(top_ - VisibleRows());
          break;
        case SB_PAGEDOWN:
          ScrollTo(top_ + VisibleRows());
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
          ScrollTo(info.nTrackPos);
          break;
        case SB_TOP:
          ScrollTo(0);
          break;
        case SB_BOTTOM:
          ScrollTo(combo_ ? combo_->Count() : 0);
          break;
        default:
          break;
      }
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

// ---- ComboBox -------------------------------------------------------------------------------

ComboBox::ComboBox()
    : hook_(std::make_unique<HostMessageHook>(
          [this](UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
            return HostMessage(message, wParam, lParam, handled);
          })) {}

ComboBox::~ComboBox() {
  // The popup holds a pointer to this combo and the hook's callback captures it, so both links are
  // cut before the members go.
  CloseDropDown();
  hook_->Detach();
}

const wchar_t* ComboBox::ClassName() const { return L"ComboUI"; }

bool ComboBox::SelectItem(int index, bool notify) {
  if (index < 0 || Count() == 0) return false;
  // An index past the end means the last item: 12 with 5 items selects 4. Repeating the current
  // one returns true and sends nothing.
  index = std::min(index, Count() - 1);
  if (index == current_) return true;
  const int old = current_;
  if (auto* item = dynamic_cast<ListLabelElement*>(ItemAt(old))) item->SetSelectedState(false);
  if (auto* item = dynamic_cast<ListLabelElement*>(ItemAt(index))) item->SetSelectedState(true);
  current_ = index;
  if (dropDown_) InvalidateRect(dropDown_->Window(), nullptr, FALSE);
  Invalidate();
  // current_ is set before this, so a handler reads the new item; the old index is -1 when nothing
  // was selected.
  if (notify) Notify(L"itemselect", static_cast<WPARAM>(index), static_cast<LPARAM>(old));
  return true;
}

std::wstring ComboBox::ItemText(int index) const {
  const Control* item = ItemAt(index);
  return item ? item->Text() : std::wstring();
}

bool ComboBox::Add(Control* control) {
  if (!Container::Add(control)) return false;
  ItemsChanged();
  return true;
}

bool ComboBox::AddAt(Control* control, int index) {
  if (!Container::AddAt(control, index)) return false;
  // Keeps the same item selected: with current_ 2, an item put in at 1 or 2 moves it to 3.
  if (current_ >= 0 && IndexOf(control) <= current_) ++current_;
  ItemsChanged();
  return true;
}

bool ComboBox::Remove(Control* control) {
  // The position must be read before the item leaves the container. Removing item 1 with current_
  // 3 makes it 2; removing the current item leaves none selected, without an itemselect.
  const int at = IndexOf(control);
  if (!Container::Remove(control)) return false;
  if (at == current_) {
    current_ = -1;
  } else if (at >= 0 && at < current_) {
    --current_;
  }
  ItemsChanged();
  return true;
}

void ComboBox::RemoveAll() {
  Container::RemoveAll();
  current_ = -1;
  ItemsChanged();
}

void ComboBox::ItemsChanged() {
  if (dropDown_) dropDown_->ItemsChanged();
  Invalidate();
}

bool ComboBox::Activate() {
  if (!host_ || !host_->Window() || !IsEnabled() || !IsShown()) return false;
  if (dropDown_) return true;
  dropDown_ = DropDown::Open(this);
  if (!dropDown_) return false;
  Invalidate();
  // Sent with the list already open, so items that a handler adds make it resize through
  // ItemsChanged.
  Notify(L"dropdown");
  return true;
}

bool ComboBox::IsDropped() const { return dropDown_ != nullptr; }

void ComboBox::CloseDropDown() {
  if (!dropDown_) return;
  DropDown* dropDown = dropDown_;
  // Cleared before Destroy because destroying a window can send messages to the host, and a nested
  // CloseDropDown from HostMessage must return at once.
  dropDown_ = nullptr;
  dropDown->Destroy();
  Invalidate();
}

HWND ComboBox::DropDownWindow() const { return dropDown_ ? dropDown_->Window() : nullptr; }

bool ComboBox::DropDownItemRect(int index, RECT& rect) const {
  return dropDown_ && dropDown_->ItemRect(index, rect);
}

int ComboBox::DropDownItemHeight() const {
  const Control* first = ItemAt(0);
  // The first item's height serves for the whole list. Without one, a text line of 13 pixels gives
  // 21, and 16 is the least.
  if (first && first->FixedHeight() > 0) return first->FixedHeight();
  return std::max(16, FontLineHeight(ItemFont()) + 8);
}

HFONT ComboBox::ItemFont() const {
  if (!host_) return nullptr;
  return host_->GetFont(itemFont_ >= 0 ? itemFont_ : font_);
}

void ComboBox::SetHost(WindowHost* host, Control* parent, bool init) {
  // Compared while host_ is still the old one, whose window owns the popup.
  if (host != host_) CloseDropDown();
  Container::SetHost(host, parent, init);
  hook_->Attach(host);
}

void ComboBox::SetEnabled(bool enabled) {
  Control::SetEnabled(enabled);
  if (!enabled) CloseDropDown();
}

// Skips Container's version: the popup draws the items from their text, so they are not laid out
// inside the box.
void ComboBox::SetPos(const RECT& rect) { Control::SetPos(rect); }

void ComboBox::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"dropboxsize") {
    ParseSize(value, dropBoxSize_);
  } else if (name == L"itemfont") {
    ParseInt(value, itemFont_);
  } else if (name == L"itemtextcolor") {
    ParseColor(value, itemTextColor_);
  } else if (name == L"itemhotbkcolor") {
    ParseColor(value, itemHotBkColor_);
  } else if (name == L"itemselectedbkcolor") {
    ParseColor(value, itemSelectedBkColor_);
  } else if (name == L"hotimage") {
    hotImage_ = value;
  } else if (name == L"pushedimage") {
    pushedImage_ = value;
  } else if (name == L"disabledimage") {
    disabledImage_ = value;
  } else {
    Container::SetAttribute(name, value);
    return;
  }
  Invalidate();
}

Control* ComboBox::FindAtPoint(POINT point) { return Control::FindAtPoint(point); }

void ComboBox::DoEvent(Event& event) {
  switch (event.type) {
    case EventType::kMouseEnter:
      hot_ = true;
      Invalidate();
      return;
    case EventType::kMouseLeave:
      hot_ = false;
      Invalidate();
      return;
    case EventType::kButtonDown:
    case EventType::kDoubleClick:
      // A press while open never gets here: the hook takes it and closes.
      if (IsEnabled()) Activate();
      return;
    default:
      Control::DoEvent(event);
      return;
  }
}

LRESULT ComboBox::HostMessage(UINT message, WPARAM wParam, LPARAM, bool& handled) {
  if (!dropDown_) return 0;
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      // A press outside the list (the box included) only closes it, as a system combo does.
      CloseDropDown();
      // Without handled, a press on the box would go on to DoEvent and open the list again.
      handled = true;
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) {
        CloseDropDown();
        handled = true;
      }
      return 0;
    case WM_MOUSEWHEEL:
      // The popup never takes the activation, so wheel messages can arrive at the host and are
      // passed on to the list from here.
      dropDown_->ScrollBy(WheelRows(wParam));
      handled = true;
      return 0;
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
    case WM_KILLFOCUS:
    case WM_CANCELMODE:
    case WM_MOVE:
    case WM_SIZE:
      // handled is left as it was, so the host can still act on these messages; the list closes
      // because the box may have moved or the input has gone elsewhere.
      CloseDropDown();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) CloseDropDown();
      return 0;
    case WM_ACTIVATEAPP:
      if (!wParam) CloseDropDown();
      return 0;
    case WM_PAINT:
      // A combo that was hidden while its list was open is noticed here, at the host's next paint.
      if (!IsShown() || !IsEnabled()) CloseDropDown();
      return 0;
    default:
      return 0;
  }
}

void ComboBox::DoPaint(HDC dc, const RECT& clip) {
  RECT area;
  if (!IntersectRect(&area, &rect_, &clip)) return;
  PaintBkColor(dc);
  PaintBkImage(dc);

  // State image, falling back to the normal one.
  const std::wstring* image = nullptr;
  if (!IsEnabled()) {
    image = &disabledImage_;
  } else if (dropDown_) {
    image = &pushedImage_;
  } else if (hot_) {
    image = &hotImage_;
  }
  bool drawn = image && !image->empty() && DrawImage(dc, *image);
  if (!drawn && !normalImage_.empty()) drawn = DrawImage(dc, normalImage_);

  const DWORD color = !IsEnabled() && disabledTextColor_ != 0 ? disabledTextColor_ : textColor_;
  RECT text = rect_;
  text.left += textPadding_.left;
  text.top += textPadding_.top;
  text.right -= textPadding_.right;
  text.bottom -= textPadding_.bottom;
  // Skin pictures of the box carry their own arrow; a box without one gets a drawn arrow.
  if (normalImage_.empty()) {
    text.right -= kArrowWidth;
    // With a box from 0 to 24 and its right edge at 100, the centre is (90, 12) and the corners
    // are (86, 10), (94, 10) and (90, 15).
    const int cx = rect_.right - kArrowWidth / 2;
    const int cy = (rect_.top + rect_.bottom) / 2;
    const POINT arrow[3] = {{cx - 4, cy - 2}, {cx + 4, cy - 2}, {cx, cy + 3}};
    HBRUSH brush = CreateSolidBrush(ToColorRef(color));
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    Polygon(dc, arrow, 3);
    // Both old objects go back before the brush is deleted, as GDI does not delete one that is
    // still selected.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(brush);
  }
  DrawCellText(dc, text, Text(), host_ ? host_->GetFont(font_) : nullptr, color,
               textAlign_ & ~static_cast<UINT>(DT_SINGLELINE | DT_WORDBREAK));
  PaintBorder(dc);
}

}  // namespace uikit
