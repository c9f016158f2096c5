/*
 * Wraps a native EDIT child window in a control and keeps the two in step. Until SetHost supplies
 * a host with a window, text and settings live in members, which CreateEditWindow then hands over.
 * From then on Text reads the window, and SyncWindow carries over position, visibility, enabled
 * state and font. Messages return by two paths: the hook on the host passes the parent's colour,
 * change and paint messages to HostMessage, while EditProc subclasses the edit itself for keys and
 * its destruction.
 */
#include "uikit/edit.h"

#include <string>

#include "uikit/controls_support.h"
#include "uikit/skin_store.h"
#include "uikit/window_host.h"

namespace uikit {

namespace {

constexpr wchar_t kPasswordChar = L'*';

}  // namespace

EditBox::EditBox()
    : hook_(std::make_unique<HostMessageHook>(
          [this](UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
            return HostMessage(message, wParam, lParam, handled);
          })) {}

EditBox::~EditBox() {
  // The order matters: with the hook off first, messages sent while the edit is destroyed no
  // longer reach HostMessage. The brush goes last, as the window may use it until then.
  // DestroyWindow still runs EditProc on this object.
  hook_->Detach();
  if (edit_) DestroyWindow(edit_);
  if (brush_) DeleteObject(brush_);
}

const wchar_t* EditBox::ClassName() const { return L"EditUI"; }

std::wstring EditBox::Text() const {
  if (!edit_) return text_;
  // The extra character is room for the terminator that GetWindowTextW writes; the resize drops it
  // again.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
  const int length = GetWindowTextW(edit_, text.data(), static_cast<int>(text.size()));
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

void EditBox::SetText(std::wstring_view text) {
  Label::SetText(text);
  if (!edit_) return;
  // The program's own text is no user edit: no "textchanged" for it.
  settingText_ = true;
  // The edit sends EN_CHANGE to its parent from within this call, so a flag set just around it is
  // enough.
  SetWindowTextW(edit_, text_.c_str());
  settingText_ = false;
}

void EditBox::SetReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  if (edit_) SendMessageW(edit_, EM_SETREADONLY, readOnly ? TRUE : FALSE, 0);
  Invalidate();
}

void EditBox::SetMaxChar(int count) {
  maxChar_ = count;
  if (edit_) SendMessageW(edit_, EM_SETLIMITTEXT, static_cast<WPARAM>(count), 0);
}

void EditBox::SetHost(WindowHost* host, Control* parent, bool init) {
  const HWND window = host ? host->Window() : nullptr;
  if (edit_ && GetParent(edit_) != window) {
    // The text has to be read before the window goes, because Text asks the window. Destroying it
    // makes EditProc clear edit_, and the test at the end of this method relies on that to create
    // a new one under the new host.
    text_ = Text();
    DestroyWindow(edit_);
  }
  Label::SetHost(host, parent, init);
  hook_->Attach(host);
  if (!edit_ && window) CreateEditWindow();
}

void EditBox::SetPos(const RECT& rect) {
  Label::SetPos(rect);
  SyncWindow();
}

void EditBox::SetVisible(bool visible) {
  Label::SetVisible(visible);
  SyncWindow();
}

void EditBox::SetEnabled(bool enabled) {
  Label::SetEnabled(enabled);
  SyncWindow();
}

void EditBox::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"readonly") {
    SetReadOnly(ParseBool(value));
  } else if (name == L"password") {
    password_ = ParseBool(value);
    if (edit_) {
      // The style bit is only given at creation, so a live edit is switched by message; 0 shows
      // the plain text again.
      SendMessageW(edit_, EM_SETPASSWORDCHAR, password_ ? kPasswordChar : 0, 0);
      InvalidateRect(edit_, nullptr, TRUE);
    }
  } else if (name == L"maxchar") {
    int count = 0;
    if (ParseInt(value, count)) SetMaxChar(count);
  } else {
    Label::SetAttribute(name, value);
  }
}

void EditBox::DoPaint(HDC dc, const RECT& clip) {
  RECT area;
  if (!IntersectRect(&area, &rect_, &clip)) return;
  PaintBkColor(dc);
  PaintBkImage(dc);
  PaintStatusImage(dc);
  // The child window shows the text; without it (no window yet) the text is drawn here.
  if (!edit_) PaintText(dc);
  PaintBorder(dc);
}

void EditBox::CreateEditWindow() {
  const HWND parent = host_->Window();
  // Painting the back buffer over the whole client area would cover the edit otherwise.
  const LONG_PTR style = GetWindowLongPtrW(parent, GWL_STYLE);
  if (!(style & WS_CLIPCHILDREN)) SetWindowLongPtrW(parent, GWL_STYLE, style | WS_CLIPCHILDREN);

  // WS_VISIBLE is left out on purpose: the SyncWindow call at the end shows the edit only if the
  // control is shown and has room.
  DWORD editStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_TABSTOP | ES_AUTOHSCROLL;
  if (textAlign_ & DT_CENTER)
    editStyle |= ES_CENTER;
  else if (textAlign_ & DT_RIGHT)
    editStyle |= ES_RIGHT;
  if (readOnly_) editStyle |= ES_READONLY;
  if (password_) editStyle |= ES_PASSWORD;
  const RECT area = EditArea();
  edit_ = CreateWindowExW(0, L"EDIT", text_.c_str(), editStyle, area.left, area.top,
                          area.right - area.left, area.bottom - area.top, parent, nullptr,
                          Instance(), nullptr);
  // If creation fails, edit_ stays null and DoPaint goes on drawing the text itself.
  if (!edit_) return;
  SendMessageW(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(host_->GetFont(font_)), FALSE);
  SendMessageW(edit_, EM_SETLIMITTEXT, static_cast<WPARAM>(maxChar_), 0);
  if (password_) SendMessageW(edit_, EM_SETPASSWORDCHAR, kPasswordChar, 0);
  // The pointer must be stored before the procedure is replaced, since EditProc uses it on every
  // message without a null test.
  SetWindowLongPtrW(edit_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  previousProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&EditBox::EditProc)));
  SyncWindow();
}

RECT EditBox::EditArea() const {
  RECT area = rect_;
  area.left += textPadding_.left + borderSize_;
  area.top += textPadding_.top + borderSize_;
  area.right -= textPadding_.right + borderSize_;
  area.bottom -= textPadding_.bottom + borderSize_;
  // Padding and borders larger than the control give a zero size here, which SyncWindow takes as a
  // reason to hide the edit.
  if (area.right < area.left) area.right = area.left;
  if (area.bottom < area.top) area.bottom = area.top;
  // One line of text, centred in the box; the box around it is painted by the kit.
  if (host_) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, host_->GetFont(font_));
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    const int lineHeight = metrics.tmHeight + 2;
    // A height above 2 means that the font metrics were read. With 30 pixels available and a font
    // 16 high, the line takes 18 and starts 6 lower; a box that is too low is used whole.
    if (lineHeight > 2 && lineHeight < area.bottom - area.top) {
      area.top += (area.bottom - area.top - lineHeight) / 2;
      area.bottom = area.top + lineHeight;
    }
  }
  return area;
}

void EditBox::SyncWindow() {
  if (!edit_) return;
  const RECT area = EditArea();
  const bool show = IsShown() && area.right > area.left && area.bottom > area.top;
  RECT now;
  GetWindowRect(edit_, &now);
  // GetWindowRect gives screen coordinates while EditArea works in the parent's client area, so
  // both corners are mapped before comparing.
  MapWindowPoints(nullptr, GetParent(edit_), reinterpret_cast<POINT*>(&now), 2);
  if (!EqualRect(&now, &area)) {
    SetWindowPos(edit_, nullptr, area.left, area.top, area.right - area.left,
                 area.bottom - area.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Each state is changed only when it differs, because this runs on every WM_PAINT of the host
  // and needless changes would cause more painting.
  if ((IsWindowVisible(edit_) != FALSE) != show) ShowWindow(edit_, show ? SW_SHOWNA : SW_HIDE);
  if ((IsWindowEnabled(edit_) != FALSE) != IsEnabled()) EnableWindow(edit_, IsEnabled());
  const HFONT font = host_ ? host_->GetFont(font_) : nullptr;
  if (font && reinterpret_cast<HFONT>(SendMessageW(edit_, WM_GETFONT, 0, 0)) != font) {
    SendMessageW(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
}

LRESULT EditBox::HostMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (!edit_) return 0;
  switch (message) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {  // read-only and disabled edits ask with the static message
      // The parent gets this message for all its edits, so lParam tells whose it is. With a
      // transparent background, the system colours stay.
      if (reinterpret_cast<HWND>(lParam) != edit_ || AlphaOf(bkColor_) == 0) return 0;
      const COLORREF back = ToColorRef(bkColor_);
      // The brush is kept in a member because the system paints with it after this returns; it is
      // remade only for a new colour.
      if (!brush_ || brushColor_ != back) {
        if (brush_) DeleteObject(brush_);
        brush_ = CreateSolidBrush(back);
        brushColor_ = back;
      }
      const HDC dc = reinterpret_cast<HDC>(wParam);
      DWORD textColor = textColor_;
      if (!IsEnabled() && disabledTextColor_ != 0) textColor = disabledTextColor_;
      ::SetTextColor(dc, ToColorRef(textColor));
      ::SetBkColor(dc, back);
      handled = true;
      return reinterpret_cast<LRESULT>(brush_);
    }
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lParam) == edit_ && HIWORD(wParam) == EN_CHANGE && !settingText_) {
        Notify(L"textchanged");
      }
      return 0;
    case WM_PAINT:
      // A parent hidden or shown, or a new colour, repaints the window; the child follows.
      SyncWindow();
      // Makes the edit ask for its colours again, which replaces the outdated brush.
      if (brush_ && brushColor_ != ToColorRef(bkColor_)) InvalidateRect(edit_, nullptr, TRUE);
      return 0;
    default:
      return 0;
  }
}

LRESULT CALLBACK EditBox::EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<EditBox*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Copied first, because WM_NCDESTROY clears the member before the message is passed on below.
  const WNDPROC previous = self->previousProc_;
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == VK_RETURN) {
        self->Notify(L"return");  // may end this control: nothing of it is used after
        return 0;
      }
      break;
    case WM_CHAR:
      if (wParam == L'\r' || wParam == L'\n') return 0;  // a single line has no line break
      break;
    case WM_NCDESTROY:
      // Unhooks the edit and clears edit_ however the window came to be destroyed, even along with
      // its parent, so the control does not use a dead handle.
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      self->edit_ = nullptr;
      self->previousProc_ = nullptr;
      break;
    default:
      break;
  }
  return CallWindowProcW(previous, window, message, wParam, lParam);
}

}  // namespace uikit
