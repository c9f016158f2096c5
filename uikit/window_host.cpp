/*
 * Runs one window's control tree: messages come in through MessageHandler, pass the filters, and
 * become events for the control under the mouse, the pressed control or the focused one. Layout is
 * lazy: requests only raise a flag and invalidate, and UpdateLayout does the work before painting
 * or on a size change. WM_PAINT, WM_PRINTCLIENT and RenderToBitmap share PaintInto, so they draw
 * the same picture. An event handler may delete controls, so raw pointers to them (focus, hot,
 * capture, tooltip, timers) are dropped through ForgetControl, and the code looks at them again
 * after sending an event.
 */
#include "uikit/window_host.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <cwctype>
#include <map>

#include "uikit/control.h"
#include "uikit/image.h"
#include "uikit/skin_store.h"

namespace uikit {

namespace {

// Makes the case-blind key for the maps in Impl. Storing and looking up must both go through it,
// or an entry put in as "Button" would not be found as "button".
std::wstring Folded(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// The macros keep the sign of each half. With the mouse captured and 5 pixels left of the client
// area, x arrives as 0xFFFB and must read as -5; LOWORD would give 65531.
POINT PointOf(LPARAM lParam) { return {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

// Timer ids of the window's own timers start here, clear of ids a program might choose.
constexpr UINT_PTR kFirstTimerId = 0x6B00;

}  // namespace

struct WindowHost::Impl {
  struct FontEntry {
    int id;
    HFONT font;
  };
  // A control picks its own id, so two controls may both use id 1. systemId is what the window's
  // timer really runs under and is unique among the entries, which lets WM_TIMER find the right
  // control.
  struct TimerEntry {
    Control* control;
    UINT id;
    UINT_PTR systemId;
  };

  // The entries own their fonts. defaultFont only repeats one of these handles, so it is not
  // deleted separately.
  ~Impl() {
    for (const FontEntry& entry : fonts) DeleteObject(entry.font);
  }

  std::vector<NotifyListener*> notifiers;
  std::vector<MessageFilter*> filters;
  std::vector<FontEntry> fonts;
  HFONT defaultFont = nullptr;
  std::map<std::wstring, std::wstring> defaults;          // by folded tag
  std::map<std::wstring, std::unique_ptr<Image>> images;  // by folded member name
  std::vector<TimerEntry> timers;
  UINT_PTR nextTimerId = kFirstTimerId;
  // hot is the control that last got kMouseEnter; capture is the one that gets mouse moves and the
  // button release wherever the pointer is. Neither is owned, and while capture is set hot stays
  // as it was.
  Control* hot = nullptr;
  Control* capture = nullptr;
  HWND toolTip = nullptr;  // owned by the window, created for the first control with a tooltip
  Control* toolTipFor = nullptr;
  // Raised by NeedUpdate, WM_SIZE and AttachRoot, and cleared by UpdateLayout, so many requests
  // between two paints cost one layout.
  bool needUpdate = false;
  bool initSent = false;
  // TrackMouseEvent reports one leave and then stops. The flag is true while a request is pending;
  // WM_MOUSELEAVE clears it so that the next move asks again.
  bool trackingMouse = false;
};

WindowHost::WindowHost() : impl_(std::make_unique<Impl>()) {}

WindowHost::~WindowHost() {
  // The controls tell the host that they go, so the host must still be whole.
  root_.reset();
  // Timers still listed here would go on firing into a window whose host is gone. After WM_DESTROY
  // the list is empty, and after WM_NCDESTROY window_ is null.
  if (window_ != nullptr && IsWindow(window_)) {
    for (const Impl::TimerEntry& timer : impl_->timers) ::KillTimer(window_, timer.systemId);
  }
}

void WindowHost::Init(HWND window) {
  window_ = window;
  initSizeApplied_ = false;
  ApplyInitSize();
}

bool WindowHost::AttachRoot(Control* root) {
  if (root == nullptr) return false;
  // Emptying root_ first means that lookups made while the old tree is torn down find nothing,
  // instead of reaching into a new tree that has no host yet.
  root_.reset();
  root_.reset(root);
  root->SetHost(this, nullptr, true);
  impl_->needUpdate = true;
  if (window_ != nullptr) {
    // A tree built before the window was bound: its size was not given to the window yet. A
    // tree attached again leaves a size the user has chosen since.
    if (!initSizeApplied_) ApplyInitSize();
    ApplySizeLimits();
    // If one of the resizes above already caused a WM_SIZE, the tree was laid out there and the
    // flag is clear, so this does nothing. It matters when the window kept its size.
    UpdateLayout();
    InvalidateRect(window_, nullptr, FALSE);
  }
  return true;
}

Control* WindowHost::FindControl(std::wstring_view name) const {
  return root_ != nullptr ? root_->FindByName(name) : nullptr;
}

Control* WindowHost::FindControl(POINT clientPoint) const {
  return root_ != nullptr ? root_->FindAtPoint(clientPoint) : nullptr;
}

void WindowHost::AddNotifier(NotifyListener* listener) {
  if (listener == nullptr) return;
  auto& list = impl_->notifiers;
  if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
}

void WindowHost::RemoveNotifier(NotifyListener* listener) {
  auto& list = impl_->notifiers;
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
}

void WindowHost::AddMessageFilter(MessageFilter* filter) {
  if (filter == nullptr) return;
  auto& list = impl_->filters;
  if (std::find(list.begin(), list.end(), filter) == list.end()) list.push_back(filter);
}

void WindowHost::RemoveMessageFilter(MessageFilter* filter) {
  auto& list = impl_->filters;
  list.erase(std::remove(list.begin(), list.end(), filter), list.end());
}

void WindowHost::SendNotify(Control* sender, std::wstring_view type, WPARAM wParam, LPARAM lParam) {
  Notification msg;
  msg.type.assign(type);
  msg.sender = sender;
  msg.timestamp = GetTickCount();
  msg.wParam = wParam;
  msg.lParam = lParam;
  if (window_ != nullptr && GetCursorPos(&msg.point)) ScreenToClient(window_, &msg.point);
  // A listener may remove itself or another one while it is told; those are skipped.
  const std::vector<NotifyListener*> listeners = impl_->notifiers;
  for (NotifyListener* listener : listeners) {
    const auto& live = impl_->notifiers;
    if (std::find(live.begin(), live.end(), listener) == live.end()) continue;
    listener->Notify(msg);
  }
}

bool WindowHost::MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // Works on a copy for the same reason as SendNotify. The first filter that reports the message
  // as handled ends the chain, so later filters and the host's own handling below do not see it.
  const std::vector<MessageFilter*> filters = impl_->filters;
  for (MessageFilter* filter : filters) {
    const auto& live = impl_->filters;
    if (std::find(live.begin(), live.end(), filter) == live.end()) continue;
    bool handled = false;
    const LRESULT r = filter->MessageHandler(message, wParam, lParam, handled);
    if (handled) {
      result = r;
      return true;
    }
  }
  // Tested after the filters, so they get messages even while no window is bound, and a filter
  // that destroyed the window ends the handling here.
  if (window_ == nullptr) return false;

  auto send = [](Control* control, EventType type, POINT point, WPARAM w, LPARAM l) {
    Event event;
    event.type = type;
    event.sender = control;
    event.timestamp = GetTickCount();
    event.point = point;
    event.wParam = w;
    event.lParam = l;
    // For mouse messages the low word of wParam holds the button and modifier flags; for the wheel
    // the high word is the distance. For timers and cursor events the value is just the low word
    // of something else.
    event.keyState = LOWORD(w);
    control->DoEvent(event);
  };
  Impl& s = *impl_;

  switch (message) {
    case WM_ERASEBKGND:
      // Claims the erase without drawing. PaintInto fills the background inside the buffer, and
      // erasing on screen first would show as flicker.
      result = 1;
      return true;

    case WM_PAINT: {
      // The flag is set before the call because a listener may cause another paint while it runs.
      // It is not reset, so a tree attached after this gets no "windowinit" of its own.
      if (!s.initSent && root_ != nullptr) {
        s.initSent = true;
        SendNotify(root_.get(), L"windowinit");
        // A listener may close the window in answer; there is then nothing left to paint.
        if (!IsWindow(window_)) return false;
      }
      // Must come before BeginPaint. What the layout invalidates is then part of this paint;
      // invalidated later, it would bring a second WM_PAINT.
      UpdateLayout();
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window_, &ps);
      RECT client;
      GetClientRect(window_, &client);
      RECT area;
      if (dc != nullptr && IntersectRect(&area, &ps.rcPaint, &client)) {
        HDC memory = CreateCompatibleDC(dc);
        // Made from the window's DC, not from memory: a fresh memory DC holds a monochrome bitmap,
        // and a bitmap compatible with it would be monochrome too. It has the full client size, so
        // controls draw at their normal coordinates and the clip keeps the work to the damaged
        // part.
        HBITMAP buffer = CreateCompatibleBitmap(dc, client.right, client.bottom);
        HGDIOBJ old = SelectObject(memory, buffer);
        IntersectClipRect(memory, area.left, area.top, area.right, area.bottom);
        PaintInto(memory, area);
        BitBlt(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, memory,
               area.left, area.top, SRCCOPY);
        // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back
        // first.
        SelectObject(memory, old);
        DeleteObject(buffer);
        DeleteDC(memory);
      }
      EndPaint(window_, &ps);
      result = 0;
      return true;
    }

    case WM_PRINTCLIENT: {
      // What PrintWindow asks for: the same picture as WM_PAINT, into the caller's DC.
      UpdateLayout();
      RECT client;
      GetClientRect(window_, &client);
      PaintInto(reinterpret_cast<HDC>(wParam), client);
      result = 0;
      return true;
    }

    case WM_SIZE:
      // A minimized window has no useful client area, and laying out for it would squeeze the tree
      // to nothing.
      if (wParam != SIZE_MINIMIZED) {
        s.needUpdate = true;
        UpdateLayout();
        InvalidateRect(window_, nullptr, FALSE);
        if (roundCorner_.cx > 0 || roundCorner_.cy > 0) {
          RECT frame;
          GetWindowRect(window_, &frame);
          // CreateRoundRectRgn leaves out its right and bottom edges, hence the + 1. The region is
          // built only here, so a corner size set later shows at the next size change.
          HRGN region =
              CreateRoundRectRgn(0, 0, frame.right - frame.left + 1, frame.bottom - frame.top + 1,
                                 roundCorner_.cx, roundCorner_.cy);
          SetWindowRgn(window_, region, TRUE);  // the system owns the region now
        }
      }
      return false;

    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      // These bound the whole window with its frame, unlike the init size, which is the client's.
      // Zero or less leaves the system's own value in place.
      if (minInfo_.cx > 0) info->ptMinTrackSize.x = minInfo_.cx;
      if (minInfo_.cy > 0) info->ptMinTrackSize.y = minInfo_.cy;
      if (maxInfo_.cx > 0) info->ptMaxTrackSize.x = maxInfo_.cx;
      if (maxInfo_.cy > 0) info->ptMaxTrackSize.y = maxInfo_.cy;
      return false;
    }

    case WM_MOUSEMOVE: {
      const POINT point = PointOf(lParam);
      if (!s.trackingMouse) {
        TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, window_, 0};
        s.trackingMouse = TrackMouseEvent(&track) != FALSE;
      }
      // During a press the other controls get no enter, leave or move events; only the captured
      // one follows the pointer.
      if (s.capture != nullptr) {
        send(s.capture, EventType::kMouseMove, point, wParam, lParam);
        return false;
      }
      Control* under = FindControl(point);
      if (under != nullptr && !under->IsEnabled()) under = nullptr;
      if (under != s.hot) {
        Control* left = s.hot;
        // Cleared before the event, so that code run by the leave handler does not find the old
        // control still marked as hot.
        s.hot = nullptr;
        if (left != nullptr) send(left, EventType::kMouseLeave, point, wParam, lParam);
        // The leave may have changed the tree; look again.
        under = FindControl(point);
        if (under != nullptr && !under->IsEnabled()) under = nullptr;
        s.hot = under;
        UpdateToolTip(under);
        if (under != nullptr) send(under, EventType::kMouseEnter, point, wParam, lParam);
      }
      // Read from s.hot again and not from under: if the enter handler deleted the control,
      // ForgetControl has set s.hot to null and under would dangle.
      if (s.hot != nullptr) send(s.hot, EventType::kMouseMove, point, wParam, lParam);
      return false;
    }

    case WM_MOUSELEAVE:
      s.trackingMouse = false;
      // With a capture the pointer may leave and come back during the press, so hot is kept. The
      // point (-1, -1) lies outside the client area.
      if (s.capture == nullptr && s.hot != nullptr) {
        Control* left = s.hot;
        s.hot = nullptr;
        UpdateToolTip(nullptr);
        POINT point = {-1, -1};
        send(left, EventType::kMouseLeave, point, 0, 0);
      }
      return false;

    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      const POINT point = PointOf(lParam);
      if (GetFocus() != window_) ::SetFocus(window_);
      Control* target = FindControl(point);
      if (target == nullptr || !target->IsEnabled()) return false;
      // Set before the focus changes. If a focus handler deletes target, ForgetControl clears
      // capture, and that is how the comparison below notices it.
      s.capture = target;
      ::SetCapture(window_);
      SetFocus(target);
      if (s.capture != target) return false;  // the focus change removed it
      send(target, message == WM_LBUTTONDOWN ? EventType::kButtonDown : EventType::kDoubleClick,
           point, wParam, lParam);
      return false;
    }

    case WM_LBUTTONUP: {
      const POINT point = PointOf(lParam);
      Control* pressed = s.capture;
      // Cleared before ::ReleaseCapture, which sends WM_CAPTURECHANGED at once. With capture still
      // set, that case would send the pressed control a kMouseLeave ahead of its kButtonUp.
      s.capture = nullptr;
      if (GetCapture() == window_) ::ReleaseCapture();
      // The pressed control decides whether the release counts as its click (inside it).
      if (pressed != nullptr) send(pressed, EventType::kButtonUp, point, wParam, lParam);
      return false;
    }

    case WM_RBUTTONDOWN: {
      const POINT point = PointOf(lParam);
      Control* target = FindControl(point);
      if (target != nullptr && target->IsEnabled()) {
        send(target, EventType::kRightButtonDown, point, wParam, lParam);
      }
      return false;
    }

    case WM_CAPTURECHANGED:
      // Reached with a control still captured only when something else took the mouse, since the
      // host clears capture before it releases. The control gets a leave in place of the button
      // release that will not come.
      if (reinterpret_cast<HWND>(lParam) != window_ && s.capture != nullptr) {
        Control* lost = s.capture;
        s.capture = nullptr;
        send(lost, EventType::kMouseLeave, {-1, -1}, 0, 0);
      }
      return false;

    case WM_MOUSEWHEEL: {
      POINT point = PointOf(lParam);
      // Wheel messages carry screen coordinates, while the other mouse messages here carry client
      // ones.
      ScreenToClient(window_, &point);
      Control* target = FindControl(point);
      // Focus is the fallback only when no control lies under the pointer; a disabled control
      // there ends the search.
      if (target == nullptr) target = focus_;
      if (target == nullptr || !target->IsEnabled()) return false;
      send(target, EventType::kScrollWheel, point, wParam, lParam);
      result = 0;
      return true;
    }

    case WM_SETCURSOR: {
      if (reinterpret_cast<HWND>(wParam) != window_ || LOWORD(lParam) != HTCLIENT) return false;
      // lParam holds the hit-test code and the mouse message, not a position, so the pointer is
      // asked for.
      POINT point;
      GetCursorPos(&point);
      ScreenToClient(window_, &point);
      Control* target = s.capture != nullptr ? s.capture : FindControl(point);
      if (target != nullptr && target->IsEnabled()) {
        send(target, EventType::kSetCursor, point, wParam, lParam);
      } else {
        ::SetCursor(LoadCursorW(nullptr, IDC_ARROW));
      }
      result = TRUE;
      return true;
    }

    case WM_KEYDOWN:
    case WM_CHAR:
      if (focus_ != nullptr) {
        // Filled in by hand rather than with send, because wParam is a key or character here and
        // its low word must not end up in keyState.
        Event event;
        event.type = message == WM_KEYDOWN ? EventType::kKeyDown : EventType::kChar;
        event.sender = focus_;
        event.timestamp = GetTickCount();
        event.wParam = wParam;
        event.lParam = lParam;
        event.key = static_cast<wchar_t>(wParam);
        focus_->DoEvent(event);
      }
      return false;

    case WM_TIMER: {
      // control and timer.id are copied before the handler runs, and the loop returns right after
      // it. Both are needed, because the handler may call SetTimer or KillTimer and so change the
      // vector being walked.
      for (const Impl::TimerEntry& timer : s.timers) {
        if (timer.systemId != wParam) continue;
        Control* control = timer.control;
        send(control, EventType::kTimer, {0, 0}, timer.id, lParam);
        result = 0;
        return true;
      }
      return false;
    }

    case WM_DESTROY:
      for (const Impl::TimerEntry& timer : s.timers) ::KillTimer(window_, timer.systemId);
      s.timers.clear();
      return false;

    case WM_NCDESTROY:
      // The handle is about to be reused by the system; nothing may reach it through the host.
      s.capture = nullptr;
      s.hot = nullptr;
      s.toolTip = nullptr;  // destroyed with its owner
      s.toolTipFor = nullptr;
      window_ = nullptr;
      return false;

    default:
      return false;
  }
}

void WindowHost::SetInitSize(SIZE size) {
  initSize_ = size;
  ApplyInitSize();
}

void WindowHost::ApplyInitSize() {
  const SIZE size = initSize_;
  if (window_ == nullptr || size.cx <= 0 || size.cy <= 0) return;
  // Tells AttachRoot that this window has had its size, so attaching another tree does not undo a
  // size the user chose.
  initSizeApplied_ = true;
  constexpr UINT kFlags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
  SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, kFlags);
  // The size is the client's; add whatever frame the window turned out to have.
  RECT client;
  GetClientRect(window_, &client);
  // The first call sets the outer size, and what is missing from the client is the frame. For 400
  // x 300 with a client of 384 x 261 left, dx is 16 and dy is 39, so the second call asks for 416
  // x 339.
  const int dx = size.cx - client.right;
  const int dy = size.cy - client.bottom;
  if (dx != 0 || dy != 0) SetWindowPos(window_, nullptr, 0, 0, size.cx + dx, size.cy + dy, kFlags);
}

void WindowHost::ApplySizeLimits() {
  if (window_ == nullptr) return;
  RECT frame;
  GetWindowRect(window_, &frame);
  const LONG width = frame.right - frame.left, height = frame.bottom - frame.top;
  LONG w = width, h = height;
  // The minimum is applied last and so wins over a smaller maximum: width 500 with max 300 and min
  // 400 goes to 300 and then to 400.
  if (maxInfo_.cx > 0) w = std::min(w, maxInfo_.cx);
  if (maxInfo_.cy > 0) h = std::min(h, maxInfo_.cy);
  if (minInfo_.cx > 0) w = std::max(w, minInfo_.cx);
  if (minInfo_.cy > 0) h = std::max(h, minInfo_.cy);
  if (w != width || h != height) {
    SetWindowPos(window_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// One tooltip window with one tool (id 1) serves all controls; its rectangle and text are changed
// as the pointer moves from control to control. toolTipFor stays null for a control without a
// tooltip. The old pointer is compared but not followed, so ForgetControl can call this for a
// dying control.
void WindowHost::UpdateToolTip(Control* hot) {
  Impl& s = *impl_;
  if (hot == s.toolTipFor) return;
  const bool wanted = hot != nullptr && !hot->ToolTip().empty();
  s.toolTipFor = wanted ? hot : nullptr;
  if (!wanted) {
    if (s.toolTip != nullptr) ::SendMessageW(s.toolTip, TTM_ACTIVATE, FALSE, 0);
    return;
  }
  TOOLINFOW tool = {};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;  // understood by every version of the common controls
  tool.uFlags = TTF_SUBCLASS;
  tool.hwnd = window_;
  tool.uId = 1;
  tool.rect = hot->Rect();
  tool.lpszText = const_cast<wchar_t*>(hot->ToolTip().c_str());
  if (s.toolTip == nullptr) {
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&classes);
    s.toolTip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, Instance(), nullptr);
    if (s.toolTip == nullptr) return;
    ::SendMessageW(s.toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    ::SendMessageW(s.toolTip, TTM_SETMAXTIPWIDTH, 0, 400);
  } else {
    ::SendMessageW(s.toolTip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
    ::SendMessageW(s.toolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  ::SendMessageW(s.toolTip, TTM_ACTIVATE, TRUE, 0);
}

void WindowHost::AddFont(int id, std::wstring_view face, int size, bool bold, bool underline,
                         bool italic, bool isDefault) {
  // A face name in GDI holds LF_FACESIZE characters with its terminator, so 31 are kept.
  const std::wstring name(face.substr(0, LF_FACESIZE - 1));
  // A negative height asks for the height of the characters; a positive one would mean the line
  // cell and give smaller letters.
  HFONT font = CreateFontW(-size, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, italic, underline, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, name.c_str());
  if (font == nullptr) return;
  auto& fonts = impl_->fonts;
  auto it = std::find_if(fonts.begin(), fonts.end(),
                         [id](const Impl::FontEntry& entry) { return entry.id == id; });
  if (it != fonts.end()) {
    // An id that is used again replaces its font. The default must move to the new handle before
    // the old one is deleted, and handles GetFont gave out for this id earlier are no longer
    // valid.
    if (impl_->defaultFont == it->font) impl_->defaultFont = font;
    DeleteObject(it->font);
    it->font = font;
  } else {
    fonts.push_back({id, font});
  }
  if (isDefault) impl_->defaultFont = font;
}

HFONT WindowHost::GetFont(int id) const {
  for (const Impl::FontEntry& entry : impl_->fonts) {
    // A negative id matches no entry, even one added under it, and gets the default font.
    if (entry.id == id && id >= 0) return entry.font;
  }
  if (impl_->defaultFont != nullptr) return impl_->defaultFont;
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void WindowHost::SetDefaultAttributes(std::wstring_view tag, std::wstring_view list) {
  impl_->defaults[Folded(tag)] = std::wstring(list);
}

const std::wstring* WindowHost::DefaultAttributes(std::wstring_view tag) const {
  auto it = impl_->defaults.find(Folded(tag));
  // The pointer goes into the map and stays good when other tags are added; setting the same tag
  // again changes the text it points to.
  return it != impl_->defaults.end() ? &it->second : nullptr;
}

const Image* WindowHost::GetImage(std::wstring_view member) {
  std::wstring key = Folded(member);
  auto it = impl_->images.find(key);
  // Covers remembered failures too: the entry exists and holds null. The cache owns the pictures,
  // so callers must not delete them.
  if (it != impl_->images.end()) return it->second.get();
  std::unique_ptr<Image> image;
  std::vector<uint8_t> bytes;
  if (LoadSkinFile(member, bytes)) image = Image::Decode(bytes.data(), bytes.size());
  // A missing picture is remembered too, so that painting does not read it again each time.
  const Image* kept = image.get();
  impl_->images.emplace(std::move(key), std::move(image));
  return kept;
}

void WindowHost::SetFocus(Control* control) {
  if (focus_ == control) return;
  Control* old = focus_;
  // Switched before any event goes out, so a handler that asks for Focus() sees the new control.
  focus_ = control;
  Event event;
  event.timestamp = GetTickCount();
  if (old != nullptr) {
    event.type = EventType::kKillFocus;
    event.sender = old;
    old->DoEvent(event);
  }
  // The kill-focus handler may have moved the focus again or deleted control, which clears focus_.
  // In either case control must not be told that it has the focus.
  if (control != nullptr && focus_ == control) {
    event.type = EventType::kSetFocus;
    event.sender = control;
    control->DoEvent(event);
  }
}

void WindowHost::SetCapture(Control* control) {
  impl_->capture = control;
  if (window_ != nullptr) ::SetCapture(window_);
}

void WindowHost::ReleaseCapture() {
  // Cleared first for the reason given at WM_LBUTTONUP: the control that lets go gets no
  // kMouseLeave.
  impl_->capture = nullptr;
  if (window_ != nullptr && GetCapture() == window_) ::ReleaseCapture();
}

bool WindowHost::SetTimer(Control* control, UINT id, UINT elapseMs) {
  if (window_ == nullptr || control == nullptr) return false;
  auto& timers = impl_->timers;
  auto it = std::find_if(timers.begin(), timers.end(), [&](const Impl::TimerEntry& t) {
    return t.control == control && t.id == id;
  });
  // A known pair keeps its system id, so the call restarts that timer with the new interval. New
  // pairs take a number not used before; a WM_TIMER still queued for a killed timer then matches
  // no entry.
  const UINT_PTR systemId = it != timers.end() ? it->systemId : impl_->nextTimerId++;
  if (::SetTimer(window_, systemId, elapseMs, nullptr) == 0) return false;
  if (it == timers.end()) timers.push_back({control, id, systemId});
  return true;
}

void WindowHost::KillTimer(Control* control, UINT id) {
  auto& timers = impl_->timers;
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->control == control && it->id == id) {
      if (window_ != nullptr) ::KillTimer(window_, it->systemId);
      timers.erase(it);
      // SetTimer keeps one entry for each pair, so the search can stop, and it must, since erase
      // has made the iterator invalid.
      return;
    }
  }
}

void WindowHost::Invalidate(const RECT& rect) {
  if (window_ != nullptr) InvalidateRect(window_, &rect, FALSE);
}

void WindowHost::NeedUpdate() {
  impl_->needUpdate = true;
  if (window_ != nullptr) InvalidateRect(window_, nullptr, FALSE);
}

void WindowHost::UpdateLayout() {
  if (root_ == nullptr || window_ == nullptr) return;
  // A second pass takes the requests the first one raised (a control shown by its parent).
  for (int pass = 0; pass < 2 && impl_->needUpdate; ++pass) {
    impl_->needUpdate = false;
    RECT client;
    GetClientRect(window_, &client);
    root_->SetPos(client);
  }
  impl_->needUpdate = false;
}

void WindowHost::PaintInto(HDC dc, const RECT& area) {
  const DWORD color = bkColor_;
  HBRUSH brush =
      (color >> 24) != 0 ? CreateSolidBrush(ToColorRef(color)) : GetSysColorBrush(COLOR_WINDOW);
  FillRect(dc, &area, brush);
  if ((color >> 24) != 0) DeleteObject(brush);
  if (root_ != nullptr && root_->IsVisible()) root_->DoPaint(dc, area);
}

HBITMAP WindowHost::RenderToBitmap() {
  if (window_ == nullptr) return nullptr;
  UpdateLayout();
  RECT client;
  GetClientRect(window_, &client);
  if (client.right <= 0 || client.bottom <= 0) return nullptr;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = client.right;
  info.bmiHeader.biHeight = -client.bottom;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return nullptr;
  HDC memory = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(memory, bitmap);
  PaintInto(memory, client);
  // GDI may still hold drawing calls in a batch; they have to be finished before the pixels are
  // read directly.
  GdiFlush();
  SelectObject(memory, old);
  DeleteDC(memory);
  // GDI leaves the alpha byte as it likes; the picture of a window is opaque.
  auto* pixels = static_cast<uint32_t*>(bits);
  const size_t count = static_cast<size_t>(client.right) * static_cast<size_t>(client.bottom);
  // At 32 bits a row has no padding, so the pixels can be walked as one run. 0x00204060 becomes
  // 0xFF204060.
  for (size_t i = 0; i < count; ++i) pixels[i] |= 0xFF000000u;
  return bitmap;
}

// Must run before the control's memory goes, as its address is compared with each stored pointer.
// No event is sent to the control itself, not even for a lost focus or capture.
void WindowHost::ForgetControl(Control* control) {
  if (control == nullptr) return;
  Impl& s = *impl_;
  if (focus_ == control) focus_ = nullptr;
  if (s.hot == control) s.hot = nullptr;
  if (s.toolTipFor == control) UpdateToolTip(nullptr);
  if (s.capture == control) {
    // Null before the release, so that the WM_CAPTURECHANGED it causes does not send an event to
    // the dying control.
    s.capture = nullptr;
    if (window_ != nullptr && GetCapture() == window_) ::ReleaseCapture();
  }
  auto& timers = s.timers;
  for (auto it = timers.begin(); it != timers.end();) {
    if (it->control == control) {
      if (window_ != nullptr) ::KillTimer(window_, it->systemId);
      it = timers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace uikit
