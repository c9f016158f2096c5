/*
 * Checks an edit control that is backed by a native child window: its text, typing, read-only
 * state, place, visibility and colours. The fixture opens a window with a plain edit and a
 * read-only one on a tab page, then forgets the notifications heard so far. Typing is imitated by
 * sending messages straight to the child, and results are read from the control, the child or the
 * recorded notifications. One last test uses the control without a window.
 */
#include "uikit/edit.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/uidriver/ui_driver.h"
#include "tests/uikit/kit_window.h"
#include "uikit/container.h"

namespace {

using kit_test::KitWindow;
using uikit::EditBox;

constexpr char kEditLayout[] = R"(<Window size="300,120">
  <VerticalLayout>
    <Edit name="EditFwPath" height="30" bkcolor="#FFFFEEDD" textcolor="#FF102030" maxchar="8"/>
    <TabLayout name="pages" height="40" selectedid="0">
      <VerticalLayout><Edit name="inpage" height="30" readonly="true"/></VerticalLayout>
      <Control/>
    </TabLayout>
    <Control/>
  </VerticalLayout>
</Window>)";

class EditBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.Open(kEditLayout, {300, 120}));
    edit_ = window_.Find<EditBox>(L"EditFwPath");
    ASSERT_NE(edit_, nullptr);
    ASSERT_NE(edit_->EditWindow(), nullptr) << "the child is made when the tree gets its window";
    window_.Forget();
  }

  static void Type(HWND edit, std::wstring_view text) {
    // Sent directly to the child, so typing depends neither on the focus nor on the message queue.
    for (wchar_t c : text) ::SendMessageW(edit, WM_CHAR, c, 0);
  }

  static std::wstring WindowText(HWND window) {
    wchar_t buffer[256] = {};
    GetWindowTextW(window, buffer, 256);
    return buffer;
  }

  KitWindow window_;
  uidriver::UiDriver driver_{window_.Host()};
  EditBox* edit_ = nullptr;
};

TEST_F(EditBoxTest, TextGoesToTheChildAndIsReadFromIt) {
  // This text has nine characters although maxchar is 8: the limit does not cut what the program
  // sets.
  edit_->SetText(L"C:\\fw.pkg");
  EXPECT_EQ(WindowText(edit_->EditWindow()), L"C:\\fw.pkg");
  EXPECT_EQ(driver_.Text(L"EditFwPath"), L"C:\\fw.pkg");
  EXPECT_TRUE(window_.HeardOf(L"textchanged").empty()) << "the program's own text is no edit";

  edit_->SetText(L"");
  Type(edit_->EditWindow(), L"abc");
  EXPECT_EQ(edit_->Text(), L"abc");
  // One notification for each of the three characters; emptying the text just before adds none.
  EXPECT_EQ(window_.HeardOf(L"textchanged").size(), 3u);
  // The limit holds for typing.
  Type(edit_->EditWindow(), L"defghijk");
  // Of the eight further characters, the five from d to h fill the limit and the last three are
  // refused.
  EXPECT_EQ(edit_->Text(), L"abcdefgh");
}

TEST_F(EditBoxTest, ReadOnlyRefusesTyping) {
  auto* inPage = window_.Find<EditBox>(L"inpage");
  ASSERT_NE(inPage, nullptr);
  struct Step {
    EditBox* edit;
    bool readOnly;
    const wchar_t* after;  // the text after typing "xy" into an empty edit
  };
  const Step steps[] = {
      {inPage, true, L""},  // from the layout
      {inPage, false, L"xy"},
      {edit_, true, L""},
      {edit_, false, L"xy"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message()
                 << (step.edit == edit_ ? "EditFwPath " : "inpage ") << step.readOnly);
    // Skipped for the first step, so that step really tests the state that came from the layout.
    if (step.edit->IsReadOnly() != step.readOnly) step.edit->SetReadOnly(step.readOnly);
    // The program can set the text of a read-only edit too; this clears what the step before has
    // typed.
    step.edit->SetText(L"");
    EXPECT_EQ((GetWindowLongPtrW(step.edit->EditWindow(), GWL_STYLE) & ES_READONLY) != 0,
              step.readOnly);
    Type(step.edit->EditWindow(), L"xy");
    EXPECT_EQ(step.edit->Text(), step.after);
  }
}

TEST_F(EditBoxTest, EnterSendsReturnAndAddsNoLineBreak) {
  edit_->SetText(L"path");
  ::SendMessageW(edit_->EditWindow(), WM_KEYDOWN, VK_RETURN, 0);
  ::SendMessageW(edit_->EditWindow(), WM_CHAR, L'\r', 0);
  // A real Enter key produces both messages sent above; together they must give one notification,
  // and the character must not reach the text.
  const auto notes = window_.HeardOf(L"return");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].sender, L"EditFwPath");
  EXPECT_EQ(edit_->Text(), L"path");
}

TEST_F(EditBoxTest, ChildFollowsPlaceVisibilityAndEnabledState) {
  const HWND child = edit_->EditWindow();
  EXPECT_EQ(GetParent(child), window_.GetHWND());
  auto place = [&] {
    RECT r;
    GetWindowRect(child, &r);
    // The rectangle is passed as two points, its corners, and converted from screen to client
    // coordinates of the window.
    MapWindowPoints(nullptr, window_.GetHWND(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  RECT r = place();
  EXPECT_EQ(r.left, edit_->Rect().left);
  EXPECT_EQ(r.right, edit_->Rect().right);
  // Vertically the child need only stay inside the control and may be lower than it, while left
  // and right must match exactly.
  EXPECT_GE(r.top, edit_->Rect().top);
  EXPECT_LE(r.bottom, edit_->Rect().bottom);
  EXPECT_TRUE(IsWindowVisible(child));

  // A wider window lays the control out again; the child goes along.
  ASSERT_TRUE(window_.Resize({360, 120}));
  window_.Host().UpdateLayout();
  EXPECT_EQ(place().right, 360);

  edit_->SetVisible(false);
  EXPECT_FALSE(IsWindowVisible(child));
  edit_->SetVisible(true);
  EXPECT_TRUE(IsWindowVisible(child));
  edit_->SetEnabled(false);
  EXPECT_FALSE(IsWindowEnabled(child));
  edit_->SetEnabled(true);
  EXPECT_TRUE(IsWindowEnabled(child));

  // Hidden with its page.
  auto* pages = window_.Find<uikit::TabLayout>(L"pages");
  auto* inPage = window_.Find<EditBox>(L"inpage");
  ASSERT_TRUE(pages && inPage);
  EXPECT_TRUE(IsWindowVisible(inPage->EditWindow()));
  pages->SelectItem(1);
  // The page change may take effect only after messages are handled, so they are pumped for up to
  // two seconds. The check after it decides the result.
  uidriver::UiDriver::PumpUntil([&] { return !IsWindowVisible(inPage->EditWindow()); }, 2000);
  EXPECT_FALSE(IsWindowVisible(inPage->EditWindow()));
  pages->SelectItem(0);
  uidriver::UiDriver::PumpUntil([&] { return IsWindowVisible(inPage->EditWindow()) != 0; }, 2000);
  EXPECT_TRUE(IsWindowVisible(inPage->EditWindow()));
}

TEST_F(EditBoxTest, ChildIsColouredLikeTheControl) {
  HDC dc = CreateCompatibleDC(nullptr);
  // Windows asks for the colours of a read-only or disabled edit with WM_CTLCOLORSTATIC and of
  // others with WM_CTLCOLOREDIT, so the parent must answer both alike.
  for (UINT message : {WM_CTLCOLOREDIT, WM_CTLCOLORSTATIC}) {
    SCOPED_TRACE(message);
    const auto brush = reinterpret_cast<HBRUSH>(
        ::SendMessageW(window_.GetHWND(), message, reinterpret_cast<WPARAM>(dc),
                       reinterpret_cast<LPARAM>(edit_->EditWindow())));
    LOGBRUSH info = {};
    ASSERT_EQ(GetObjectW(brush, sizeof(info), &info), static_cast<int>(sizeof(info)));
    EXPECT_EQ(info.lbColor, RGB(0xFF, 0xEE, 0xDD));
    EXPECT_EQ(GetBkColor(dc), RGB(0xFF, 0xEE, 0xDD));
    EXPECT_EQ(GetTextColor(dc), RGB(0x10, 0x20, 0x30));
  }
  // A new background colour gives a new brush.
  edit_->SetBkColor(0xFF000080);
  const auto brush = reinterpret_cast<HBRUSH>(
      ::SendMessageW(window_.GetHWND(), WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(edit_->EditWindow())));
  LOGBRUSH info = {};
  GetObjectW(brush, sizeof(info), &info);
  EXPECT_EQ(info.lbColor, RGB(0, 0, 0x80));
  DeleteDC(dc);
}

TEST(EditBoxAloneTest, KeepsItsTextWithoutAWindow) {
  EditBox edit;
  // There is no child to hold the text here, so the control has to keep it itself.
  edit.SetText(L"kept");
  EXPECT_EQ(edit.Text(), L"kept");
  EXPECT_EQ(edit.EditWindow(), nullptr);
  EXPECT_STREQ(edit.ClassName(), L"EditUI");
}

}  // namespace
