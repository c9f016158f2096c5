/*
 * Checks that a combo box and a list view select by the same rules, and how the combo's drop-down
 * window opens, scrolls and closes. The selector tests reach both controls through a table of
 * functions and run the same cases on them. The plain combo tests open no window: they change the
 * items or read a small layout. The fixture tests open a window with three items, the first
 * selected quietly, and act through the driver, messages to the drop-down window or the combo
 * itself. Notifications are forgotten after set-up, so counts start from zero.
 */
#include "uikit/combo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/uidriver/ui_driver.h"
#include "tests/uikit/kit_window.h"
#include "uikit/button.h"
#include "uikit/list.h"

namespace {

using kit_test::Heard;
using kit_test::KitWindow;
using kit_test::NotifyRecorder;
using uikit::ComboBox;
using uikit::ListLabelElement;
using uikit::ListTextElement;
using uikit::ListView;

// The combo and the list share the selection rules; each case runs on both.
struct Selector {
  const char* kind;
  std::function<uikit::Control*(int items)> make;
  std::function<bool(uikit::Control*, int, bool)> select;
  std::function<int(uikit::Control*)> current;
  std::function<void(uikit::Control*)> removeAll;
};

// The combo entry must stay first: a later test takes kSelectors[0] and casts its control to
// ComboBox. The casts in an entry hold because its functions get only controls that its own make
// built.
const Selector kSelectors[] = {
    {"combo",
     [](int items) {
       auto* combo = new ComboBox;
       for (int i = 0; i < items; ++i) {
         auto* item = new ListLabelElement;
         // The text is the starting position, so an item can still be recognised after others
         // before it have gone.
         item->SetText(std::to_wstring(i));
         combo->Add(item);
       }
       return combo;
     },
     [](uikit::Control* c, int index, bool notify) {
       return static_cast<ComboBox*>(c)->SelectItem(index, notify);
     },
     [](uikit::Control* c) { return static_cast<ComboBox*>(c)->GetCurSel(); },
     [](uikit::Control* c) { static_cast<ComboBox*>(c)->RemoveAll(); }},
    {"list",
     [](int items) {
       auto* list = new ListView;
       // Rows stay without text, since the shared cases compare positions only.
       for (int i = 0; i < items; ++i) list->AddRow(new ListTextElement);
       return list;
     },
     [](uikit::Control* c, int index, bool notify) {
       return static_cast<ListView*>(c)->SelectItem(index, notify);
     },
     [](uikit::Control* c) { return static_cast<ListView*>(c)->GetCurSel(); },
     [](uikit::Control* c) { static_cast<ListView*>(c)->RemoveAllRows(); }},
};

struct SelectCase {
  const char* what;
  int items;
  int before;  // selected quietly first; -1 for none
  int index;
  bool notify;
  bool result;
  int after;
  bool sends;  // "itemselect" with (after, before)
};

// The result tells whether a selection stands at the end, not whether it moved: choosing 1 again
// returns true but sends nothing. With 3 items, 7 is cut to 2, while -1 is refused and leaves 1
// selected.
constexpr SelectCase kSelectCases[] = {
    {"first choice", 3, -1, 0, true, true, 0, true},
    {"another position", 3, 0, 2, true, true, 2, true},
    {"the position already selected", 3, 1, 1, true, true, 1, false},
    {"past the end selects the last", 3, 0, 7, true, true, 2, true},
    {"past the end with the last selected", 3, 2, 5, true, true, 2, false},
    {"negative position", 3, 1, -1, true, false, 1, false},
    {"empty list", 0, -1, 0, true, false, -1, false},
    {"without notification", 3, 0, 1, false, true, 1, false},
};

TEST(SelectorTest, SelectionRules) {
  for (const Selector& selector : kSelectors) {
    for (const SelectCase& c : kSelectCases) {
      SCOPED_TRACE(std::string(selector.kind) + ": " + c.what);
      // Host and recorder are new for each case, so neither a selection nor a notification carries
      // over into the next one.
      uikit::WindowHost host;
      NotifyRecorder recorder;
      host.AddNotifier(&recorder);
      uikit::Control* control = selector.make(c.items);
      control->SetName(L"sel");
      host.AttachRoot(control);
      // -1 cannot be passed to select here: it would be refused and the assertion would fail. A
      // new control already has no selection.
      if (c.before >= 0) {
        // Quiet, because the recorder is already listening and would count this step among the
        // notifications of the case.
        ASSERT_TRUE(selector.select(control, c.before, false));
      }

      EXPECT_EQ(selector.select(control, c.index, c.notify), c.result);
      EXPECT_EQ(selector.current(control), c.after);
      const std::vector<Heard>& heard = recorder.HeardAll();
      if (c.sends) {
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].type, L"itemselect");
        EXPECT_EQ(heard[0].sender, L"sel");
        EXPECT_EQ(static_cast<int>(heard[0].wParam), c.after);
        // For a first choice the former position is -1, so the value is read back as a signed int.
        EXPECT_EQ(static_cast<int>(heard[0].lParam), c.before);
      } else {
        EXPECT_TRUE(heard.empty());
      }
      // The recorder is declared after the host and so destroyed before it; it has to be
      // unregistered while it still exists.
      host.RemoveNotifier(&recorder);
    }
  }
}

TEST(SelectorTest, RemoveAllClearsTheSelectionQuietly) {
  for (const Selector& selector : kSelectors) {
    SCOPED_TRACE(selector.kind);
    uikit::WindowHost host;
    NotifyRecorder recorder;
    uikit::Control* control = selector.make(3);
    host.AttachRoot(control);
    ASSERT_TRUE(selector.select(control, 2, false));
    host.AddNotifier(&recorder);
    selector.removeAll(control);
    EXPECT_EQ(selector.current(control), -1);
    EXPECT_TRUE(recorder.HeardAll().empty());
    // The emptied control refuses position 0 as well, just like one that never had items.
    EXPECT_FALSE(selector.select(control, 0, true));
    host.RemoveNotifier(&recorder);
  }
}

TEST(ComboBoxTest, RemovingItemsKeepsTheSelectionOnItsItem) {
  // No host takes this combo, so the test owns it.
  std::unique_ptr<ComboBox> combo(static_cast<ComboBox*>(kSelectors[0].make(4)));
  ASSERT_TRUE(combo->SelectItem(2, false));
  combo->Remove(combo->ItemAt(0));  // before the selected one
  // The selected item moves from position 2 to 1 and the index follows it; the text "2" shows that
  // it is still the same item.
  EXPECT_EQ(combo->GetCurSel(), 1);
  EXPECT_EQ(combo->ItemText(combo->GetCurSel()), L"2");
  auto* first = new ListLabelElement;
  first->SetText(L"new");
  combo->AddAt(first, 0);
  // The insertion at the front pushes the selected item back by one place, and the selection has
  // to move with it again.
  EXPECT_EQ(combo->ItemText(combo->GetCurSel()), L"2");
  combo->Remove(combo->ItemAt(combo->GetCurSel()));  // the selected one
  // The selection does not pass to a neighbour when its own item is removed.
  EXPECT_EQ(combo->GetCurSel(), -1);
}

TEST(ComboBoxTest, LayoutItemsAndTheBoxText) {
  uikit::WindowHost host;
  uikit::Control* root = kit_test::BuildLayout(
      R"(<Combo name="drives" text="Choose" dropboxsize="0,150">
           <ListLabelElement text="Disk A"/><ListLabelElement text="Disk B"/>
         </Combo>)",
      &host);
  ASSERT_NE(root, nullptr);
  host.AttachRoot(root);
  // The combo is the root itself, so the search by name has to cover the root too; the cast shows
  // which class the layout tag produced.
  auto* combo = dynamic_cast<ComboBox*>(host.FindControl(L"drives"));
  ASSERT_NE(combo, nullptr);
  EXPECT_STREQ(combo->ClassName(), L"ComboUI");
  ASSERT_EQ(combo->Count(), 2);
  EXPECT_EQ(combo->ItemText(1), L"Disk B");
  // A position equal to the count gives an empty text.
  EXPECT_EQ(combo->ItemText(2), L"");
  // Selecting leaves the box's own text to the program.
  ASSERT_TRUE(combo->SelectItem(1, false));
  EXPECT_EQ(combo->Text(), L"Choose");
  EXPECT_TRUE(static_cast<ListLabelElement*>(combo->ItemAt(1))->IsSelected());
  EXPECT_FALSE(static_cast<ListLabelElement*>(combo->ItemAt(0))->IsSelected());
}

// ---- the drop-down window ------------------------------------------------------------------

constexpr char kComboLayout[] = R"(<Window size="300,240">
  <VerticalLayout>
    <Combo name="drives" height="30" text="Choose" dropboxsize="0,120">
      <ListLabelElement text="Disk A" height="20"/>
      <ListLabelElement text="Disk B" height="20"/>
      <ListLabelElement text="Disk C" height="20"/>
    </Combo>
    <Button name="other" height="40" text="Other"/>
    <Control/>
  </VerticalLayout>
</Window>)";

// Opens the window of kComboLayout for each test with "Disk A" selected. That gives later choices
// a known former position of 0.
class ComboDropDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.Open(kComboLayout, {300, 240}));
    combo_ = window_.Find<ComboBox>(L"drives");
    ASSERT_NE(combo_, nullptr);
    ASSERT_TRUE(combo_->SelectItem(0, false));
    window_.Forget();
  }

  void OpenByClick() {
    ASSERT_TRUE(driver_.Click(L"drives"));
    ASSERT_TRUE(combo_->IsDropped());
  }

  // A press and release at the centre of an item in the drop-down window.
  void ClickItem(int index) {
    // The rectangle is in client coordinates of the drop-down window, as the mouse messages need.
    // The call returns false for an item that is scrolled out of view, so the item must be visible
    // before it can be clicked.
    RECT item;
    ASSERT_TRUE(combo_->DropDownItemRect(index, item));
    const LPARAM at = MAKELPARAM((item.left + item.right) / 2, (item.top + item.bottom) / 2);
    // Read once before the clicks, because the choice closes the drop-down and destroys this
    // window.
    const HWND list = combo_->DropDownWindow();
    ::SendMessageW(list, WM_MOUSEMOVE, 0, at);
    ::SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageW(list, WM_LBUTTONUP, 0, at);
  }

  KitWindow window_;
  // Must be declared after window_: members are initialised in that order and the driver is built
  // from its host.
  uidriver::UiDriver driver_{window_.Host()};
  ComboBox* combo_ = nullptr;
};

TEST_F(ComboDropDownTest, OpensBelowTheBoxAndAClickChoosesAnItem) {
  const RECT box = combo_->Rect();
  EXPECT_EQ(window_.Host().FindControl(POINT{(box.left + box.right) / 2, box.top + 2}), combo_)
      << "the box is hit, never an item";
  OpenByClick();
  EXPECT_EQ(window_.HeardOf(L"dropdown").size(), 1u);
  const HWND list = combo_->DropDownWindow();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(IsWindowVisible(list));
  // The drop-down is a window owned by the main one, not a child, so it may reach beyond the
  // client area.
  EXPECT_EQ(GetWindow(list, GW_OWNER), window_.GetHWND());
  RECT frame;
  GetWindowRect(list, &frame);
  // The combo's rectangle is in client coordinates and GetWindowRect gives screen coordinates, so
  // the corner is converted before they are compared.
  POINT boxBottom = {combo_->Rect().left, combo_->Rect().bottom};
  ClientToScreen(window_.GetHWND(), &boxBottom);
  EXPECT_EQ(frame.left, boxBottom.x);
  EXPECT_EQ(frame.top, boxBottom.y);
  // The layout gives 0 as the drop box width, which comes out as the width of the box.
  EXPECT_EQ(frame.right - frame.left, combo_->Rect().right - combo_->Rect().left);

  ClickItem(2);
  EXPECT_FALSE(combo_->IsDropped());
  EXPECT_FALSE(IsWindow(list));
  EXPECT_EQ(combo_->GetCurSel(), 2);
  const std::vector<Heard> selected = window_.HeardOf(L"itemselect");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].sender, L"drives");
  EXPECT_EQ(selected[0].wParam, 2u);
  // The former position, 0 from set-up; wParam above carries the new one.
  EXPECT_EQ(selected[0].lParam, 0);
  EXPECT_EQ(combo_->Text(), L"Choose");
}

TEST_F(ComboDropDownTest, ChoosingTheSelectedItemClosesAndSendsNothing) {
  OpenByClick();
  ClickItem(0);
  EXPECT_FALSE(combo_->IsDropped());
  EXPECT_TRUE(window_.HeardOf(L"itemselect").empty());
}

TEST_F(ComboDropDownTest, ClosingWithoutAChoiceChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> close;
  };
  // Each entry is a different way to close the list without choosing. The lambdas run later,
  // inside the loop, when the list is open.
  const Case cases[] = {
      {"Escape", [this] { driver_.PressKey(VK_ESCAPE); }},
      {"a click outside", [this] { driver_.Click(L"other"); }},
      {"a click on the box", [this] { driver_.Click(L"drives"); }},
      {"the combo disabled", [this] { combo_->SetEnabled(false); }},
      {"the window deactivated",
       [this] { ::SendMessageW(window_.GetHWND(), WM_ACTIVATE, WA_INACTIVE, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case that disables the combo; without this the next case could not open the list.
    combo_->SetEnabled(true);
    OpenByClick();
    const HWND list = combo_->DropDownWindow();
    // Drops what opening the list has sent, and what earlier cases left, so the checks below see
    // only the closing.
    window_.Forget();
    c.close();
    EXPECT_FALSE(combo_->IsDropped());
    EXPECT_FALSE(IsWindow(list));
    EXPECT_EQ(combo_->GetCurSel(), 0);
    EXPECT_TRUE(window_.HeardOf(L"itemselect").empty());
    EXPECT_TRUE(window_.HeardOf(L"click").empty());  // the press that closes goes no further
  }
}

TEST_F(ComboDropDownTest, DisabledOrHiddenComboDoesNotOpen) {
  combo_->SetEnabled(false);
  EXPECT_FALSE(combo_->Activate());
  // The driver's answer is not checked here; what counts is that the list stays closed.
  driver_.Click(L"drives");
  EXPECT_FALSE(combo_->IsDropped());
  combo_->SetEnabled(true);
  combo_->SetVisible(false);
  EXPECT_FALSE(combo_->Activate());
  EXPECT_TRUE(window_.HeardOf(L"dropdown").empty());
}

// Thirty items of 20 pixels need 600, but the layout allows 120, so at most six whole items fit
// and the list has to scroll.
TEST_F(ComboDropDownTest, LongListsScrollInsideTheDropBoxHeight) {
  combo_->RemoveAll();
  for (int i = 0; i < 30; ++i) {
    auto* item = new ListLabelElement;
    item->SetText(L"Item " + std::to_wstring(i));
    item->SetFixedHeight(20);
    combo_->Add(item);
  }
  // Selected before opening, because the list is expected to open at the selected item. Item 20
  // starts 400 pixels down, so item 0 cannot be in view with it.
  ASSERT_TRUE(combo_->SelectItem(20, false));
  ASSERT_TRUE(combo_->Activate());
  const HWND list = combo_->DropDownWindow();
  RECT frame;
  GetWindowRect(list, &frame);
  EXPECT_LE(frame.bottom - frame.top, 120);
  EXPECT_TRUE(GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL);
  RECT item;
  EXPECT_TRUE(combo_->DropDownItemRect(20, item)) << "the selected item is in view";
  EXPECT_FALSE(combo_->DropDownItemRect(0, item));

  // The wheel reaches the host window (it keeps the focus) and scrolls the list.
  for (int i = 0; i < 10; ++i) {
    ::SendMessageW(window_.GetHWND(), WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
  }
  // A positive wheel delta scrolls up, and ten notches are enough to get from item 20 back to the
  // top.
  EXPECT_TRUE(combo_->DropDownItemRect(0, item));
  EXPECT_TRUE(combo_->IsDropped());
  // The click lands by the item's rectangle after scrolling, so a wrong scroll offset would choose
  // another item.
  ClickItem(1);
  EXPECT_EQ(combo_->GetCurSel(), 1);
}

TEST_F(ComboDropDownTest, DriverSelectsAsAUser) {
  // Position 9 is past the end and selects the last of the three items, as in the shared rules;
  // the choice is notified once.
  EXPECT_TRUE(driver_.SelectItem(L"drives", 9));
  EXPECT_EQ(driver_.CurSel(L"drives"), 2);
  EXPECT_EQ(driver_.ItemCount(L"drives"), 3);
  EXPECT_EQ(driver_.ItemText(L"drives", 1), L"Disk B");
  ASSERT_EQ(window_.HeardOf(L"itemselect").size(), 1u);
}

TEST_F(ComboDropDownTest, DestroyingTheWindowWhileOpenLeavesTheComboClosed) {
  OpenByClick();
  const HWND list = combo_->DropDownWindow();
  // This destroys the window handle, while the window_ object lives until the test ends. The combo
  // is asked afterwards and must have noticed that its list is gone.
  DestroyWindow(window_.GetHWND());
  EXPECT_FALSE(IsWindow(list));
  EXPECT_FALSE(combo_->IsDropped());
}

}  // namespace
