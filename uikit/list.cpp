/*
 * Implements a list whose rows are kept apart from the container's children, where just the header
 * lives. SetPos divides the client area into header and row area, and LayoutRows places the
 * visible rows from topRow_ on, giving the others empty rectangles. Scrolling by wheel, thumb,
 * page or selection goes through ScrollToRow, which clamps and lays out again. Rows pass their
 * events and painting back to the list, so selection, colours and cell text are handled in one
 * place.
 */
#include "uikit/list.h"

#include <algorithm>

#include "uikit/controls_support.h"
#include "uikit/window_host.h"

namespace uikit {

namespace {

constexpr int kScrollBarWidth = 14;
constexpr int kMinThumbHeight = 16;
constexpr int kCellIndent = 4;
constexpr int kWheelRows = 3;
constexpr DWORD kTrackColor = 0xFFF0F0F0;
constexpr DWORD kThumbColor = 0xFFC1C1C1;
constexpr DWORD kThumbDragColor = 0xFFA0A0A0;
constexpr DWORD kDefaultSelectedBack = 0xFFCCE4F7;
constexpr DWORD kDefaultRowBack = 0xFFFFFFFF;

// The alternate row colour made from the row colour: a little darker, same alpha.
DWORD Darker(DWORD argb) {
  // Integer arithmetic rounds each channel down: 255 becomes 242, so opaque white turns into
  // 0xFFF2F2F2.
  const DWORD alpha = argb & 0xFF000000;
  const DWORD r = ((argb >> 16) & 0xFF) * 95 / 100;
  const DWORD g = ((argb >> 8) & 0xFF) * 95 / 100;
  const DWORD b = (argb & 0xFF) * 95 / 100;
  return alpha | (r << 16) | (g << 8) | b;
}

int Height(const RECT& rect) { return rect.bottom - rect.top; }

}  // namespace

// ---- header and rows ------------------------------------------------------------------------

const wchar_t* ListHeaderItem::ClassName() const { return L"ListHeaderItemUI"; }
const wchar_t* ListHeader::ClassName() const { return L"ListHeaderUI"; }

const wchar_t* ListTextElement::ClassName() const { return L"ListTextElementUI"; }

void ListTextElement::SetCellText(int column, std::wstring_view text) {
  if (column < 0) return;
  // Grows the row as far as needed: writing column 2 of an empty row leaves columns 0 and 1 as
  // empty texts.
  if (static_cast<size_t>(column) >= cells_.size()) cells_.resize(static_cast<size_t>(column) + 1);
  cells_[column] = text;
  Invalidate();
}

std::wstring ListTextElement::CellText(int column) const {
  if (column < 0 || static_cast<size_t>(column) >= cells_.size()) return {};
  return cells_[column];
}

void ListTextElement::DoPaint(HDC dc, const RECT& clip) {
  auto* list = dynamic_cast<ListView*>(parent_);
  // The row asks the list for its index because colours and columns depend on it. Outside a list,
  // or when the list does not hold it, it paints as a plain control.
  const int row = list ? list->RowIndex(this) : -1;
  if (row < 0) {
    Control::DoPaint(dc, clip);
    return;
  }
  RECT area;
  if (IntersectRect(&area, &rect_, &clip)) list->PaintRow(dc, row);
}

void ListTextElement::DoEvent(Event& event) {
  // The list handles its rows' mouse and keys (selection, wheel).
  if (auto* list = dynamic_cast<ListView*>(parent_)) {
    list->DoEvent(event);
    return;
  }
  Control::DoEvent(event);
}

// ---- ListView -------------------------------------------------------------------------------

ListView::ListView() = default;

const wchar_t* ListView::ClassName() const { return L"ListUI"; }

int ListView::ColumnCount() const { return header_ ? header_->Count() : 0; }

Control* ListView::RowAt(int row) const {
  return row >= 0 && row < RowCount() ? rows_[static_cast<size_t>(row)].get() : nullptr;
}

// A linear search by address; -1 for a control that is not one of the rows.
int ListView::RowIndex(const Control* row) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].get() == row) return static_cast<int>(i);
  }
  return -1;
}

// The row goes into rows_ and not among the container's children, so the host and parent are set
// here by hand. Null is refused.
bool ListView::AddRow(Control* row) {
  if (!row) return false;
  rows_.emplace_back(row);
  row->SetHost(host_, this, host_ != nullptr);
  LayoutRows();
  Invalidate();
  return true;
}

void ListView::RemoveAllRows() {
  // The host must drop its references while the rows still exist, so this comes before the clear.
  if (host_) {
    for (const auto& row : rows_) host_->ForgetControl(row.get());
  }
  rows_.clear();
  current_ = -1;
  topRow_ = 0;
  dragging_ = false;
  LayoutRows();
  Invalidate();
}

std::wstring ListView::CellText(int row, int column) {
  // A row that does not exist gives empty text before the text source is asked. The source, when
  // set, takes precedence over texts stored in the rows.
  const Control* control = RowAt(row);
  if (!control) return {};
  if (textSource_) {
    // The text is copied at once, since the pointer is good only until the next call.
    const wchar_t* text = textSource_->GetItemText(this, row, column);
    return text ? std::wstring(text) : std::wstring();
  }
  if (const auto* element = dynamic_cast<const ListTextElement*>(control)) {
    return element->CellText(column);
  }
  // Any other kind of control shows its own text in the first column and nothing in the rest.
  return column == 0 ? control->Text() : std::wstring();
}

// An index past the end selects the last row: 25 in a list of 10 becomes 9. Choosing the current
// row again succeeds without a notification.
bool ListView::SelectItem(int index, bool notify) {
  if (index < 0 || RowCount() == 0) return false;
  index = std::min(index, RowCount() - 1);
  if (index == current_) return true;
  const int old = current_;
  current_ = index;
  // The chosen row in view.
  const int rows = std::max(1, FullRows());
  if (index < topRow_) {
    ScrollToRow(index);
  } else if (index >= topRow_ + rows) {
    // Scrolls just far enough to make the row the last full one: with three full rows from row 0,
    // choosing row 5 puts row 3 on top.
    ScrollToRow(index - rows + 1);
  }
  Invalidate();
  // Sent after current_ and the scroll position have changed, so a listener sees the new state.
  // lParam holds the previous row, -1 when there was none.
  if (notify) Notify(L"itemselect", static_cast<WPARAM>(index), static_cast<LPARAM>(old));
  return true;
}

void ListView::ScrollToRow(int row) {
  // Callers may pass positions outside the range, such as a page above the first row; the clamp
  // settles them.
  const int top = std::clamp(row, 0, ScrollMax());
  if (top == topRow_) return;
  topRow_ = top;
  LayoutRows();
  Invalidate();
}

bool ListView::Add(Control* control) {
  // A header goes among the container's children and takes the place of an earlier one; any other
  // control becomes a row.
  if (auto* header = dynamic_cast<ListHeader*>(control)) {
    if (header_) Container::Remove(header_);
    if (!Container::Add(header)) return false;
    header_ = header;
    NeedUpdate();
    return true;
  }
  return AddRow(control);
}

void ListView::RemoveAll() { RemoveAllRows(); }

void ListView::SetHost(WindowHost* host, Control* parent, bool init) {
  VerticalLayout::SetHost(host, parent, init);
  // The base class does not know the rows, so they are given the host here.
  for (const auto& row : rows_) row->SetHost(host, this, init);
}

void ListView::SetPos(const RECT& rect) {
  Control::SetPos(rect);
  const RECT client = ClientArea();
  rowArea_ = client;
  if (header_ && header_->IsVisible()) {
    // A header without a fixed height is as high as a row.
    const int height = header_->FixedHeight() > 0 ? header_->FixedHeight() : itemHeight_;
    const RECT bar = {client.left, client.top, client.right,
                      std::min<LONG>(client.bottom, client.top + height)};
    header_->SetPos(bar);
    // Columns keep their widths; the last one reaches to the end of the header.
    for (int i = header_->Count() - 1; i >= 0; --i) {
      Control* column = header_->ItemAt(i);
      if (!column->IsVisible()) continue;
      RECT last = column->Rect();
      last.right = std::max(last.left, bar.right - header_->Inset().right);
      column->SetPos(last);
      break;
    }
    rowArea_.top = bar.bottom;
  }
  LayoutRows();
}

// Counts whole rows: a height of 100 with rows of 30 gives 3.
int ListView::FullRows() const { return std::max(0, Height(rowArea_)) / std::max(1, itemHeight_); }

// The highest top row that still fills the view: 10 rows with 3 in view give 7, and 0 means that
// nothing scrolls.
int ListView::ScrollMax() const { return std::max(0, RowCount() - FullRows()); }

void ListView::LayoutRows() {
  // Which rows are in view and where; the bar takes its width from the rows when they
  // do not all fit.
  RECT area = rowArea_;
  scrollBar_ = {0, 0, 0, 0};
  // The product is formed in 64 bits so that a long list of high rows does not overflow an int.
  const bool overflow = static_cast<long long>(RowCount()) * itemHeight_ > Height(area);
  if (showScrollBar_ && overflow && area.right - area.left > kScrollBarWidth && Height(area) > 0) {
    scrollBar_ = {area.right - kScrollBarWidth, area.top, area.right, area.bottom};
  }
  // The list may have shrunk or the view grown since the last scroll, so the top row is fitted
  // again before rows are placed.
  topRow_ = std::clamp(topRow_, 0, ScrollMax());
  if (scrollBar_.right > scrollBar_.left) area.right = scrollBar_.left;
  const int shown = FullRows() + 1;  // a part row at the bottom as well
  for (int i = 0; i < RowCount(); ++i) {
    RECT place = {0, 0, 0, 0};
    // With a height of 100 and rows of 30, four rows are placed and the last is cut to 10. A row
    // left without height gets the empty rectangle that painting takes as out of view.
    if (i >= topRow_ && i < topRow_ + shown) {
      const int top = area.top + (i - topRow_) * itemHeight_;
      place = {area.left, top, area.right, std::min<LONG>(area.bottom, top + itemHeight_)};
      if (place.bottom <= place.top) place = {0, 0, 0, 0};
    }
    rows_[static_cast<size_t>(i)]->SetPos(place);
  }
}

RECT ListView::ThumbRect() const {
  if (scrollBar_.right <= scrollBar_.left || RowCount() == 0) return {0, 0, 0, 0};
  const int track = Height(scrollBar_);
  // The thumb's share of the track is the share of rows in view, with a minimum height but never
  // more than the track. A track of 200 with 10 of 50 rows in view gives 40; at top row 20 of 40
  // it starts 80 down.
  const int thumb = std::min(track, std::max(kMinThumbHeight, track * FullRows() / RowCount()));
  const int range = ScrollMax();
  const int top = scrollBar_.top + (range > 0 ? (track - thumb) * topRow_ / range : 0);
  return {scrollBar_.left, top, scrollBar_.right, top + thumb};
}

void ListView::ScrollThumbTo(int y) {
  const RECT thumb = ThumbRect();
  const int travel = Height(scrollBar_) - Height(thumb);
  if (travel <= 0) return;
  // Subtracting the grab offset keeps the thumb under the pointer. With travel 160 and 40 scroll
  // positions, an offset of 82 is 20.5 rows, and adding half the travel before dividing rounds it
  // to 21.
  const int offset = std::clamp(y - dragOffset_ - static_cast<int>(scrollBar_.top), 0, travel);
  // Nearest row for the thumb's place.
  ScrollToRow((offset * ScrollMax() + travel / 2) / travel);
}

void ListView::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"itemheight") {
    int height = 0;
    // Values of zero or less are ignored, because the height is used as a divisor and a row step.
    if (ParseInt(value, height) && height > 0) itemHeight_ = height;
    NeedUpdate();
  } else if (name == L"itemfont") {
    ParseInt(value, itemFont_);
  } else if (name == L"itemtextcolor") {
    ParseColor(value, itemTextColor_);
  } else if (name == L"itembkcolor") {
    ParseColor(value, itemBkColor_);
  } else if (name == L"itemaltbk") {
    // Either a colour of its own or "true" for a shade of the row colour.
    altRows_ = ParseColor(value, itemAltBkColor_) || ParseBool(value);
  } else if (name == L"itemselectedbkcolor") {
    ParseColor(value, itemSelectedBkColor_);
  } else if (name == L"itemlinecolor") {
    ParseColor(value, lineColor_);
  } else if (name == L"vscrollbar") {
    showScrollBar_ = ParseBool(value);
    LayoutRows();
  } else {
    VerticalLayout::SetAttribute(name, value);
    // Names passed to the base class skip the repaint below.
    return;
  }
  Invalidate();
}

Control* ListView::FindByName(std::wstring_view name) {
  // The list's container part is searched before the rows, and the first match wins.
  if (Control* found = Container::FindByName(name)) return found;
  for (const auto& row : rows_) {
    if (Control* found = row->FindByName(name)) return found;
  }
  return nullptr;
}

// The list takes every point of its rectangle: rows, bar and header are its own to handle.
Control* ListView::FindAtPoint(POINT point) { return Control::FindAtPoint(point); }

void ListView::DoEvent(Event& event) {
  switch (event.type) {
    case EventType::kButtonDown:
    case EventType::kDoubleClick: {
      if (!IsEnabled()) return;
      // The bar is tested first because rowArea_ still includes its strip; LayoutRows narrows a
      // copy.
      if (PtInRect(&scrollBar_, event.point)) {
        const RECT thumb = ThumbRect();
        if (PtInRect(&thumb, event.point)) {
          dragging_ = true;
          // Remembers where in the thumb the press fell, so that it does not jump to the pointer
          // on the first move.
          dragOffset_ = event.point.y - thumb.top;
          if (host_) host_->SetCapture(this);
        } else {
          const int page = std::max(1, FullRows());
          // A press on the track moves by one view of full rows, and by at least one row when the
          // view is lower than that.
          ScrollToRow(event.point.y < thumb.top ? topRow_ - page : topRow_ + page);
        }
        Invalidate();
        return;
      }
      if (PtInRect(&rowArea_, event.point)) {
        // With the area starting at 30, rows of 20 and top row 5, a press at y 75 is two rows down
        // and hits row 7. The space below the last row selects nothing.
        const int row = topRow_ + (event.point.y - rowArea_.top) / std::max(1, itemHeight_);
        if (row < RowCount()) SelectItem(row, true);
      }
      return;
    }
    case EventType::kMouseMove:
      if (dragging_) ScrollThumbTo(event.point.y);
      return;
    case EventType::kButtonUp:
      if (dragging_) {
        dragging_ = false;
        if (host_) host_->ReleaseCapture();
        Invalidate();
      }
      return;
    case EventType::kScrollWheel: {
      const int delta = GET_WHEEL_DELTA_WPARAM(event.wParam);
      // The division comes first, so just whole notches count: 240 gives 6 rows. A smaller delta
      // such as 60 would give 0 and is raised to one row in its direction. A positive delta moves
      // towards the top.
      int rows = delta / WHEEL_DELTA * kWheelRows;
      if (rows == 0 && delta != 0) rows = delta > 0 ? 1 : -1;
      ScrollToRow(topRow_ - rows);
      return;
    }
    default:
      VerticalLayout::DoEvent(event);
      return;
  }
}

void ListView::PaintRow(HDC dc, int row) {
  const Control* control = RowAt(row);
  if (!control) return;
  const RECT place = control->Rect();
  // Rows out of view have an empty rectangle and stop here.
  if (place.right <= place.left || place.bottom <= place.top) return;
  ClipScope clip(dc, place);
  DWORD back = itemBkColor_;
  // Selection wins over the alternate shade, which falls on rows 1, 3, 5 and so on. A colour of 0
  // counts as not set and gives way to the next choice.
  if (row == current_) {
    back = itemSelectedBkColor_ ? itemSelectedBkColor_ : kDefaultSelectedBack;
  } else if (altRows_ && row % 2 == 1) {
    back =
        itemAltBkColor_ ? itemAltBkColor_ : Darker(itemBkColor_ ? itemBkColor_ : kDefaultRowBack);
  }
  FillColor(dc, place, back);
  const HFONT font = host_ ? host_->GetFont(itemFont_ >= 0 ? itemFont_ : font_) : nullptr;
  // A list without columns is drawn as a single cell across the row.
  const int columns = std::max(1, ColumnCount());
  for (int column = 0; column < columns; ++column) {
    RECT cell = place;
    UINT align = DT_LEFT;
    if (header_ && column < header_->Count()) {
      const Control* item = header_->ItemAt(column);
      if (!item->IsVisible()) continue;
      // Cells take their horizontal edges from the header items, so the texts line up with the
      // columns, and the right edge stops at the row's end.
      cell.left = item->Rect().left;
      cell.right = std::min(item->Rect().right, place.right);
      align = item->TextAlign() & (DT_CENTER | DT_RIGHT);
    }
    cell.left += kCellIndent;
    cell.right -= kCellIndent;
    DrawCellText(dc, cell, CellText(row, column), font, itemTextColor_, align | DT_VCENTER);
  }
  if (AlphaOf(lineColor_) != 0) {
    // The line takes the bottom pixel row inside the rectangle, so it does not change the row
    // height.
    FillColor(dc, {place.left, place.bottom - 1, place.right, place.bottom}, lineColor_);
  }
}

void ListView::PaintScrollBar(HDC dc) {
  if (scrollBar_.right <= scrollBar_.left) return;
  FillColor(dc, scrollBar_, kTrackColor);
  RECT thumb = ThumbRect();
  // The thumb is drawn slightly smaller than the area that reacts to the mouse.
  InflateRect(&thumb, -2, -1);
  FillColor(dc, thumb, dragging_ ? kThumbDragColor : kThumbColor);
}

void ListView::DoPaint(HDC dc, const RECT& clip) {
  RECT area;
  if (!IntersectRect(&area, &rect_, &clip)) return;
  VerticalLayout::DoPaint(dc, clip);  // the list's own look and the header
  RECT rows;
  if (IntersectRect(&rows, &rowArea_, &area)) {
    ClipScope scope(dc, rows);
    for (int i = topRow_; i < RowCount(); ++i) {
      const RECT& place = rows_[static_cast<size_t>(i)]->Rect();
      // Visible rows follow one another from topRow_, so the first empty rectangle ends the loop
      // without visiting the rest of the list.
      if (place.bottom <= place.top) break;
      PaintRow(dc, i);
    }
  }
  // Painted last because the clip for the rows includes the bar's strip.
  PaintScrollBar(dc);
}

}  // namespace uikit
