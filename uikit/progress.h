// The progress bar: a value inside its range drawn as a filled share, with a text over it.
#pragma once

#include "uikit/label.h"

namespace uikit {

class ProgressBar : public Label {
 public:
  ProgressBar();
  const wchar_t* ClassName() const override;  // "ProgressUI"

  int MinValue() const { return min_; }
  int MaxValue() const { return max_; }
  int Value() const { return value_; }
  void SetMinValue(int value);
  void SetMaxValue(int value);
  // Kept within the range.
  void SetValue(int value);

  void SetAttribute(std::wstring_view name, std::wstring_view value) override;

 protected:
  void PaintStatusImage(HDC dc) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  bool horizontal_ = true;
  std::wstring foreImage_;
  DWORD foreColor_ = 0;
};

}  // namespace uikit
