/*
 * Keeps a list of owned child controls and passes hosting, visibility, enabling, hit testing and
 * painting down to them. Layout starts in SetPos, which stores the container's own rectangle
 * first, since the client area is computed from it, and then gives the children theirs. The plain
 * and tab containers lay children over one another, while the row and column layouts share one
 * direction among them through LayOutLine. Floating children skip both schemes and are placed
 * afterwards. Changes to the list ask for a new layout through NeedUpdate instead of moving
 * children at once.
 */
#include "uikit/container.h"

#include <algorithm>

#include "uikit/window_host.h"

namespace uikit {

namespace {

// The layout's main axis: the vertical layout stacks heights, the horizontal one widths.
struct Axis {
  bool vertical;

  int Main(SIZE s) const { return vertical ? s.cy : s.cx; }
  int Cross(SIZE s) const { return vertical ? s.cx : s.cy; }
  int MainMin(const Control& c) const { return vertical ? c.MinHeight() : c.MinWidth(); }
  int MainMax(const Control& c) const { return vertical ? c.MaxHeight() : c.MaxWidth(); }
  int CrossMin(const Control& c) const { return vertical ? c.MinWidth() : c.MinHeight(); }
  int CrossMax(const Control& c) const { return vertical ? c.MaxWidth() : c.MaxHeight(); }
  int PadBefore(const RECT& p) const { return vertical ? p.top : p.left; }
  int PadAfter(const RECT& p) const { return vertical ? p.bottom : p.right; }
  int CrossPadBefore(const RECT& p) const { return vertical ? p.left : p.top; }
  int CrossPadAfter(const RECT& p) const { return vertical ? p.right : p.bottom; }
};

// The lower limit is applied last, so it wins when the limits cross: Clamp(50, 80, 60) gives 80.
// std::clamp has undefined behaviour for such limits.
int Clamp(int value, int low, int high) { return std::max(low, std::min(value, high)); }

// Children in a row or column: fixed sizes first, the rest shared equally among the others
// within their min/max; the last shared child takes the pixels the division leaves over.
void LayOutLine(const Axis& axis, const RECT& client, int childPadding,
                const std::vector<std::unique_ptr<Control>>& items) {
  const SIZE available = {client.right - client.left, client.bottom - client.top};
  const int mainLength = axis.Main(available);
  const int crossLength = axis.Cross(available);

  struct Slot {
    Control* control;
    SIZE estimate;
    int size = 0;
    bool settled = false;  // fixed, or clamped to its min/max
  };
  std::vector<Slot> slots;
  for (const std::unique_ptr<Control>& item : items) {
    // Hidden and floating children get no slot, so they use up neither padding nor childPadding,
    // and a hidden child keeps the rectangle it had.
    if (!item->IsVisible() || item->IsFloat()) continue;
    slots.push_back({item.get(), item->EstimateSize(available)});
  }
  if (slots.empty()) return;

  int remaining = mainLength - childPadding * static_cast<int>(slots.size() - 1);
  int shared = 0;
  for (Slot& slot : slots) {
    const RECT& padding = slot.control->Padding();
    remaining -= axis.PadBefore(padding) + axis.PadAfter(padding);
    // An estimate of 0 along the main axis marks a child that takes a share. Its padding has
    // already been subtracted, so shares are cut only from space that is really free.
    const int fixed = axis.Main(slot.estimate);
    if (fixed > 0) {
      slot.size = Clamp(fixed, axis.MainMin(*slot.control), axis.MainMax(*slot.control));
      slot.settled = true;
      remaining -= slot.size;
    } else {
      ++shared;
    }
  }
  // Shares that break children's limits settle those children at their limits and the others
  // share what is left, until every share fits. As flexible boxes do, each round settles the
  // side that breaks more (the children below their minimum or those above their maximum), so
  // that the result does not depend on the order of the children.
  while (shared > 0) {
    // With 300 left for A (minimum 150), B (maximum 80) and C (no limit reached), the share is
    // 100, belowMin is 50 and aboveMax is 20. Only A settles, at 150; the next share is 75, which
    // suits B and C. When fixed sizes have used more than the length, the share is negative and a
    // child with minimum 0 settles at 0.
    const int share = remaining / shared;
    long long belowMin = 0, aboveMax = 0;
    for (const Slot& slot : slots) {
      if (slot.settled) continue;
      belowMin += std::max(0, axis.MainMin(*slot.control) - share);
      aboveMax += std::max(0, share - axis.MainMax(*slot.control));
    }
    // Past this test at least one child breaks a limit on the side being settled, so shared drops
    // every round and the loop ends.
    if (belowMin == 0 && aboveMax == 0) break;
    for (Slot& slot : slots) {
      if (slot.settled) continue;
      const int low = axis.MainMin(*slot.control);
      const int high = axis.MainMax(*slot.control);
      const bool settle = belowMin >= aboveMax ? share < low : share > high;
      // On a tie both sides settle in the same round; the test above alone would pick just the
      // children below their minimum.
      const bool settleBoth = belowMin == aboveMax && (share < low || share > high);
      if (!settle && !settleBoth) continue;
      slot.size = share < low ? low : high;
      slot.settled = true;
      remaining -= slot.size;
      --shared;
    }
  }
  if (shared > 0) {
    const int share = remaining / shared;
    int left = shared;
    for (Slot& slot : slots) {
      if (slot.settled) continue;
      // 100 pixels for three children come out as 33, 33 and 34, so no gap is left at the end of
      // the line.
      slot.size = --left == 0 ? remaining - share * (shared - 1) : share;
    }
  }

  int position = axis.vertical ? client.top : client.left;
  const int crossStart = axis.vertical ? client.left : client.top;
  for (Slot& slot : slots) {
    Control& c = *slot.control;
    const RECT& padding = c.Padding();
    position += axis.PadBefore(padding);
    const int crossFixed = axis.Cross(slot.estimate);
    const int crossRoom = crossLength - axis.CrossPadBefore(padding) - axis.CrossPadAfter(padding);
    // Across the line a child without a fixed size fills the room between its paddings, still
    // within its minimum and maximum.
    const int cross =
        Clamp(crossFixed > 0 ? crossFixed : crossRoom, axis.CrossMin(c), axis.CrossMax(c));
    const int crossPos = crossStart + axis.CrossPadBefore(padding);
    RECT r;
    if (axis.vertical) {
      r = {crossPos, position, crossPos + cross, position + slot.size};
    } else {
      r = {position, crossPos, position + slot.size, crossPos + cross};
    }
    c.SetPos(r);
    position += slot.size + axis.PadAfter(padding) + childPadding;
  }
}

}  // namespace

Container::Container() = default;

Container::~Container() {
  // Children go first, each telling the window it is gone.
  items_.clear();
}

const wchar_t* Container::ClassName() const { return L"ContainerUI"; }

Control* Container::ItemAt(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int Container::IndexOf(const Control* control) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == control) return static_cast<int>(i);
  }
  return -1;
}

bool Container::Add(Control* control) { return AddAt(control, Count()); }

bool Container::AddAt(Control* control, int index) {
  if (control == nullptr) return false;
  // Positions outside the list are pulled to its nearest end, so a negative index inserts first
  // and a too large one appends.
  index = std::clamp(index, 0, Count());
  items_.insert(items_.begin() + index, std::unique_ptr<Control>(control));
  // The child is already in items_ when it learns its host and parent. Without a host yet, init is
  // false, and a later SetHost on this container reaches the child.
  control->SetHost(host_, this, host_ != nullptr);
  NeedUpdate();
  return true;
}

// Deletes the control, so the caller's pointer is dead after a true result. A pointer that is not
// a child is only compared, never followed, and gives false.
bool Container::Remove(Control* control) {
  const int index = IndexOf(control);
  if (index < 0) return false;
  // Out of the list before it is deleted, so that nothing reaches it through the tree.
  std::unique_ptr<Control> gone = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  gone.reset();
  NeedUpdate();
  Invalidate();
  return true;
}

void Container::RemoveAll() {
  std::vector<std::unique_ptr<Control>> gone;
  // The list is emptied before any child is destroyed, so code run by a child's destructor sees a
  // container with no children.
  gone.swap(items_);
  gone.clear();
  NeedUpdate();
  Invalidate();
}

void Container::SetHost(WindowHost* host, Control* parent, bool init) {
  Control::SetHost(host, parent, init);
  for (const std::unique_ptr<Control>& item : items_) item->SetHost(host, this, init);
}

RECT Container::ClientArea() const {
  return {rect_.left + inset_.left, rect_.top + inset_.top, rect_.right - inset_.right,
          rect_.bottom - inset_.bottom};
}

void Container::PlaceFloating(const RECT& client) {
  for (const std::unique_ptr<Control>& item : items_) {
    if (!item->IsFloat()) continue;
    const RECT& pos = item->FloatPos();
    // Both corners of the float position are offsets from the client's top left: with client.left
    // 20, a span of 5 to 55 becomes 25 to 75. Padding and the client's size play no part.
    item->SetPos({client.left + pos.left, client.top + pos.top, client.left + pos.right,
                  client.top + pos.bottom});
  }
}

void Container::SetPos(const RECT& rect) {
  Control::SetPos(rect);
  const RECT client = ClientArea();
  const SIZE available = {client.right - client.left, client.bottom - client.top};
  // Hidden children are placed too, unlike in LayOutLine, so a tab page has its rectangle before
  // it is shown.
  for (const std::unique_ptr<Control>& item : items_) {
    if (item->IsFloat()) continue;
    const RECT& padding = item->Padding();
    RECT r = {client.left + padding.left, client.top + padding.top, client.right - padding.right,
              client.bottom - padding.bottom};
    const SIZE fixed = item->EstimateSize(available);
    // A fixed size moves only the right or bottom edge. In a client from 0 to 200 with 10 padding
    // on each side, a width of 50 gives 10 to 60, and no width gives 10 to 190.
    if (fixed.cx > 0) r.right = r.left + fixed.cx;
    if (fixed.cy > 0) r.bottom = r.top + fixed.cy;
    item->SetPos(r);
  }
  PlaceFloating(client);
}

void Container::SetVisible(bool visible) {
  Control::SetVisible(visible);
  // Children with windows of their own follow what their parents show.
  for (const std::unique_ptr<Control>& item : items_) item->SetVisible(item->IsVisible());
}

void Container::SetEnabled(bool enabled) {
  Control::SetEnabled(enabled);
  for (const std::unique_ptr<Control>& item : items_) item->SetEnabled(item->IsEnabled());
}

void Container::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"inset") {
    ParseRect(value, inset_);
    NeedUpdate();
  } else if (name == L"childpadding") {
    ParseInt(value, childPadding_);
    NeedUpdate();
  } else {
    Control::SetAttribute(name, value);
  }
}

Control* Container::FindByName(std::wstring_view name) {
  // The container itself is tried first, then each child's subtree in order, so the earliest match
  // wins when names repeat.
  if (Control* self = Control::FindByName(name)) return self;
  for (const std::unique_ptr<Control>& item : items_) {
    if (Control* found = item->FindByName(name)) return found;
  }
  return nullptr;
}

Control* Container::FindAtPoint(POINT point) {
  // A point outside the container ends the search here, so a child's part that sticks out cannot
  // be hit, just as DoPaint clips it away.
  if (!visible_ || !PtInRect(&rect_, point)) return nullptr;
  // The last child is drawn last, so it is on top.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (Control* hit = (*it)->FindAtPoint(point)) return hit;
  }
  // With the mouse disabled the container lets points through, but its children were still tried
  // above.
  return mouseEnabled_ ? this : nullptr;
}

void Container::DoPaint(HDC dc, const RECT& clip) {
  RECT area;
  if (!visible_ || !IntersectRect(&area, &clip, &rect_)) return;
  PaintBkColor(dc);
  PaintBkImage(dc);
  PaintStatusImage(dc);
  PaintText(dc);
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, rect_.left, rect_.top, rect_.right, rect_.bottom);
  for (const std::unique_ptr<Control>& item : items_) {
    if (item->IsVisible()) item->DoPaint(dc, area);
  }
  // Undoes the clipping set for the children. The border follows, so that it lies over them.
  RestoreDC(dc, saved);
  PaintBorder(dc);
}

const wchar_t* VerticalLayout::ClassName() const { return L"VerticalLayoutUI"; }

void VerticalLayout::SetPos(const RECT& rect) {
  // Calls Control::SetPos and not Container::SetPos, which would first stack the children over the
  // whole client area.
  Control::SetPos(rect);
  const RECT client = ClientArea();
  LayOutLine(Axis{true}, client, childPadding_, items_);
  PlaceFloating(client);
}

const wchar_t* HorizontalLayout::ClassName() const { return L"HorizontalLayoutUI"; }

void HorizontalLayout::SetPos(const RECT& rect) {
  Control::SetPos(rect);
  const RECT client = ClientArea();
  LayOutLine(Axis{false}, client, childPadding_, items_);
  PlaceFloating(client);
}

const wchar_t* TabLayout::ClassName() const { return L"TabLayoutUI"; }

bool TabLayout::SelectItem(int index) {
  if (index < 0 || index >= Count()) return false;
  current_ = index;
  // Sets every page, even when index is already selected, so exactly one is left visible whatever
  // their states were.
  for (int i = 0; i < Count(); ++i) ItemAt(i)->SetVisible(i == index);
  NeedUpdate();
  Invalidate();
  return true;
}

bool TabLayout::Add(Control* control) { return AddAt(control, Count()); }

bool TabLayout::AddAt(Control* control, int index) {
  if (control == nullptr) return false;
  index = std::clamp(index, 0, Count());
  // A selectedid given before the children names the page that stays visible.
  if (current_ < 0) {
    // The first page added to an empty layout without a selection becomes the shown one.
    current_ = index;
  } else if (index <= current_ && current_ < Count()) {
    // A page inserted at or before the selected one pushes it along: with page 1 selected, an
    // insert at 0 makes it page 2. A selection at or past Count() is still waiting for its page
    // and must not move.
    ++current_;
  }
  if (!Container::AddAt(control, index)) return false;
  control->SetVisible(index == current_);
  return true;
}

bool TabLayout::Remove(Control* control) {
  const int index = IndexOf(control);
  if (index < 0) return false;
  // Has to be noted before the removal, after which the same index means the next page.
  const bool wasCurrent = index == current_;
  if (!Container::Remove(control)) return false;
  if (index < current_) {
    --current_;
  } else if (wasCurrent) {
    // The next page moves into the freed position and is shown; if the last page was removed, the
    // new last one is. Of three pages, removing selected page 1 keeps 1, removing selected page 2
    // gives 1.
    current_ = Count() == 0 ? -1 : std::min(index, Count() - 1);
    if (current_ >= 0) SelectItem(current_);
  }
  return true;
}

void TabLayout::RemoveAll() {
  Container::RemoveAll();
  current_ = -1;
}

void TabLayout::SetPos(const RECT& rect) {
  // Every page gets the whole client area; only the selected one is shown.
  Container::SetPos(rect);
}

void TabLayout::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (name == L"selectedid") {
    int index = 0;
    if (!ParseInt(value, index) || index < 0) return;
    // Without children the index is only remembered for AddAt: a value of 2 leaves the first two
    // pages hidden and shows the third. With children, SelectItem ignores an index past the end.
    if (Count() == 0) {
      current_ = index;
    } else {
      SelectItem(index);
    }
  } else {
    Container::SetAttribute(name, value);
  }
}

}  // namespace uikit
