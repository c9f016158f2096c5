// The list: a header of columns, rows whose cell texts come from a text callback (or from the
// row itself), a selection, and a vertical scroll bar when the rows do not fit.
#pragma once

#include <vector>

#include "uikit/combo.h"
#include "uikit/container.h"

namespace uikit {

class ListHeaderItem : public Control {
 public:
  const wchar_t* ClassName() const override;  // "ListHeaderItemUI"
};

class ListHeader : public HorizontalLayout {
 public:
  const wchar_t* ClassName() const override;  // "ListHeaderUI"
};

// A row whose cells are asked from the list's text callback; without a callback the row's
// own texts (SetCellText) are shown.
class ListTextElement : public Control {
 public:
  const wchar_t* ClassName() const override;  // "ListTextElementUI"
  void SetCellText(int column, std::wstring_view text);
  std::wstring CellText(int column) const;
  void DoPaint(HDC dc, const RECT& clip) override;
  void DoEvent(Event& event) override;

 private:
  std::vector<std::wstring> cells_;
};

class ListView : public VerticalLayout {
 public:
  ListView();
  const wchar_t* ClassName() const override;  // "ListUI"

  ListHeader* Header() const { return header_; }
  int ColumnCount() const;

  // Rows (the header is not a row).
  int RowCount() const { return static_cast<int>(rows_.size()); }
  Control* RowAt(int row) const;
  bool AddRow(Control* row);  // takes ownership
  void RemoveAllRows();       // also clears the selection (no notification)
  // The text shown in a cell: the callback's text when the list has one, else the row's own.
  std::wstring CellText(int row, int column);

  void SetTextCallback(ListTextSource* source) { textSource_ = source; }
  ListTextSource* GetTextCallback() const { return textSource_; }

  int GetCurSel() const { return current_; }
  // As ComboBox::SelectItem ("itemselect" with notify).
  bool SelectItem(int index, bool notify = true);

  // Rows are scrolled by whole rows; the first row drawn.
  int TopRow() const { return topRow_; }
  void ScrollToRow(int row);
  // Where the vertical scroll bar is drawn; empty while all rows fit.
  const RECT& ScrollBarRect() const { return scrollBar_; }

  // Children of the element: a ListHeader becomes the header; other children become rows.
  bool Add(Control* control) override;
  void RemoveAll() override;  // the rows, not the header
  void SetHost(WindowHost* host, Control* parent, bool init) override;
  void SetPos(const RECT& rect) override;
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;
  Control* FindByName(std::wstring_view name) override;
  Control* FindAtPoint(POINT point) override;
  void DoEvent(Event& event) override;
  void DoPaint(HDC dc, const RECT& clip) override;

 private:
  friend class ListTextElement;
  int RowIndex(const Control* row) const;
  void LayoutRows();
  int FullRows() const;
  int ScrollMax() const;
  RECT ThumbRect() const;
  void ScrollThumbTo(int y);
  void PaintRow(HDC dc, int row);
  void PaintScrollBar(HDC dc);

  ListHeader* header_ = nullptr;  // owned by the container's children
  std::vector<std::unique_ptr<Control>> rows_;
  ListTextSource* textSource_ = nullptr;
  int current_ = -1;
  int topRow_ = 0;
  int itemHeight_ = 24;
  int itemFont_ = -1;
  DWORD itemTextColor_ = 0xFF000000;
  DWORD itemBkColor_ = 0;
  DWORD itemAltBkColor_ = 0;
  DWORD itemSelectedBkColor_ = 0;
  DWORD lineColor_ = 0;
  bool showScrollBar_ = true;
  bool altRows_ = false;
  RECT rowArea_ = {0, 0, 0, 0};
  RECT scrollBar_ = {0, 0, 0, 0};
  bool dragging_ = false;
  int dragOffset_ = 0;
};

}  // namespace uikit
