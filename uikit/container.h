// Controls that hold controls: the plain container (children stacked over its client area),
// the vertical and horizontal layouts, and the tab layout that shows one child at a time.
// A container owns its children.
#pragma once

#include <memory>
#include <vector>

#include "uikit/control.h"

namespace uikit {

class Container : public Control {
 public:
  Container();
  ~Container() override;

  const wchar_t* ClassName() const override;  // "ContainerUI"

  int Count() const { return static_cast<int>(items_.size()); }
  Control* ItemAt(int index) const;  // null outside 0..Count()-1
  int IndexOf(const Control* control) const;  // -1 when not a child
  // Takes ownership; false (and the control deleted) for null.
  virtual bool Add(Control* control);
  virtual bool AddAt(Control* control, int index);
  // Removes and deletes.
  virtual bool Remove(Control* control);
  virtual void RemoveAll();

  const RECT& Inset() const { return inset_; }
  int ChildPadding() const { return childPadding_; }

  void SetHost(WindowHost* host, Control* parent, bool init) override;
  void SetPos(const RECT& rect) override;
  void SetVisible(bool visible) override;
  void SetEnabled(bool enabled) override;
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;
  Control* FindByName(std::wstring_view name) override;
  Control* FindAtPoint(POINT point) override;
  void DoPaint(HDC dc, const RECT& clip) override;

 protected:
  // The client area: the rectangle minus the inset.
  RECT ClientArea() const;
  // Places the floating children (relative to the client area).
  void PlaceFloating(const RECT& client);

  std::vector<std::unique_ptr<Control>> items_;
  RECT inset_ = {0, 0, 0, 0};
  int childPadding_ = 0;
};

class VerticalLayout : public Container {
 public:
  const wchar_t* ClassName() const override;  // "VerticalLayoutUI"
  void SetPos(const RECT& rect) override;
};

class HorizontalLayout : public Container {
 public:
  const wchar_t* ClassName() const override;  // "HorizontalLayoutUI"
  void SetPos(const RECT& rect) override;
};

class TabLayout : public Container {
 public:
  const wchar_t* ClassName() const override;  // "TabLayoutUI"

  int CurSel() const { return current_; }
  // Shows child index and hides the others; false for an index outside the children.
  bool SelectItem(int index);

  bool Add(Control* control) override;
  bool AddAt(Control* control, int index) override;
  bool Remove(Control* control) override;
  void RemoveAll() override;
  void SetPos(const RECT& rect) override;
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;  // selectedid

 private:
  int current_ = -1;
};

}  // namespace uikit
