/*
 * Places a system rich edit window inside the control tree and adds clickable runs of text to it.
 * Text given before the window exists waits in pendingText_; SetHost with init leads to
 * CreateEditWindow, which makes the window, routes its messages through EditProc and hands the
 * text over. InsertLink stores each run's character range in links_, and HitTestLink searches
 * those ranges for both the hand cursor and clicks. MessageHandler works in the host window's
 * coordinates, so EditProc converts a click before passing it on, and a hit leaves as the
 * "richeditlinkclick" notification.
 */
#include "uikit/rich_edit.h"

#include <windows.h>

#include <richedit.h>
#include <windowsx.h>

#include <cstdlib>

#include "uikit/window_host.h"

namespace uikit {
namespace {

// The full character format: the link run and the default format are read and written with it.
static_assert(sizeof(CHARFORMAT2W) == 116, "CHARFORMAT2W must be the 116-byte format");

// The window property that leads EditProc from a window handle back to its RichEdit object.
constexpr wchar_t kSelfProperty[] = L"uikit.RichEdit";
constexpr wchar_t kLinkWordColor[] = L"#0000FF";
constexpr wchar_t kLinkWordData[] = L"aaaa";
// The rich edit's own default limit (32767 characters) would cut long documents.
constexpr LPARAM kTextLimit = 0x7FFFFFFE;

// A window class exists only once its library has been loaded, so the two names are kept together.
struct RichEditClass {
  const wchar_t* library;
  const wchar_t* className;
};
// Tried in order: the newer control first, the older one where it is missing.
constexpr RichEditClass kRichEditClasses[] = {
    {L"Msftedit.dll", MSFTEDIT_CLASS},
    {L"Riched20.dll", RICHEDIT_CLASSW},
};

// "#RRGGBB" (the sign optional) as a system colour: red and blue change places.
COLORREF ParseLinkColor(std::wstring_view text) {
  if (!text.empty() && text.front() == L'#') text.remove_prefix(1);
  std::wstring digits(text);
  unsigned long value = std::wcstoul(digits.c_str(), nullptr, 16);
  // "#3366CC" reads as 0x3366CC and becomes RGB(0x33, 0x66, 0xCC), stored as 0x00CC6633. Text
  // without hex digits gives 0, which is black.
  return RGB((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

LONG TextLengthOf(HWND edit) {
  // 1200 is the UTF-16 code page, the same one Text() asks for, so lengths and copied text agree.
  GETTEXTLENGTHEX query = {GTL_DEFAULT, 1200};
  return static_cast<LONG>(
      SendMessageW(edit, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&query), 0));
}

void SelectRange(HWND edit, LONG first, LONG end) {
  CHARRANGE range = {first, end};
  SendMessageW(edit, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
}

void ReplaceSelection(HWND edit, std::wstring_view text, bool canUndo) {
  std::wstring copy(text);  // the message needs a terminated text
  SendMessageW(edit, EM_REPLACESEL, canUndo ? TRUE : FALSE, reinterpret_cast<LPARAM>(copy.c_str()));
}

}  // namespace

RichEdit::RichEdit() = default;

RichEdit::~RichEdit() {
  // The filter goes first, so the host no longer holds a pointer to this object. The window is
  // destroyed while the members still exist, because EditProc runs during DestroyWindow and uses
  // them.
  if (filterHost_ != nullptr) filterHost_->RemoveMessageFilter(this);
  if (edit_ != nullptr) DestroyWindow(edit_);  // WM_NCDESTROY clears edit_
}

const wchar_t* RichEdit::ClassName() const { return L"RichEditUI"; }

std::wstring RichEdit::Text() const {
  if (edit_ == nullptr) return pendingText_;
  LONG length = TextLengthOf(edit_);
  if (length <= 0) return std::wstring();
  // The content as the control counts it (a paragraph break is one character), so that link
  // positions index this text.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GETTEXTEX query = {};
  // The size is in bytes and includes the terminator: 5 characters need a buffer of 6 and a cb of
  // 12.
  query.cb = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  query.flags = GT_DEFAULT;
  query.codepage = 1200;
  LRESULT copied = SendMessageW(edit_, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&query),
                                reinterpret_cast<LPARAM>(text.data()));
  text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
  return text;
}

void RichEdit::SetText(std::wstring_view text) {
  text_ = std::wstring(text);
  if (edit_ == nullptr) {
    pendingText_ = text_;
    return;
  }
  std::wstring copy(text);
  SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str()));
  Invalidate();
}

void RichEdit::AppendText(std::wstring_view text, bool canUndo) {
  if (text.empty()) return;
  if (edit_ == nullptr) {
    pendingText_.append(text);
    return;
  }
  // An empty selection at the end turns the replacement into an append; it also moves the user's
  // caret and drops the current selection.
  SelectRange(edit_, -1, -1);
  ReplaceSelection(edit_, text, canUndo);
}

int RichEdit::TextLength() const {
  if (edit_ == nullptr) return static_cast<int>(pendingText_.size());
  return static_cast<int>(TextLengthOf(edit_));
}

void RichEdit::SetReadOnly(bool readOnly) {
  // Remembered even without a window, since CreateEditWindow builds the style from it.
  readOnly_ = readOnly;
  if (edit_ != nullptr) SendMessageW(edit_, EM_SETREADONLY, readOnly ? TRUE : FALSE, 0);
}

void RichEdit::SetRich(bool rich) {
  rich_ = rich;
  // The mode can only change while the control is empty; otherwise the flag alone changes.
  if (edit_ != nullptr) {
    SendMessageW(edit_, EM_SETTEXTMODE, rich ? TM_RICHTEXT : TM_PLAINTEXT, 0);
  }
}

void RichEdit::InsertLink(std::wstring_view text, std::wstring_view color, std::wstring_view data,
                          bool underline, bool canUndo) {
  // The range is measured in the live control, so nothing is inserted before the window exists,
  // nor in plain mode or with an empty text or colour.
  if (!rich_ || text.empty() || color.empty() || edit_ == nullptr) return;
  COLORREF linkColor = ParseLinkColor(color);

  SelectRange(edit_, -1, -1);
  LONG before = TextLengthOf(edit_);
  ReplaceSelection(edit_, text, canUndo);
  // The run's length as the control counts it: it may have turned "\r\n" into one break.
  LONG n = TextLengthOf(edit_);
  // With 10 characters present, adding "ab\r\ncd" may raise the count to 15 instead of 16; the run
  // is then 10 to 15. This holds only because the text went in at the very end.
  LONG inserted = n - before;
  SelectRange(edit_, n - inserted, n);

  CHARFORMAT2W link = {};
  link.cbSize = sizeof(link);
  // Only properties named in the mask are changed, so without underline the run keeps whatever
  // underlining it already has.
  link.dwMask = CFM_LINK | CFM_COLOR | (underline ? CFM_UNDERLINE : 0);
  link.dwEffects = CFE_LINK | (underline ? CFE_UNDERLINE : 0);
  link.crTextColor = linkColor;
  SendMessageW(edit_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&link));

  CHARRANGE range = {0, 0};
  SendMessageW(edit_, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&range));
  // Stored as first and one past the last, in the control's own character positions.
  links_.push_back(LinkRecord{range.cpMin, range.cpMax, std::wstring(data)});

  // Text appended later is plain again.
  SelectRange(edit_, -1, -1);
  CHARFORMAT2W plain = {};
  plain.cbSize = sizeof(plain);
  SendMessageW(edit_, EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&plain));
  // The mask has to name all three properties, so that the default format's values replace the
  // link's and the link effect is switched off.
  plain.dwMask |= CFM_LINK | CFM_COLOR | CFM_UNDERLINE;
  SendMessageW(edit_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&plain));
}

void RichEdit::SetLinkText(std::wstring_view text, std::wstring_view word) {
  if (!rich_ || text.empty() || word.empty()) return;
  size_t pending = 0;  // start of the plain segment not yet appended
  size_t position = 0;
  while (position < text.size()) {
    // Matches are exact in case and do not overlap: "see foo now" with the word "foo" is added as
    // "see ", the link "foo" and " now", while "aaa" with "aa" gives one link followed by "a".
    if (text.compare(position, word.size(), word) == 0) {
      AppendText(text.substr(pending, position - pending), false);
      InsertLink(word, kLinkWordColor, kLinkWordData, true, false);
      position += word.size();
      pending = position;
    } else {
      ++position;
    }
  }
  AppendText(text.substr(pending), false);
}

bool RichEdit::HitTestLink(POINT point, std::wstring& data) {
  data.clear();
  if (links_.empty() || edit_ == nullptr || host_ == nullptr) return false;
  POINT local = point;
  // The point comes in the host window's coordinates, but EM_CHARFROMPOS expects those of the edit
  // window.
  MapWindowPoints(host_->Window(), edit_, &local, 1);
  POINTL query = {local.x, local.y};
  LONG position =
      static_cast<LONG>(SendMessageW(edit_, EM_CHARFROMPOS, 0, reinterpret_cast<LPARAM>(&query)));
  for (const LinkRecord& link : links_) {
    // The end is exclusive: a link stored as 10 to 15 covers positions 10 through 14.
    if (link.first <= position && position < link.end) {
      data = link.data;
      return true;
    }
  }
  return false;
}

bool RichEdit::SetLinkCursor(POINT point) {
  std::wstring data;
  // False lets the callers go on to their normal cursor handling; true tells them to stop, or the
  // hand would be replaced.
  if (!IsEnabled() || !HitTestLink(point, data)) return false;
  SetCursor(LoadCursorW(nullptr, IDC_HAND));
  return true;
}

RECT RichEdit::TextArea() const {
  RECT area = rect_;
  area.left += borderSize_ + textPadding_.left;
  area.top += borderSize_ + textPadding_.top;
  area.right -= borderSize_ + textPadding_.right;
  area.bottom -= borderSize_ + textPadding_.bottom;
  // Padding wider than the control must not give a negative size: from 0 to 20 with 15 on each
  // side, left is 15 and right 5, so right is raised to 15.
  if (area.right < area.left) area.right = area.left;
  if (area.bottom < area.top) area.bottom = area.top;
  return area;
}

void RichEdit::SetHost(WindowHost* host, Control* parent, bool init) {
  Control::SetHost(host, parent, init);
  // The filter is moved only when the host really changes, so repeated calls with the same host do
  // not register it twice.
  if (filterHost_ != host) {
    if (filterHost_ != nullptr) filterHost_->RemoveMessageFilter(this);
    filterHost_ = host;
    if (host != nullptr) host->AddMessageFilter(this);
  }
  if (host == nullptr || host->Window() == nullptr) return;
  if (edit_ != nullptr) {
    // An existing window is moved to the new parent rather than made again, which keeps its
    // content and links.
    if (GetParent(edit_) != host->Window()) SetParent(edit_, host->Window());
  } else if (init) {
    CreateEditWindow();
  }
}

void RichEdit::CreateEditWindow() {
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS | ES_AUTOVSCROLL | ES_NOHIDESEL;
  // These styles are fixed at creation; setting multiline or vscrollbar later changes the flag but
  // not the window.
  if (multiline_)
    style |= ES_MULTILINE;
  else
    style |= ES_AUTOHSCROLL;
  if (vscroll_) style |= WS_VSCROLL;
  if (wantReturn_) style |= ES_WANTRETURN;
  if (readOnly_) style |= ES_READONLY;
  if (!enabled_) style |= WS_DISABLED;
  RECT area = TextArea();
  for (const RichEditClass& candidate : kRichEditClasses) {
    // Loading registers the class. The handle is not freed, because the window's code lives in
    // that library.
    if (LoadLibraryW(candidate.library) == nullptr) continue;
    edit_ = CreateWindowExW(0, candidate.className, L"", style, area.left, area.top,
                            area.right - area.left, area.bottom - area.top, host_->Window(),
                            nullptr, GetModuleHandleW(nullptr), nullptr);
    if (edit_ != nullptr) break;
  }
  if (edit_ == nullptr) return;

  // Set before the procedure is replaced, because EditProc finds its object through this property.
  SetPropW(edit_, kSelfProperty, this);
  previousProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RichEdit::EditProc)));
  SendMessageW(edit_, EM_EXLIMITTEXT, 0, kTextLimit);
  // The mode must be set while the control is still empty, hence before the pending text goes in.
  SendMessageW(edit_, EM_SETTEXTMODE, rich_ ? TM_RICHTEXT : TM_PLAINTEXT, 0);
  ApplyLook();
  if (!pendingText_.empty()) {
    std::wstring text;
    // From here on the control alone holds the text; Text() and TextLength() ask it instead of
    // pendingText_.
    text.swap(pendingText_);
    SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  SyncVisibility();
}

void RichEdit::ApplyLook() {
  if (edit_ == nullptr || host_ == nullptr) return;
  SendMessageW(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(host_->GetFont(font_)), FALSE);
  CHARFORMAT2W format = {};
  format.cbSize = sizeof(format);
  format.dwMask = CFM_COLOR;
  format.crTextColor = ToColorRef(textColor_);  // only the RGB bits count for text
  // This default is also what InsertLink reads back to end a link's formatting.
  SendMessageW(edit_, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
  // The top byte is the alpha: 0xFFFFFFFF sets white, while 0x00FFFFFF counts as no colour of its
  // own.
  if ((bkColor_ >> 24) != 0) {
    SendMessageW(edit_, EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(ToColorRef(bkColor_)));
  } else {
    SendMessageW(edit_, EM_SETBKGNDCOLOR, 1, 0);  // the system's window colour
  }
}

void RichEdit::SyncVisibility() {
  if (edit_ == nullptr) return;
  bool shown = IsShown();
  // Compared first because each paint comes through here. SW_SHOWNA shows the window without
  // activating it.
  if ((IsWindowVisible(edit_) != FALSE) != shown) ShowWindow(edit_, shown ? SW_SHOWNA : SW_HIDE);
}

void RichEdit::SetPos(const RECT& rect) {
  // TextArea is worked out from rect_, so the base class has to take the new rectangle first.
  Control::SetPos(rect);
  if (edit_ == nullptr) return;
  RECT area = TextArea();
  SetWindowPos(edit_, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SyncVisibility();
}

void RichEdit::SetVisible(bool visible) {
  Control::SetVisible(visible);
  SyncVisibility();
}

void RichEdit::SetEnabled(bool enabled) {
  Control::SetEnabled(enabled);
  if (edit_ != nullptr) EnableWindow(edit_, enabled ? TRUE : FALSE);
}

void RichEdit::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"readonly") {
    SetReadOnly(ParseBool(value));
  } else if (name == L"rich") {
    SetRich(ParseBool(value));
  } else if (name == L"multiline") {
    multiline_ = ParseBool(value);
  } else if (name == L"vscrollbar") {
    vscroll_ = ParseBool(value);
  } else if (name == L"wantreturn") {
    wantReturn_ = ParseBool(value);
  } else if (name == L"text") {
    SetText(value);
  } else {
    Control::SetAttribute(name, value);
    // The base class has handled the value by now; the edit window still has to be given the new
    // look.
    if (name == L"font" || name == L"textcolor" || name == L"bkcolor") ApplyLook();
  }
}

void RichEdit::DoEvent(Event& event) {
  if (event.type == EventType::kSetCursor && SetLinkCursor(event.point)) return;
  Control::DoEvent(event);
}

void RichEdit::DoPaint(HDC dc, const RECT& clip) {
  SyncVisibility();
  Control::DoPaint(dc, clip);
}

LRESULT RichEdit::MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
  (void)wParam;
  // It stays false on every path: the click is only observed, and normal processing goes on.
  handled = false;
  if (host_ == nullptr) return 0;
  if (message == WM_PAINT) {
    // A hidden parent (another tab page) does not tell its children; the child window follows
    // here before the window paints.
    SyncVisibility();
    return 0;
  }
  if (message != WM_LBUTTONUP) return 0;
  if (!IsShown() || !IsEnabled() || !IsMouseEnabled()) return 0;
  POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  RECT area = TextArea();
  HWND capture = GetCapture();
  // While either window holds the mouse, a release outside the text area still goes on to the
  // checks below.
  bool captured = capture != nullptr && (capture == edit_ || capture == host_->Window());
  if (!PtInRect(&area, point) && !captured) return 0;
  // A point that belongs to another control, such as one lying over this one, is not a link click.
  if (host_->FindControl(point) != this) return 0;
  if (links_.empty()) return 0;
  std::wstring data;
  if (!HitTestLink(point, data)) return 0;
  // The receiver may open a modal window; the button press must not keep the mouse here.
  if (capture != nullptr && capture == edit_) ReleaseCapture();
  // The text belongs to a local string, so a receiver must copy whatever it wants to keep after
  // the call.
  host_->SendNotify(this, L"richeditlinkclick", 0, reinterpret_cast<LPARAM>(data.c_str()));
  return 0;
}

LRESULT CALLBACK RichEdit::EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<RichEdit*>(GetPropW(window, kSelfProperty));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  // Copied up front, so the closing call does not need the object once the cases have run.
  WNDPROC previous = self->previousProc_;
  switch (message) {
    case WM_SETCURSOR:
      // Only the client area counts; over the scroll bar the control chooses its own cursor.
      if (reinterpret_cast<HWND>(wParam) == window && LOWORD(lParam) == HTCLIENT &&
          self->host_ != nullptr) {
        POINT point;
        GetCursorPos(&point);
        ScreenToClient(self->host_->Window(), &point);
        if (self->SetLinkCursor(point)) return TRUE;
      }
      break;
    case WM_LBUTTONUP:
      if (self->host_ != nullptr) {
        POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        MapWindowPoints(window, self->host_->Window(), &point, 1);
        bool handled = false;
        self->MessageHandler(message, wParam,
                             MAKELPARAM(static_cast<WORD>(point.x), static_cast<WORD>(point.y)),
                             handled);
        // The notification may have ended the window and the control with it.
        if (!IsWindow(window) || GetPropW(window, kSelfProperty) != self) return 0;
      }
      break;
    case WM_KEYDOWN:
      // Without wantreturn, Enter belongs to the window (its filters close dialogs with it).
      if (wParam == VK_RETURN && !self->wantReturn_ && self->host_ != nullptr) {
        SendMessageW(self->host_->Window(), message, wParam, lParam);
        return 0;
      }
      break;
    case WM_CHAR:
      // Enter also arrives as a character of its own, so stopping the key press alone would not
      // keep it from the control.
      if (wParam == L'\r' && !self->wantReturn_) return 0;
      break;
    case WM_NCDESTROY:
      RemovePropW(window, kSelfProperty);
      // Also reached when the parent window destroys its children; clearing the handle keeps the
      // destructor from destroying the window a second time.
      self->edit_ = nullptr;
      break;
    default:
      break;
  }
  return CallWindowProcW(previous, window, message, wParam, lParam);
}

}  // namespace uikit
