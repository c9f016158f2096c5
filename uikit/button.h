// Buttons: the push button with its normal, hot, pushed, focused and disabled images, and the
// option (a button that stays selected; options of one group select one another away).
#pragma once

#include "uikit/label.h"

namespace uikit {

class Button : public Label {
 public:
  Button();
  const wchar_t* ClassName() const override;  // "ButtonUI"

  // What a click does: send "click". Also reached by the test driver.
  virtual bool Activate();

  const std::wstring& HotImage() const { return hotImage_; }
  const std::wstring& PushedImage() const { return pushedImage_; }
  const std::wstring& DisabledImage() const { return disabledImage_; }
  void SetHotImage(std::wstring_view image);
  void SetPushedImage(std::wstring_view image);
  void SetDisabledImage(std::wstring_view image);
  bool IsHot() const { return hot_; }
  bool IsPushed() const { return pushed_; }

  void SetAttribute(std::wstring_view name, std::wstring_view value) override;
  void DoEvent(Event& event) override;

 protected:
  void PaintStatusImage(HDC dc) override;
  void PaintText(HDC dc) override;

  std::wstring hotImage_;
  std::wstring pushedImage_;
  std::wstring focusedImage_;
  DWORD hotTextColor_ = 0;
  DWORD pushedTextColor_ = 0;
  bool hot_ = false;
  bool pushed_ = false;
};

class OptionButton : public Button {
 public:
  const wchar_t* ClassName() const override;  // "OptionUI"

  const std::wstring& Group() const { return group_; }
  void SetGroup(std::wstring_view group);
  bool IsSelected() const { return selected_; }
  // Selecting an option that is already selected changes and sends nothing. Selecting one of a
  // group clears the others of that group in the same window. notify: send "selectchanged"
  // from this option when its state changed.
  void Selected(bool selected, bool notify = true);

  const std::wstring& SelectedImage() const { return selectedImage_; }
  void SetSelectedImage(std::wstring_view image);

  // A click selects (a grouped option) or toggles (an option without group).
  bool Activate() override;
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;

 protected:
  void PaintStatusImage(HDC dc) override;
  void PaintText(HDC dc) override;

 private:
  std::wstring group_;
  std::wstring selectedImage_;
  std::wstring selectedHotImage_;
  DWORD selectedTextColor_ = 0;
  bool selected_ = false;
};

}  // namespace uikit
