/*
 * Drives a ListView inside a real window: column geometry, cell texts, scrolling, selection and
 * removal. The fixture opens the window from layout text and borrows the list from its host; each
 * test then adds rows and lays them out before it reads any position. Input arrives either as
 * direct calls on the list or as mouse messages through the window procedure. Results are read
 * back from the list, from the notifications the window recorded, from the driver, or from a
 * picture of the client area. Recorded notifications pile up, so a test clears them before the
 * click it wants to judge.
 */
#include "uikit/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/uidriver/ui_driver.h"
#include "tests/uikit/kit_window.h"

namespace {

using kit_test::KitWindow;
using kit_test::Snapshot;
using uikit::ListTextElement;
using uikit::ListView;

// 300 x 200: a header of 24 pixels leaves 176 for rows of 20, that is 8 whole rows.
constexpr char kListLayout[] = R"(<Window size="300,200">
  <VerticalLayout>
    <List name="smart" itemheight="20" itemtextcolor="#FFFF0000" itembkcolor="#FFFFFFFF">
      <ListHeader height="24">
        <ListHeaderItem text="ID" width="40"/>
        <ListHeaderItem text="Description" width="100"/>
        <ListHeaderItem text="Raw" width="50"/>
      </ListHeader>
    </List>
  </VerticalLayout>
</Window>)";
// These repeat the header height and itemheight of kListLayout and must change together with them,
// because expected positions and click points are computed from them.
constexpr int kHeaderHeight = 24;
constexpr int kRowHeight = 20;
// Eight rows take 160 of the 176 pixels. The 16 left over show part of a ninth row, which can
// still be clicked.
constexpr int kFullRows = 8;

// Supplies a recognisable text for each cell and logs who asked for which one.
class CellTexts : public uikit::ListTextSource {
 public:
  // The pointer leads into the member text, which the next call overwrites, so a caller has to use
  // or copy it before asking for another cell.
  const wchar_t* GetItemText(uikit::Control* list, int row, int column) override {
    lists.push_back(list);
    asked.push_back({row, column});
    text = L"r" + std::to_wstring(row) + L" c" + std::to_wstring(column);
    return text.c_str();
  }
  std::wstring text;
  std::vector<uikit::Control*> lists;
  std::vector<std::pair<int, int>> asked;
};

class ListViewTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use list_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(window_.Open(kListLayout, {300, 200}));
    list_ = window_.Find<ListView>(L"smart");
    ASSERT_NE(list_, nullptr);
  }

  // The layout is brought up to date at once, so row rectangles, scroll bar and scroll range fit
  // the new count when this returns. A count of 0 still runs the layout.
  void AddRows(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(list_->AddRow(new ListTextElement));
    window_.Host().UpdateLayout();
  }

  // A wheel turn over the middle of the list (the message carries screen coordinates).
  void Wheel(int delta) {
    // Client point in the middle of the 300 x 200 window, below the header.
    POINT at = {150, 100};
    ClientToScreen(window_.GetHWND(), &at);
    ::SendMessageW(window_.GetHWND(), WM_MOUSEWHEEL, MAKEWPARAM(0, delta), MAKELPARAM(at.x, at.y));
  }

  // Client y of the middle of the row shown at that place from the top.
  static int RowMiddle(int shown) { return kHeaderHeight + shown * kRowHeight + kRowHeight / 2; }

  KitWindow window_;
  // Declared after window_ because members are initialized in declaration order and this one needs
  // the window's host.
  uidriver::UiDriver driver_{window_.Host()};
  ListView* list_ = nullptr;
};

TEST_F(ListViewTest, HeaderColumnsTakeTheirWidthsAndTheLastTheRest) {
  EXPECT_STREQ(list_->ClassName(), L"ListUI");
  ASSERT_NE(list_->Header(), nullptr);
  ASSERT_EQ(list_->ColumnCount(), 3);
  EXPECT_EQ(list_->RowCount(), 0) << "the header is no row";
  // The third column asks for 50 but reaches from 140 to the right edge at 300, so it is 160 wide.
  const LONG lefts[] = {0, 40, 140};
  const LONG rights[] = {40, 140, 300};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RECT& column = list_->Header()->ItemAt(i)->Rect();
    EXPECT_EQ(column.left, lefts[i]);
    EXPECT_EQ(column.right, rights[i]);
    EXPECT_EQ(column.top, 0);
    EXPECT_EQ(column.bottom, kHeaderHeight);
  }
}

TEST_F(ListViewTest, CellTextsFromTheRowOrTheCallback) {
  AddRows(3);
  // The cast holds because AddRows adds nothing but ListTextElement rows.
  static_cast<ListTextElement*>(list_->RowAt(1))->SetCellText(2, L"own");
  EXPECT_EQ(list_->CellText(1, 2), L"own");
  EXPECT_EQ(list_->CellText(1, 0), L"");
  EXPECT_EQ(driver_.CellText(L"smart", 1, 2), L"own");

  CellTexts source;
  list_->SetTextCallback(&source);
  EXPECT_EQ(list_->CellText(1, 2), L"r1 c2") << "the callback's text wins";
  ASSERT_FALSE(source.lists.empty());
  EXPECT_EQ(source.lists.back(), list_);
  source.asked.clear();
  // With three rows, 3 is the first index past the end.
  EXPECT_EQ(list_->CellText(3, 0), L"");
  EXPECT_EQ(list_->CellText(-1, 0), L"");
  EXPECT_TRUE(source.asked.empty()) << "no row, no question";

  // Painting asks for every cell of every row in view.
  Snapshot picture(window_.Host());
  // The log was emptied above and the two reads outside the rows added nothing, so what is found
  // here was asked for while the picture was made.
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      EXPECT_NE(std::find(source.asked.begin(), source.asked.end(), std::make_pair(row, column)),
                source.asked.end())
          << row << "," << column;
    }
  }
  // The source is a local that dies before the fixture's list does; without this the list would be
  // left with a pointer to a dead object.
  list_->SetTextCallback(nullptr);
}

TEST_F(ListViewTest, LongCellTextStaysInsideItsColumn) {
  AddRows(1);
  auto* row = static_cast<ListTextElement*>(list_->RowAt(0));
  row->SetCellText(0, L"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
  Snapshot picture(window_.Host());
  // The itemtextcolor of kListLayout, so a pixel of this colour in a row is text.
  const COLORREF red = RGB(255, 0, 0);
  const RECT firstColumn = {0, kHeaderHeight, 40, kHeaderHeight + kRowHeight};
  const RECT secondColumn = {40, kHeaderHeight, 140, kHeaderHeight + kRowHeight};
  EXPECT_GT(picture.Count(firstColumn, red), 0) << "the text is drawn";
  // No other cell has a text, so any red here would have run over from the first column.
  EXPECT_EQ(picture.Count(secondColumn, red), 0) << "and cut at its column";
}

TEST_F(ListViewTest, ScrollBarOnlyWhenTheRowsDoNotFit) {
  struct Case {
    int rows;
    bool bar;
  };
  const Case cases[] = {{0, false}, {kFullRows, false}, {kFullRows + 1, true}, {30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    list_->RemoveAllRows();
    AddRows(c.rows);
    const RECT& bar = list_->ScrollBarRect();
    // An empty rectangle means no bar. Eight rows need 160 of the 176 pixels and fit; nine need
    // 180 and do not.
    EXPECT_EQ(bar.right > bar.left, c.bar);
    if (c.bar) {
      EXPECT_EQ(bar.right, 300);
      EXPECT_EQ(bar.top, kHeaderHeight);
      EXPECT_EQ(bar.bottom, 200);
      // The rows give way to the bar.
      EXPECT_EQ(list_->RowAt(0)->Rect().right, bar.left);
    }
  }
  // The 30 rows of the last case are still there, so the bar would show if the attribute did not
  // switch it off.
  list_->SetAttribute(L"vscrollbar", L"false");
  const RECT& bar = list_->ScrollBarRect();
  EXPECT_FALSE(bar.right > bar.left) << "switched off";
}

TEST_F(ListViewTest, WheelScrollsWholeRowsWithinTheRows) {
  AddRows(30);
  struct Step {
    int delta;
    int top;
  };
  // Each step starts where the one before ended, and one notch moves three rows. Two notches up
  // from 3 would give -3 and stop at 0; twenty down would give 60 and stop at 22, where the last
  // eight rows fill the view.
  const Step steps[] = {
      {-WHEEL_DELTA, 3},    {-WHEEL_DELTA, 6}, {WHEEL_DELTA, 3},
      {2 * WHEEL_DELTA, 0}, {WHEEL_DELTA, 0},  {-20 * WHEEL_DELTA, 30 - kFullRows},
  };
  for (const Step& step : steps) {
    Wheel(step.delta);
    EXPECT_EQ(list_->TopRow(), step.top) << "after a turn of " << step.delta;
  }
  // Few rows: nothing to scroll.
  list_->RemoveAllRows();
  AddRows(4);
  Wheel(-WHEEL_DELTA);
  EXPECT_EQ(list_->TopRow(), 0);
}

TEST_F(ListViewTest, ScrollBarTrackPagesAndThumbDrags) {
  AddRows(30);
  // A copy, so the points below stay the same while the list scrolls.
  const RECT bar = list_->ScrollBarRect();
  const int x = (bar.left + bar.right) / 2;
  window_.Click({x, bar.bottom - 5});  // track below the thumb
  EXPECT_EQ(list_->TopRow(), kFullRows);
  // The page down moved the thumb away from the top, so this point now lies on the track.
  window_.Click({x, bar.top + 3});  // track above it
  EXPECT_EQ(list_->TopRow(), 0);

  // The thumb at the top, dragged to the bottom and beyond.
  const HWND w = window_.GetHWND();
  ::SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(x, bar.top + 8));
  ::SendMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, bar.top + 8));
  ::SendMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, bar.bottom + 40));
  // The pointer is 40 pixels below the bar, outside the client area; the drag goes on and stops at
  // the last full view, row 22.
  EXPECT_EQ(list_->TopRow(), 30 - kFullRows);
  ::SendMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, bar.top));
  EXPECT_EQ(list_->TopRow(), 0);
  ::SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(x, bar.top));
  ::SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(x, bar.bottom - 2));
  EXPECT_EQ(list_->TopRow(), 0) << "released: moves no longer drag";
}

TEST_F(ListViewTest, ClickOnARowSelectsIt) {
  AddRows(30);
  struct Case {
    const char* what;
    int top;
    int shown;  // place of the clicked row from the top
    int selected;
    bool sends;
  };
  // The order matters: the second case finds row 3 already selected by the first, so it must send
  // nothing.
  const Case cases[] = {
      {"a row in view", 0, 3, 3, true},
      {"the same row again", 0, 3, 3, false},
      {"a row of a scrolled list", 5, 0, 5, true},
      {"the part row at the bottom", 5, kFullRows, 5 + kFullRows, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list_->ScrollToRow(c.top);
    ASSERT_EQ(list_->TopRow(), c.top);
    window_.Forget();
    // For the part row, place 8, this is y 24 + 160 + 10 = 194, still inside the 200 pixels. With
    // row 5 on top it hits row 13.
    window_.Click({100, RowMiddle(c.shown)});
    EXPECT_EQ(list_->GetCurSel(), c.selected);
    const auto notes = window_.HeardOf(L"itemselect");
    ASSERT_EQ(notes.size(), c.sends ? 1u : 0u);
    if (c.sends) {
      EXPECT_EQ(notes[0].sender, L"smart");
      EXPECT_EQ(static_cast<int>(notes[0].wParam), c.selected);
    }
  }
  // Below the last row of a short list: nothing.
  list_->RemoveAllRows();
  AddRows(2);
  window_.Forget();
  // Two rows end at y 64 and this click lands at 114. The earlier selection went with the removed
  // rows, hence -1.
  window_.Click({100, RowMiddle(4)});
  EXPECT_EQ(list_->GetCurSel(), -1);
  EXPECT_TRUE(window_.HeardOf(L"itemselect").empty());
}

TEST_F(ListViewTest, SelectingBringsTheRowIntoView) {
  AddRows(30);
  ASSERT_TRUE(list_->SelectItem(25, false));
  // The list scrolls just far enough: rows 18 to 25 fill the eight places, with 25 as the last.
  // Going back up, row 2 becomes the top one.
  EXPECT_EQ(list_->TopRow(), 25 - kFullRows + 1);
  ASSERT_TRUE(list_->SelectItem(2, false));
  EXPECT_EQ(list_->TopRow(), 2);
}

TEST_F(ListViewTest, RemovingAllRowsKeepsTheHeader) {
  AddRows(30);
  list_->ScrollToRow(10);
  list_->SelectItem(12, false);
  // The general removal must also spare the header, while scroll position and selection return to
  // their empty state.
  list_->RemoveAll();
  EXPECT_EQ(list_->RowCount(), 0);
  EXPECT_EQ(list_->ColumnCount(), 3);
  EXPECT_EQ(list_->TopRow(), 0);
  EXPECT_EQ(list_->GetCurSel(), -1);
  EXPECT_EQ(driver_.ItemCount(L"smart"), 0);
}

}  // namespace
