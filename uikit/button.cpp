/*
 * Turns mouse events into clicks and selections and picks the picture and text colour that show
 * the resulting state. DoEvent keeps hot_ and pushed_, and a release inside a pushed button calls
 * the virtual Activate, which sends "click". OptionButton extends that step: after the click it
 * sets or toggles selected_, and Selected clears the other options of the same group by walking
 * the host's control tree. Painting tests these flags in order of priority and falls back to the
 * normal image, while a text colour of 0 counts as not set.
 */
#include "uikit/button.h"

#include "uikit/container.h"
#include "uikit/window_host.h"

namespace uikit {

namespace {

constexpr DWORD kDefaultDisabledText = 0xFFA7A6AA;

// Calls fn for every option of the tree.
template <typename Fn>
void ForEachOption(Control* control, Fn&& fn) {
  // Parents are visited before their children, and fn is passed down by reference, so one callable
  // serves the whole walk. A null root or item ends that branch.
  if (control == nullptr) return;
  if (auto* option = dynamic_cast<OptionButton*>(control)) fn(*option);
  if (auto* container = dynamic_cast<Container*>(control)) {
    for (int i = 0; i < container->Count(); ++i) ForEachOption(container->ItemAt(i), fn);
  }
}

}  // namespace

Button::Button() { textAlign_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE; }

const wchar_t* Button::ClassName() const { return L"ButtonUI"; }

bool Button::Activate() {
  // Checked here as well as in DoEvent because callers can reach this directly; false tells
  // OptionButton to leave its selection alone.
  if (!enabled_ || !IsShown()) return false;
  Notify(L"click");
  return true;
}

void Button::SetHotImage(std::wstring_view image) {
  hotImage_.assign(image);
  Invalidate();
}

void Button::SetPushedImage(std::wstring_view image) {
  pushedImage_.assign(image);
  Invalidate();
}

void Button::SetDisabledImage(std::wstring_view image) {
  disabledImage_.assign(image);
  Invalidate();
}

void Button::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"hotimage") {
    SetHotImage(value);
  } else if (name == L"pushedimage") {
    SetPushedImage(value);
  } else if (name == L"focusedimage") {
    focusedImage_.assign(value);
  } else if (name == L"hottextcolor") {
    ParseColor(value, hotTextColor_);
  } else if (name == L"pushedtextcolor") {
    ParseColor(value, pushedTextColor_);
  } else {
    Label::SetAttribute(name, value);
  }
}

void Button::DoEvent(Event& event) {
  switch (event.type) {
    case EventType::kMouseEnter:
      if (enabled_) {
        hot_ = true;
        Invalidate();
      }
      break;
    case EventType::kMouseLeave:
      hot_ = false;
      // Leaving drops the pushed look too; a move back inside with the button still held sets it
      // again under kMouseMove.
      pushed_ = false;
      Invalidate();
      break;
    case EventType::kButtonDown:
    case EventType::kDoubleClick:
      if (enabled_) {
        pushed_ = true;
        Invalidate();
      }
      break;
    case EventType::kMouseMove:
      // While held, the button looks pushed only with the mouse over it.
      if (event.keyState & MK_LBUTTON) {
        const bool inside = PtInRect(&rect_, event.point) != FALSE;
        if (inside != pushed_ && enabled_) {
          pushed_ = inside;
          Invalidate();
        }
      }
      break;
    case EventType::kButtonUp: {
      // pushed_ is saved and cleared before Activate, so a handler of the click already sees the
      // button released.
      const bool wasPushed = pushed_;
      pushed_ = false;
      Invalidate();
      // Released inside: the click. The window gives the release to the control pressed.
      if (wasPushed && PtInRect(&rect_, event.point)) Activate();
      break;
    }
    case EventType::kSetCursor:
      ::SetCursor(LoadCursorW(nullptr, IDC_HAND));
      break;
    default:
      Label::DoEvent(event);
      break;
  }
}

void Button::PaintStatusImage(HDC dc) {
  if (!enabled_) {
    if (!disabledImage_.empty() && DrawImage(dc, disabledImage_)) return;
  } else if (pushed_) {
    if (!pushedImage_.empty() && DrawImage(dc, pushedImage_)) return;
    // A pushed button without a usable pushed image tries the hot one, then the normal image
    // below.
    if (!hotImage_.empty() && DrawImage(dc, hotImage_)) return;
  } else if (hot_) {
    if (!hotImage_.empty() && DrawImage(dc, hotImage_)) return;
  } else if (IsFocused()) {
    if (!focusedImage_.empty() && DrawImage(dc, focusedImage_)) return;
  }
  if (!normalImage_.empty()) DrawImage(dc, normalImage_);
}

void Button::PaintText(HDC dc) {
  if (text_.empty()) return;
  DWORD color = textColor_;
  if (!enabled_) {
    color = disabledTextColor_ != 0 ? disabledTextColor_ : kDefaultDisabledText;
  } else if (pushed_ && pushedTextColor_ != 0) {
    color = pushedTextColor_;
  } else if ((hot_ || pushed_) && hotTextColor_ != 0) {
    color = hotTextColor_;
  }
  DrawControlText(dc, text_, color);
}

const wchar_t* OptionButton::ClassName() const { return L"OptionUI"; }

void OptionButton::SetGroup(std::wstring_view group) { group_.assign(group); }

void OptionButton::Selected(bool selected, bool notify) {
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  // The option that takes the selection of its group speaks for the group: the others are
  // cleared without a notification of their own.
  if (selected && !group_.empty() && host_ != nullptr) {
    // selected_ is already set here, so this option must be skipped by address. Options with
    // another group name are left alone; a host is needed, as the search starts at its root.
    ForEachOption(host_->Root(), [this](OptionButton& other) {
      if (&other != this && other.selected_ && other.group_ == group_) {
        other.selected_ = false;
        other.Invalidate();
      }
    });
  }
  if (notify) Notify(L"selectchanged");
}

void OptionButton::SetSelectedImage(std::wstring_view image) {
  selectedImage_.assign(image);
  Invalidate();
}

bool OptionButton::Activate() {
  // The click is sent before selectchanged. For a grouped option that is already selected,
  // Selected(true) returns early, so a second click sends "click" alone.
  if (!Button::Activate()) return false;
  if (!group_.empty()) {
    Selected(true);
  } else {
    Selected(!selected_);
  }
  return true;
}

void OptionButton::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"group") {
    SetGroup(value);
  } else if (name == L"selected") {
    // Setting the state from an attribute sends no selectchanged. The group has to be set first
    // for others of it to be cleared.
    Selected(ParseBool(value), false);
  } else if (name == L"selectedimage") {
    SetSelectedImage(value);
  } else if (name == L"selectedhotimage") {
    selectedHotImage_.assign(value);
  } else if (name == L"selectedtextcolor") {
    ParseColor(value, selectedTextColor_);
  } else {
    Button::SetAttribute(name, value);
  }
}

void OptionButton::PaintStatusImage(HDC dc) {
  if (selected_) {
    if (hot_ && !selectedHotImage_.empty() && DrawImage(dc, selectedHotImage_)) return;
    if (!selectedImage_.empty() && DrawImage(dc, selectedImage_)) return;
  }
  Button::PaintStatusImage(dc);
}

void OptionButton::PaintText(HDC dc) {
  // The selected colour wins over the hot and pushed colours, but a disabled option keeps the
  // disabled colour.
  if (selected_ && enabled_ && selectedTextColor_ != 0 && !text_.empty()) {
    DrawControlText(dc, text_, selectedTextColor_);
    return;
  }
  Button::PaintText(dc);
}

}  // namespace uikit
