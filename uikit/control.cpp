/*
 * Turns skin attribute strings into control state and paints that state with GDI. SetAttribute
 * finds a name in a table whose setters run the value through the parsers here and store the
 * result in members; DoPaint later calls the virtual paint steps that read them. Image values stay
 * strings until DrawImage parses them at paint time. The host set by SetHost is the way out for
 * repaints, layout requests, focus, fonts, pictures and notifications; without one, those calls do
 * nothing or fall back to a default.
 */
#include "uikit/control.h"

#include <algorithm>
#include <cwctype>

#include "uikit/image.h"
#include "uikit/window_host.h"

namespace uikit {

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // The lengths must match first, because the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// Returns -1 for anything that is not a hex digit, so callers can test for a negative result; L'b'
// gives 1 + 10 = 11.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Splits "a,b,c" into exactly count integers.
bool ParseInts(std::wstring_view text, int* values, int count) {
  for (int i = 0; i < count; ++i) {
    const size_t comma = text.find(L',');
    // The last value takes all the text that is left, so a surplus comma reaches ParseInt and
    // fails: "1,2,3" read as two values leaves "2,3" for the second. Values before the failing one
    // have already been written, which is why the callers parse into a local array.
    const std::wstring_view part = i + 1 < count ? text.substr(0, comma) : text;
    if (i + 1 < count && comma == std::wstring_view::npos) return false;
    if (!ParseInt(part, values[i])) return false;
    if (i + 1 < count) text.remove_prefix(comma + 1);
  }
  return true;
}

// The extended image form: file='x.png' dest='l,t,r,b' source='…' corner='…' fade='255'.
struct ImageValue {
  std::wstring file;
  RECT dest = {0, 0, 0, 0};
  RECT source = {0, 0, 0, 0};
  RECT corner = {0, 0, 0, 0};
  bool hasDest = false;
  int fade = 255;
};

// Accepts a plain file name or a list of key='value' pairs; a value without any '=' is taken whole
// as the file name. Unknown keys are skipped. On false, out may be partly filled, so it must not
// be used.
bool ParseImageValue(std::wstring_view value, ImageValue& out) {
  value = Trim(value);
  if (value.find(L'=') == std::wstring_view::npos) {
    out.file.assign(value);
    return !out.file.empty();
  }
  while (true) {
    value = Trim(value);
    if (value.empty()) break;
    const size_t equals = value.find(L'=');
    if (equals == std::wstring_view::npos) return false;
    const std::wstring_view key = Trim(value.substr(0, equals));
    value = Trim(value.substr(equals + 1));
    if (value.empty() || (value.front() != L'\'' && value.front() != L'"')) return false;
    const wchar_t quote = value.front();
    const size_t end = value.find(quote, 1);
    if (end == std::wstring_view::npos) return false;
    // The opening quote sits at index 0, so end is also the length of the text plus one. For
    // 'a.png' the closing quote is at 6: five characters are taken and seven are removed, quotes
    // included.
    const std::wstring_view text = value.substr(1, end - 1);
    value.remove_prefix(end + 1);
    if (key == L"file") {
      out.file.assign(text);
    } else if (key == L"dest") {
      // A dest that does not parse counts as absent, and the picture then fills the whole area.
      out.hasDest = ParseRect(text, out.dest);
    } else if (key == L"source") {
      ParseRect(text, out.source);
    } else if (key == L"corner") {
      ParseRect(text, out.corner);
    } else if (key == L"fade") {
      int fade = 255;
      // The clamp matters because DrawImage narrows the number to a BYTE: 300 becomes 255 here,
      // where the bare cast would give 44.
      if (ParseInt(text, fade)) out.fade = std::clamp(fade, 0, 255);
    }
  }
  return !out.file.empty();
}

// Inverted rectangles count as empty too, so callers may subtract paddings and borders without
// checking the result first.
bool IsEmptyRect(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

bool Intersects(const RECT& a, const RECT& b) {
  RECT out;
  return IntersectRect(&out, &a, &b) != FALSE;
}

// Text colour of a disabled control without its own disabledtextcolor.
constexpr DWORD kDefaultDisabledText = 0xFFA7A6AA;

}  // namespace

// Writes value only on success. Spaces around the number are dropped, but one between sign and
// digits fails, as does a lone sign.
bool ParseInt(std::wstring_view text, int& value) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == L'-' || text.front() == L'+')) {
    negative = text.front() == L'-';
    text.remove_prefix(1);
  }
  // Nine digits at most keep the sum below 1,000,000,000, which fits an int, so the loop needs no
  // overflow test. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    result = result * 10 + (c - L'0');
  }
  value = negative ? -result : result;
  return true;
}

// Six digits get full opacity, eight carry their own alpha: "#FF8000" gives 0xFFFF8000 and
// "#80FF8000" gives 0x80FF8000. The result goes through a local, so argb keeps its old value when
// a digit is bad.
bool ParseColor(std::wstring_view text, DWORD& argb) {
  text = Trim(text);
  if (text.empty() || text.front() != L'#') return false;
  text.remove_prefix(1);
  if (text.size() != 6 && text.size() != 8) return false;
  DWORD value = 0;
  for (wchar_t c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  argb = text.size() == 6 ? (0xFF000000u | value) : value;
  return true;
}

bool ParseRect(std::wstring_view text, RECT& rect) {
  // Parsed into a local array first, so that a failure halfway leaves rect as it was.
  int v[4];
  if (!ParseInts(text, v, 4)) return false;
  rect = {v[0], v[1], v[2], v[3]};
  return true;
}

bool ParseSize(std::wstring_view text, SIZE& size) {
  int v[2];
  if (!ParseInts(text, v, 2)) return false;
  size = {v[0], v[1]};
  return true;
}

// Anything other than "true" in some letter case is false, including "1" and empty text.
bool ParseBool(std::wstring_view text) { return EqualsNoCase(Trim(text), L"true"); }

COLORREF ToColorRef(DWORD argb) {
  // COLORREF keeps red in the low byte, the reverse of the skin's order: 0xFFFF8000 becomes
  // 0x000080FF.
  return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

// Opaque colours take the plain brush; anything between goes through AlphaBlend, since a GDI brush
// has no alpha.
void FillColor(HDC dc, const RECT& rect, DWORD argb) {
  const BYTE alpha = static_cast<BYTE>(argb >> 24);
  if (alpha == 0 || IsEmptyRect(rect)) return;
  if (alpha == 255) {
    HBRUSH brush = CreateSolidBrush(ToColorRef(argb));
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
    return;
  }
  // One premultiplied pixel stretched over the rectangle.
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = 1;
  info.bmiHeader.biHeight = 1;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return;
  // AC_SRC_ALPHA expects each channel already multiplied by alpha. With alpha 128, a channel of
  // 255 becomes 128 and one of 100 becomes 50.
  const DWORD r = ((argb >> 16) & 0xFF) * alpha / 255;
  const DWORD g = ((argb >> 8) & 0xFF) * alpha / 255;
  const DWORD b = (argb & 0xFF) * alpha / 255;
  *static_cast<DWORD*>(bits) = (static_cast<DWORD>(alpha) << 24) | (r << 16) | (g << 8) | b;
  HDC source = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(source, bitmap);
  // The constant alpha of 255 adds no fading of its own, so the alpha in the pixel alone decides
  // the blend.
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, source, 0, 0,
             1, 1, blend);
  // The bitmap has to leave the DC before DeleteObject, because GDI does not delete a bitmap that
  // is still selected.
  SelectObject(source, old);
  DeleteDC(source);
  DeleteObject(bitmap);
}

Control::Control() = default;

Control::~Control() {
  // Tells the host while the object still exists, so that it can drop its references to this
  // control.
  if (host_ != nullptr) host_->ForgetControl(this);
}

const wchar_t* Control::ClassName() const { return L"ControlUI"; }

void Control::SetName(std::wstring_view name) { name_.assign(name); }

// Both pointers are borrowed; the destructor deletes neither. The base has no use for init, which
// is there for overrides.
void Control::SetHost(WindowHost* host, Control* parent, bool /*init*/) {
  host_ = host;
  parent_ = parent;
}

// Only stores the rectangle: unlike the setters for look and state, it asks for no repaint.
void Control::SetPos(const RECT& rect) { rect_ = rect; }

// The base ignores the available space and does not apply the minimum and maximum sizes.
SIZE Control::EstimateSize(SIZE /*available*/) { return {fixedWidth_, fixedHeight_}; }

void Control::SetFixedWidth(int width) {
  // A negative width becomes 0, the value for no fixed size. A "pos" of '10,0,5,20' gets here with
  // -5.
  fixedWidth_ = std::max(0, width);
  NeedParentUpdate();
}

void Control::SetFixedHeight(int height) {
  fixedHeight_ = std::max(0, height);
  NeedParentUpdate();
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  // Uses the current rectangle, so it comes before the layout request, which may lead to a
  // different one.
  Invalidate();
  NeedParentUpdate();
}

// Walks up through the parents and stops at the first hidden one, since hiding a parent does not
// change visible_ in its children.
bool Control::IsShown() const {
  for (const Control* c = this; c != nullptr; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

bool Control::IsFocused() const { return host_ != nullptr && host_->Focus() == this; }

void Control::SetFocus() {
  if (host_ != nullptr) host_->SetFocus(this);
}

void Control::SetText(std::wstring_view text) {
  if (text_ == text) return;
  text_.assign(text);
  Invalidate();
}

void Control::SetFont(int fontId) {
  font_ = fontId;
  Invalidate();
}

void Control::SetTextColor(DWORD argb) {
  textColor_ = argb;
  Invalidate();
}

void Control::SetBkColor(DWORD argb) {
  bkColor_ = argb;
  Invalidate();
}

void Control::SetBkImage(std::wstring_view image) {
  if (bkImage_ == image) return;
  bkImage_.assign(image);
  Invalidate();
}

void Control::SetNormalImage(std::wstring_view image) {
  if (normalImage_ == image) return;
  normalImage_.assign(image);
  Invalidate();
}

void Control::SetUserData(std::wstring_view data) { userData_.assign(data); }

// Names are compared exactly, case included, by a linear search. A value that does not parse
// leaves a number, colour or rectangle as it was, while the boolean attributes read it as false.
void Control::SetAttribute(std::wstring_view name, std::wstring_view value) {
  using Setter = void (*)(Control&, std::wstring_view);
  // The setters are lambdas without captures, which convert to plain function pointers; that lets
  // the whole table be constexpr and built once for all controls.
  struct Row {
    std::wstring_view name;
    Setter set;
  };
  // These helpers are static so that the table's lambdas can call them without capturing anything.
  // They ignore the parsers' result, because a failed parse does not touch the slot.
  static constexpr auto color = [](DWORD& slot, std::wstring_view v) { ParseColor(v, slot); };
  static constexpr auto rect = [](RECT& slot, std::wstring_view v) { ParseRect(v, slot); };
  static constexpr auto number = [](int& slot, std::wstring_view v) { ParseInt(v, slot); };
  static constexpr Row kRows[] = {
      {L"name", [](Control& c, std::wstring_view v) { c.SetName(v); }},
      {L"pos",
       [](Control& c, std::wstring_view v) {
         RECT r;
         if (!ParseRect(v, r)) return;
         // One attribute sets both the floating position and the fixed size: '10,20,110,50' also
         // asks for 100 by 30. Whether the position is used as a float is decided separately by
         // "float".
         c.floatPos_ = r;
         c.SetFixedWidth(r.right - r.left);
         c.SetFixedHeight(r.bottom - r.top);
       }},
      {L"float",
       [](Control& c, std::wstring_view v) {
         c.float_ = ParseBool(v);
         c.NeedParentUpdate();
       }},
      {L"width",
       [](Control& c, std::wstring_view v) {
         int w = 0;
         if (ParseInt(v, w)) c.SetFixedWidth(w);
       }},
      {L"height",
       [](Control& c, std::wstring_view v) {
         int h = 0;
         if (ParseInt(v, h)) c.SetFixedHeight(h);
       }},
      {L"minwidth", [](Control& c, std::wstring_view v) { number(c.minWidth_, v); }},
      {L"maxwidth", [](Control& c, std::wstring_view v) { number(c.maxWidth_, v); }},
      {L"minheight", [](Control& c, std::wstring_view v) { number(c.minHeight_, v); }},
      {L"maxheight", [](Control& c, std::wstring_view v) { number(c.maxHeight_, v); }},
      {L"padding", [](Control& c, std::wstring_view v) { rect(c.padding_, v); }},
      {L"textpadding", [](Control& c, std::wstring_view v) { rect(c.textPadding_, v); }},
      {L"bkcolor", [](Control& c, std::wstring_view v) { color(c.bkColor_, v); }},
      {L"bkcolor2", [](Control& c, std::wstring_view v) { color(c.bkColor2_, v); }},
      {L"bordercolor", [](Control& c, std::wstring_view v) { color(c.borderColor_, v); }},
      {L"bordersize", [](Control& c, std::wstring_view v) { number(c.borderSize_, v); }},
      {L"borderround", [](Control& c, std::wstring_view v) { ParseSize(v, c.borderRound_); }},
      {L"bkimage", [](Control& c, std::wstring_view v) { c.SetBkImage(v); }},
      {L"normalimage", [](Control& c, std::wstring_view v) { c.SetNormalImage(v); }},
      {L"disabledimage", [](Control& c, std::wstring_view v) { c.disabledImage_.assign(v); }},
      {L"text", [](Control& c, std::wstring_view v) { c.SetText(v); }},
      {L"textcolor", [](Control& c, std::wstring_view v) { color(c.textColor_, v); }},
      {L"disabledtextcolor",
       [](Control& c, std::wstring_view v) { color(c.disabledTextColor_, v); }},
      {L"font",
       [](Control& c, std::wstring_view v) {
         int id = -1;
         if (ParseInt(v, id)) c.SetFont(id);
       }},
      {L"align",
       [](Control& c, std::wstring_view v) {
         // Starts from the current bits, so a list that names one direction keeps the other:
         // "right" alone leaves the vertical placement alone. DT_LEFT and DT_TOP are 0, so they
         // can only be chosen by clearing the other bits. From the default, "right,top" ends as
         // DT_RIGHT | DT_SINGLELINE.
         UINT horizontal = c.textAlign_ & (DT_LEFT | DT_CENTER | DT_RIGHT);
         UINT vertical = c.textAlign_ & (DT_TOP | DT_VCENTER | DT_BOTTOM);
         while (!v.empty()) {
           const size_t comma = v.find(L',');
           const std::wstring_view word = Trim(v.substr(0, comma));
           if (word == L"left") horizontal = DT_LEFT;
           if (word == L"center") horizontal = DT_CENTER;
           if (word == L"right") horizontal = DT_RIGHT;
           if (word == L"top") vertical = DT_TOP;
           if (word == L"vcenter") vertical = DT_VCENTER;
           if (word == L"bottom") vertical = DT_BOTTOM;
           if (comma == std::wstring_view::npos) break;
           v.remove_prefix(comma + 1);
         }
         // Carries over the bits that are not alignment, such as the line mode set by "wordbreak",
         // so the two attributes may come in either order.
         const UINT kept = c.textAlign_ & ~(DT_LEFT | DT_CENTER | DT_RIGHT | DT_TOP |
                                            DT_VCENTER | DT_BOTTOM);
         c.textAlign_ = kept | horizontal | vertical;
       }},
      {L"wordbreak",
       [](Control& c, std::wstring_view v) {
         // The two line modes exclude each other, because DrawText does not wrap while
         // DT_SINGLELINE is set. DrawControlText also tests that bit to choose how to place text
         // vertically.
         if (ParseBool(v)) {
           c.textAlign_ = (c.textAlign_ & ~DT_SINGLELINE) | DT_WORDBREAK;
         } else {
           c.textAlign_ = (c.textAlign_ & ~DT_WORDBREAK) | DT_SINGLELINE;
         }
       }},
      {L"visible", [](Control& c, std::wstring_view v) { c.SetVisible(ParseBool(v)); }},
      {L"enabled", [](Control& c, std::wstring_view v) { c.SetEnabled(ParseBool(v)); }},
      {L"mouse", [](Control& c, std::wstring_view v) { c.mouseEnabled_ = ParseBool(v); }},
      {L"tooltip", [](Control& c, std::wstring_view v) { c.toolTip_.assign(v); }},
      {L"userdata", [](Control& c, std::wstring_view v) { c.SetUserData(v); }},
  };
  for (const Row& row : kRows) {
    if (row.name == name) {
      row.set(*this, value);
      // Many setters write straight to a member, so the repaint is asked for here; for those that
      // already did, it is a repeat.
      Invalidate();
      return;
    }
  }
}

// Stops at the first malformed pair and keeps what was applied before it. There is no escape for
// quotes, but a value may hold the other kind, as in text='say "hi"'.
void Control::ApplyAttributeList(std::wstring_view list) {
  while (true) {
    list = Trim(list);
    const size_t equals = list.find(L'=');
    if (list.empty() || equals == std::wstring_view::npos) return;
    const std::wstring_view name = Trim(list.substr(0, equals));
    list = Trim(list.substr(equals + 1));
    if (list.empty() || (list.front() != L'"' && list.front() != L'\'')) return;
    const wchar_t quote = list.front();
    const size_t end = list.find(quote, 1);
    if (end == std::wstring_view::npos) return;
    // The call is virtual, so a list can also hold attributes that only a subclass knows, such as
    // "maxchar" of EditBox.
    SetAttribute(name, list.substr(1, end - 1));
    list.remove_prefix(end + 1);
  }
}

// Looks only at this control; controls with children have to override it to search them.
Control* Control::FindByName(std::wstring_view name) { return name_ == name ? this : nullptr; }

Control* Control::FindAtPoint(POINT point) {
  // A disabled control can still be hit, as enabled_ is not tested. PtInRect leaves out the right
  // and bottom edges, so a point shared by two neighbours belongs to one of them.
  if (!visible_ || !mouseEnabled_ || !PtInRect(&rect_, point)) return nullptr;
  return this;
}

void Control::DoPaint(HDC dc, const RECT& clip) {
  // The clip only decides whether to paint at all; the steps below then draw the full rectangle.
  // Before the first layout rect_ is empty, intersects nothing and so is not painted.
  if (!visible_ || !Intersects(rect_, clip)) return;
  PaintBkColor(dc);
  PaintBkImage(dc);
  PaintStatusImage(dc);
  PaintText(dc);
  PaintBorder(dc);
}

void Control::DoEvent(Event& event) {
  switch (event.type) {
    case EventType::kSetCursor:
      ::SetCursor(LoadCursorW(nullptr, IDC_ARROW));
      break;
    case EventType::kScrollWheel:
      // The wheel climbs from parent to parent until an override handles it; at the root it is
      // dropped.
      if (parent_ != nullptr) parent_->DoEvent(event);
      break;
    default:
      break;
  }
}

void Control::Invalidate() {
  // A control that has not been laid out has an empty rectangle and so nothing to repaint.
  if (host_ != nullptr && !IsEmptyRect(rect_)) host_->Invalidate(rect_);
}

void Control::Notify(std::wstring_view type, WPARAM wParam, LPARAM lParam) {
  if (host_ != nullptr) host_->SendNotify(this, type, wParam, lParam);
}

void Control::NeedUpdate() {
  if (host_ != nullptr) host_->NeedUpdate();
}

void Control::NeedParentUpdate() {
  // The request goes to the host, not to parent_, so it has the same effect as NeedUpdate.
  if (host_ != nullptr) host_->NeedUpdate();
}

void Control::PaintBkColor(HDC dc) {
  // A second colour with any alpha turns on the gradient, even if the first is fully transparent;
  // the first one's RGB is then still the top colour.
  const bool gradient = (bkColor2_ >> 24) != 0;
  if ((bkColor_ >> 24) == 0 && !gradient) return;
  // The saved state brings the old clip region back after the rounded one; without it, the later
  // paint steps would be clipped to the rounded shape as well.
  const int saved = SaveDC(dc);
  if (borderRound_.cx > 0 || borderRound_.cy > 0) {
    // The region leaves out its right and bottom edge, so one is added to cover the last column
    // and row.
    HRGN round = CreateRoundRectRgn(rect_.left, rect_.top, rect_.right + 1, rect_.bottom + 1,
                                    borderRound_.cx, borderRound_.cy);
    // RGN_AND keeps the clip that is already in force. GDI works with a copy, so the region can be
    // deleted at once.
    ExtSelectClipRgn(dc, round, RGN_AND);
    DeleteObject(round);
  }
  if (gradient) {
    auto vertex = [](LONG x, LONG y, DWORD argb) {
      TRIVERTEX v = {};
      v.x = x;
      v.y = y;
      // Gradient channels are 16 bits wide, with the 8-bit value in the high byte: 0x80 becomes
      // 0x8000. The skin's alpha is not used, so a gradient is painted opaque.
      v.Red = static_cast<COLOR16>(((argb >> 16) & 0xFF) << 8);
      v.Green = static_cast<COLOR16>(((argb >> 8) & 0xFF) << 8);
      v.Blue = static_cast<COLOR16>((argb & 0xFF) << 8);
      v.Alpha = 0xFF00;
      return v;
    };
    TRIVERTEX vertices[2] = {vertex(rect_.left, rect_.top, bkColor_),
                             vertex(rect_.right, rect_.bottom, bkColor2_)};
    // The mesh names vertices 0 and 1 as the upper left and lower right corners.
    GRADIENT_RECT mesh = {0, 1};
    GradientFill(dc, vertices, 2, &mesh, 1, GRADIENT_FILL_RECT_V);
  } else {
    FillColor(dc, rect_, bkColor_);
  }
  RestoreDC(dc, saved);
}

void Control::PaintBkImage(HDC dc) {
  if (!bkImage_.empty()) DrawImage(dc, bkImage_);
}

void Control::PaintStatusImage(HDC dc) {
  // When the picture for the disabled state cannot be drawn, the normal image stands in for it.
  if (!enabled_ && !disabledImage_.empty() && DrawImage(dc, disabledImage_)) return;
  if (!normalImage_.empty()) DrawImage(dc, normalImage_);
}

void Control::PaintText(HDC dc) {
  if (text_.empty()) return;
  DWORD color = textColor_;
  // Here 0 means that no colour was set, so the default grey is used.
  if (!enabled_) color = disabledTextColor_ != 0 ? disabledTextColor_ : kDefaultDisabledText;
  DrawControlText(dc, text_, color);
}

// Rounded borders are drawn with a pen, which takes only the RGB bits; straight ones are four
// strips filled with the border's alpha.
void Control::PaintBorder(HDC dc) {
  if (borderSize_ <= 0 || (borderColor_ >> 24) == 0) return;
  if (borderRound_.cx > 0 || borderRound_.cy > 0) {
    // PS_INSIDEFRAME keeps a thick line within the rectangle instead of centring it on the edge.
    HPEN pen = CreatePen(PS_SOLID | PS_INSIDEFRAME, borderSize_, ToColorRef(borderColor_));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    // RoundRect also fills its inside, so the null brush is needed to keep the background and text
    // painted before.
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    RoundRect(dc, rect_.left, rect_.top, rect_.right, rect_.bottom, borderRound_.cx,
              borderRound_.cy);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    return;
  }
  const int s = borderSize_;
  const RECT& r = rect_;
  // The side strips start below the top one and end above the bottom one, so a translucent colour
  // is not blended twice at the corners. For a rectangle 20 high and s = 2, the top covers 0 to 2,
  // the bottom 18 to 20 and the sides 2 to 18. If the border is thicker than the space, the sides
  // come out inverted and FillColor skips them.
  FillColor(dc, {r.left, r.top, r.right, std::min(r.bottom, r.top + s)}, borderColor_);
  FillColor(dc, {r.left, std::max(r.top, r.bottom - s), r.right, r.bottom}, borderColor_);
  FillColor(dc, {r.left, r.top + s, std::min(r.right, r.left + s), r.bottom - s}, borderColor_);
  FillColor(dc, {std::max(r.left, r.right - s), r.top + s, r.right, r.bottom - s}, borderColor_);
}

bool Control::DrawImage(HDC dc, std::wstring_view image) { return DrawImage(dc, image, rect_); }

bool Control::DrawImage(HDC dc, std::wstring_view image, const RECT& area) {
  if (host_ == nullptr || image.empty()) return false;
  ImageValue value;
  if (!ParseImageValue(image, value)) return false;
  const Image* picture = host_->GetImage(value.file);
  if (picture == nullptr) return false;
  RECT dest = area;
  if (value.hasDest) {
    // dest counts from the corner of the area: with an area of 100,50,200,150, '10,10,500,30'
    // becomes 110,60,600,80, and the right edge is then cut to 200.
    dest = {area.left + value.dest.left, area.top + value.dest.top, area.left + value.dest.right,
            area.top + value.dest.bottom};
    // A dest reaching past the area is cut to it, as the area clips what the control shows.
    dest.right = std::min(dest.right, area.right);
    dest.bottom = std::min(dest.bottom, area.bottom);
  }
  // Still true, because the picture exists: false would make PaintStatusImage fall back to the
  // normal image.
  if (IsEmptyRect(dest)) return true;
  picture->Draw(dc, dest, value.source, value.corner, static_cast<BYTE>(value.fade));
  return true;
}

// The caller must not delete the font: it is the host's or a stock object.
HFONT Control::ControlFont() const {
  if (host_ != nullptr) return host_->GetFont(font_);
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void Control::DrawControlText(HDC dc, std::wstring_view text, DWORD argb) {
  DrawControlText(dc, text, argb, rect_);
}

void Control::DrawControlText(HDC dc, std::wstring_view text, DWORD argb, const RECT& area) {
  if (text.empty()) return;
  RECT box = {area.left + textPadding_.left, area.top + textPadding_.top,
              area.right - textPadding_.right, area.bottom - textPadding_.bottom};
  // Padding wider than the area leaves an inverted box, and nothing is drawn.
  if (IsEmptyRect(box)) return;
  HGDIOBJ oldFont = SelectObject(dc, ControlFont());
  SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ToColorRef(argb));
  // Without DT_NOPREFIX an ampersand would vanish and underline the next character.
  UINT flags = textAlign_ | DT_NOPREFIX;
  const int length = static_cast<int>(text.size());
  if ((flags & DT_SINGLELINE) == 0 && (flags & (DT_VCENTER | DT_BOTTOM)) != 0) {
    // DrawText places only single lines vertically; measure the wrapped block and place it.
    RECT measure = box;
    // DT_CALCRECT draws nothing; it keeps the width of the box for wrapping and sets the bottom of
    // measure to the height of the text.
    DrawTextW(dc, text.data(), length, &measure, (flags & ~(DT_VCENTER | DT_BOTTOM)) | DT_CALCRECT);
    const int height = measure.bottom - measure.top;
    const int room = box.bottom - box.top;
    // With 100 pixels of room and a block 40 high, DT_BOTTOM moves the top down by 60 and
    // DT_VCENTER by 30. A block taller than the room stays at the top, so its first lines are the
    // ones seen.
    if (height < room) box.top += (flags & DT_BOTTOM) != 0 ? room - height : (room - height) / 2;
    flags &= ~(DT_VCENTER | DT_BOTTOM);
  }
  DrawTextW(dc, text.data(), length, &box, flags);
  SelectObject(dc, oldFont);
}

}  // namespace uikit
