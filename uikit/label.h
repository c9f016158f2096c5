// Text controls: the label (one text, drawn with its alignment) and the text block, whose text
// may hold link runs "{a target}shown{/a}" that send "link" when clicked.
#pragma once

#include <vector>

#include "uikit/control.h"

namespace uikit {

class Label : public Control {
 public:
  const wchar_t* ClassName() const override;  // "LabelUI"
};

class TextBlock : public Label {
 public:
  const wchar_t* ClassName() const override;  // "TextUI"

  void SetText(std::wstring_view text) override;
  // The link targets of the text in order of appearance; empty text for an index past them.
  int LinkCount() const { return static_cast<int>(links_.size()); }
  std::wstring LinkTarget(int index) const;

  void DoEvent(Event& event) override;  // a click on a link run sends "link" (wParam: index)

 protected:
  void PaintText(HDC dc) override;

 private:
  struct LinkRun {
    std::wstring target;
    size_t first = 0;  // into the shown text
    size_t length = 0;
    RECT area = {0, 0, 0, 0};  // where it was last drawn
  };
  // Shown text drawn at once: a word or part of one, inside or outside a link.
  struct Fragment {
    size_t first = 0;
    size_t length = 0;
    int link = -1;
    RECT box = {0, 0, 0, 0};
  };
  // Places the fragments in the rectangle as the alignment and word wrapping say.
  void LayOut(HDC dc);
  int LinkAt(POINT point);

  std::wstring shown_;
  std::vector<LinkRun> links_;
  std::vector<Fragment> fragments_;
  RECT laidOutIn_ = {0, 0, 0, 0};
  bool laidOut_ = false;
  int pressedLink_ = -1;
};

}  // namespace uikit
