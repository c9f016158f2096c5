/*
 * Draws a value as a filled share of the control's rectangle, growing from the left or from the
 * bottom. Both range setters send the held value through SetValue again, so it stays between the
 * two ends, and SetAttribute feeds parsed texts into the same setters. PaintStatusImage works out
 * the share afresh at each paint.
 */
#include "uikit/progress.h"

#include <algorithm>
#include <string>

#include "uikit/controls_support.h"

namespace uikit {

ProgressBar::ProgressBar() { textAlign_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE; }

const wchar_t* ProgressBar::ClassName() const { return L"ProgressUI"; }

void ProgressBar::SetMinValue(int value) {
  min_ = value;
  SetValue(value_);
  // The share depends on the range too, so a redraw is needed even when SetValue found the value
  // unchanged.
  Invalidate();
}

void ProgressBar::SetMaxValue(int value) {
  max_ = value;
  SetValue(value_);
  Invalidate();
}

void ProgressBar::SetValue(int value) {
  // A range given upside down still keeps the value between its two ends.
  const int low = std::min(min_, max_);
  const int high = std::max(min_, max_);
  const int kept = std::clamp(value, low, high);
  if (kept == value_) return;
  value_ = kept;
  Invalidate();
}

void ProgressBar::SetAttribute(std::wstring_view name, std::wstring_view value) {
  int number = 0;
  if (name == L"min") {
    if (ParseInt(value, number)) SetMinValue(number);
  } else if (name == L"max") {
    if (ParseInt(value, number)) SetMaxValue(number);
  } else if (name == L"value") {
    // The range in force at this moment applies: 150 given before a max of 200 is cut to the
    // default 100 and stays there.
    if (ParseInt(value, number)) SetValue(number);
  } else if (name == L"foreimage") {
    foreImage_ = value;
    Invalidate();
  } else if (name == L"forecolor") {
    if (ParseColor(value, foreColor_)) Invalidate();
  } else if (name == L"hor") {
    horizontal_ = ParseBool(value);
    Invalidate();
  } else {
    Label::SetAttribute(name, value);
  }
}

void ProgressBar::PaintStatusImage(HDC dc) {
  Label::PaintStatusImage(dc);
  const long long span = static_cast<long long>(max_) - min_;
  if (span <= 0) return;
  const long long done = static_cast<long long>(value_) - min_;
  RECT fill = rect_;
  if (horizontal_) {
    // The product is taken in 64 bits before dividing: 200 pixels at value 25 of 0 to 100 fill 50.
    fill.right = fill.left + static_cast<LONG>((rect_.right - rect_.left) * done / span);
    if (fill.right <= fill.left) return;
  } else {
    fill.top = fill.bottom - static_cast<LONG>((rect_.bottom - rect_.top) * done / span);
    if (fill.bottom <= fill.top) return;
  }
  // The picture, with its corner form, is stretched over the filled share only.
  if (!foreImage_.empty() && DrawImage(dc, foreImage_, fill)) return;
  FillColor(dc, fill, foreColor_);
}

}  // namespace uikit
