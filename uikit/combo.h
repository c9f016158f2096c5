// The drop-down selector: a list of text items (ListLabelElement), a selection, its own text
// shown in the closed box, and a drop-down window that lists the items.
#pragma once

#include "uikit/container.h"

namespace uikit {

class HostMessageHook;

// One text row of a combo's drop-down list or of a list (see list.h for the rows that take
// their texts from a callback).
class ListLabelElement : public Control {
 public:
  const wchar_t* ClassName() const override;  // "ListLabelElementUI"
  bool IsSelected() const { return selected_; }
  void SetSelectedState(bool selected);  // drawing only; the owner keeps the selection
  void DoPaint(HDC dc, const RECT& clip) override;

 private:
  bool selected_ = false;
};

class ComboBox : public Container {
 public:
  ComboBox();
  ~ComboBox() override;
  const wchar_t* ClassName() const override;  // "ComboUI"

  // Items are the container's children (ListLabelElement or any control with a text).
  int GetCurSel() const { return current_; }  // -1 for none
  // Selecting the position that is already selected changes and sends nothing; a position past
  // the last item selects the last item; a negative position or an empty list: false. With
  // notify the combo sends "itemselect" (wParam: new position, lParam: old position).
  bool SelectItem(int index, bool notify = true);
  std::wstring ItemText(int index) const;

  bool Add(Control* control) override;
  bool AddAt(Control* control, int index) override;
  bool Remove(Control* control) override;
  void RemoveAll() override;  // also clears the selection (no notification)

  // Opens the drop-down window ("dropdown" is sent); a click on an item there selects it with
  // notification and closes the window. Closing without a click changes nothing.
  bool Activate();
  bool IsDropped() const;
  void CloseDropDown();
  // The open drop-down window (null when closed) and where item index is drawn in it (client
  // coordinates of that window); false when closed or the item is scrolled out of view.
  HWND DropDownWindow() const;
  bool DropDownItemRect(int index, RECT& rect) const;

  void SetHost(WindowHost* host, Control* parent, bool init) override;
  void SetEnabled(bool enabled) override;
  void SetPos(const RECT& rect) override;  // items are not laid out inside the box
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;
  Control* FindAtPoint(POINT point) override;  // the box itself, never an item
  void DoEvent(Event& event) override;
  void DoPaint(HDC dc, const RECT& clip) override;

 private:
  class DropDown;
  LRESULT HostMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
  int DropDownItemHeight() const;
  HFONT ItemFont() const;
  void ItemsChanged();

  std::unique_ptr<HostMessageHook> hook_;
  int current_ = -1;
  DropDown* dropDown_ = nullptr;
  SIZE dropBoxSize_ = {0, 150};
  int itemFont_ = -1;
  DWORD itemTextColor_ = 0xFF000000;
  DWORD itemHotBkColor_ = 0;
  DWORD itemSelectedBkColor_ = 0;
  std::wstring hotImage_;
  std::wstring pushedImage_;
  std::wstring disabledImage_;
  bool hot_ = false;
};

}  // namespace uikit
