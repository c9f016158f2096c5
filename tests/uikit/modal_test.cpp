// Modal windows: the owner is disabled while one runs and enabled again before it is
// destroyed, the result of Close comes back from ShowModal, other ways of closing give the
// dismiss result (IDCANCEL unless the window sets another), a refused close keeps the window
// modal, and a modal window opened from inside another's modal loop returns to it.
#include <gtest/gtest.h>

#include "tests/uidriver/ui_driver.h"
#include "uikit/window.h"

namespace {

// Shared by the class and by WhenWindowShown, which finds the dialogs by this name.
constexpr wchar_t kDialogClass[] = L"KitCoreModalDialog";

// Kept outside the dialog because the dialog deletes itself; a test reads it after the window is
// gone.
struct DialogRecord {
  bool ownerEnabledAtDestroy = false;
  bool finalMessage = false;
};

// Deletes itself on its final message, as the program's windows do.
class Dialog : public uikit::Window {
 public:
  // Takes the number of WM_CLOSE messages to ignore before one is let through.
  Dialog(DialogRecord& record, int refuseCloses = 0) : record_(record), refuse_(refuseCloses) {}
  const wchar_t* GetWindowClassName() const override { return kDialogClass; }

  // If there is no window the object is deleted here and null is returned. Otherwise the caller
  // must not delete it, since OnFinalMessage does. The style has no WS_VISIBLE, so a test can
  // still set up its WhenWindowShown callback before the dialog is shown.
  static Dialog* Open(DialogRecord& record, HWND owner, int refuseCloses = 0) {
    auto* dialog = new Dialog(record, refuseCloses);
    if (dialog->Create(owner, L"dialog", WS_POPUP | WS_BORDER, 0, 0, 0, 120, 80) == nullptr) {
      delete dialog;
      return nullptr;
    }
    return dialog;
  }

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    // Returning without CallDefault swallows the message, so the window stays open. With a count
    // of 1 the first close is lost and the second goes through.
    if (message == WM_CLOSE && refuse_ > 0) {
      --refuse_;
      return 0;
    }
    // The owner can still be looked up while the window is being destroyed. It has to be enabled
    // by now, because Windows would otherwise activate some other window when the dialog goes. A
    // dialog without owner counts as enabled.
    if (message == WM_DESTROY) {
      HWND owner = GetWindow(GetHWND(), GW_OWNER);
      record_.ownerEnabledAtDestroy = owner == nullptr || IsWindowEnabled(owner);
    }
    return CallDefault(message, wParam, lParam);
  }
  // The record is written first; after the delete no member may be touched.
  void OnFinalMessage(HWND) override {
    record_.finalMessage = true;
    delete this;
  }

 private:
  // The record must outlive the window, which writes to it up to its final message.
  DialogRecord& record_;
  int refuse_;
};

// Unlike Dialog it does not delete itself, so it can be a plain member of the fixture.
class OwnerWindow : public uikit::Window {
 public:
  const wchar_t* GetWindowClassName() const override { return L"KitCoreModalOwner"; }
};

class Modal : public testing::Test {
 protected:
  void SetUp() override {
    // Shown without activation: under a display without window manager, destroying an
    // activated window waits for a manager that never answers.
    ASSERT_NE(owner_.Create(nullptr, L"owner", WS_POPUP, 0, 0, 0, 200, 150), nullptr);
    owner_.ShowWindow(true, false);
  }
  // Destroys the window while the owner_ object that serves its messages still exists.
  void TearDown() override { DestroyWindow(owner_.GetHWND()); }
  OwnerWindow owner_;
};

TEST_F(Modal, ShowModalReturnsHowTheWindowWasClosed) {
  struct Case {
    const char* what;
    int refuse;
    // A plain function pointer, so the lambdas in the table cannot capture and get the dialog as
    // an argument.
    void (*close)(Dialog&);
    UINT result;
    bool ownerDisabledBefore = false;  // then it is not ShowModal's to enable
    UINT dismiss = IDCANCEL;           // the result of a close not through Close
  };
  const Case cases[] = {
      {"Close with a result", 0, [](Dialog& d) { d.Close(5); }, 5},
      {"Close without a result", 0, [](Dialog& d) { d.Close(); }, static_cast<UINT>(IDOK)},
      {"WM_CLOSE from elsewhere", 0, [](Dialog& d) { d.PostMessage(WM_CLOSE); },
       static_cast<UINT>(IDCANCEL)},
      {"destroyed", 0, [](Dialog& d) { DestroyWindow(d.GetHWND()); }, static_cast<UINT>(IDCANCEL)},
      {"first close refused, the second one counts", 1,
       [](Dialog& d) {
         d.Close(9);
         // Lets the first close be handled and refused before the second is given; the 9 must not
         // come back as the result.
         uidriver::UiDriver::PumpPending();
         d.Close(4);
       },
       4},
      {"owner disabled before: stays disabled", 0, [](Dialog& d) { d.Close(6); }, 6, true},
      {"WM_CLOSE from elsewhere, a dismiss result set", 0,
       [](Dialog& d) { d.PostMessage(WM_CLOSE); }, 0, false, 0},
      {"system close, a dismiss result set", 0,
       [](Dialog& d) { d.PostMessage(WM_SYSCOMMAND, SC_CLOSE); }, 0, false, 0},
      {"Close with a result, a dismiss result set", 0, [](Dialog& d) { d.Close(1); }, 1, false, 0},
      {"refused Close, then a system close: the dismiss result", 1,
       [](Dialog& d) {
         d.Close(1);
         // The refused Close(1) is dealt with before the other close arrives, so its 1 must be
         // forgotten and the dismiss result 0 returned.
         uidriver::UiDriver::PumpPending();
         d.PostMessage(WM_CLOSE);
       },
       0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, since a case may have left the owner disabled.
    EnableWindow(owner_.GetHWND(), !c.ownerDisabledBefore);
    DialogRecord record;
    Dialog* dialog = Dialog::Open(record, owner_.GetHWND(), c.refuse);
    ASSERT_NE(dialog, nullptr);
    dialog->SetDismissResult(c.dismiss);
    bool ownerDisabled = false;
    // Set up before ShowModal, which does not return until the dialog is closed, so the callback
    // is the one place to act while it runs. It refers to locals of this round, which stay alive
    // through that call.
    uidriver::WhenWindowShown(kDialogClass, [&](HWND) {
      ownerDisabled = !IsWindowEnabled(owner_.GetHWND());
      c.close(*dialog);
    });
    // The dialog has deleted itself by the time this returns, so the checks below use the record
    // and the owner, not the dialog pointer.
    EXPECT_EQ(dialog->ShowModal(), c.result);
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(record.finalMessage);
    // ShowModal gives the owner back as it found it: enabled before the dialog is destroyed, or
    // still disabled if it was so at the start.
    EXPECT_EQ(record.ownerEnabledAtDestroy, !c.ownerDisabledBefore);
    EXPECT_EQ(IsWindowEnabled(owner_.GetHWND()) != FALSE, !c.ownerDisabledBefore);
  }
  EnableWindow(owner_.GetHWND(), TRUE);
}

TEST_F(Modal, CenterWindowCentresOverTheOwnerOrTheWorkArea) {
  // Left 100 and width 300 put the centre at x 250; top 60 and height 200 put it at y 160.
  SetWindowPos(owner_.GetHWND(), nullptr, 100, 60, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  struct Case {
    const char* what;
    bool owned;
    POINT centre;
  };
  const Case cases[] = {
      {"over its owner", true, {250, 160}},
      {"without owner: the work area",
       false,
       {(work.left + work.right) / 2, (work.top + work.bottom) / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogRecord record;
    Dialog* dialog = Dialog::Open(record, c.owned ? owner_.GetHWND() : nullptr);
    ASSERT_NE(dialog, nullptr);
    dialog->CenterWindow();
    RECT r;
    GetWindowRect(dialog->GetHWND(), &r);
    // One pixel of tolerance covers the halving of odd sizes, such as those a work area may have.
    EXPECT_NEAR((r.left + r.right) / 2, c.centre.x, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, c.centre.y, 1);
    EXPECT_EQ(r.right - r.left, 120);
    // No modal loop runs here, so the test ends the window itself; the object then deletes itself
    // while its record is still in scope.
    DestroyWindow(dialog->GetHWND());
  }
}

TEST_F(Modal, AModalWindowOpenedInsideAnotherReturnsToIt) {
  DialogRecord outerRecord, innerRecord;
  Dialog* outer = Dialog::Open(outerRecord, owner_.GetHWND());
  ASSERT_NE(outer, nullptr);
  UINT innerResult = 0;
  bool outerDisabledDuringInner = false, outerEnabledAfterInner = false;
  bool ownerDisabledDuringInner = false, innerOwnedByOuter = false;
  // Runs inside the outer modal loop. All that follows in it, the inner dialog included, happens
  // before the outer ShowModal returns.
  uidriver::WhenWindowShown(kDialogClass, [&](HWND outerWindow) {
    Dialog* inner = Dialog::Open(innerRecord, outerWindow);
    ASSERT_NE(inner, nullptr);
    // Both dialogs share a class name. This wait is set up when the outer one is already showing
    // and the inner one is not yet, so it catches the inner.
    uidriver::WhenWindowShown(kDialogClass, [&](HWND innerWindow) {
      innerOwnedByOuter = GetWindow(innerWindow, GW_OWNER) == outerWindow;
      outerDisabledDuringInner = !IsWindowEnabled(outerWindow);
      ownerDisabledDuringInner = !IsWindowEnabled(owner_.GetHWND());
      inner->Close(7);
    });
    // Blocks inside the callback until the inner dialog is closed. The outer window must be usable
    // again straight after, before it is closed itself.
    innerResult = inner->ShowModal();
    outerEnabledAfterInner = IsWindowEnabled(outerWindow) != FALSE;
    outer->Close(3);
  });
  EXPECT_EQ(outer->ShowModal(), 3u);
  EXPECT_EQ(innerResult, 7u);
  EXPECT_TRUE(innerOwnedByOuter);
  EXPECT_TRUE(outerDisabledDuringInner);
  EXPECT_TRUE(ownerDisabledDuringInner);
  EXPECT_TRUE(outerEnabledAfterInner);
  EXPECT_TRUE(innerRecord.finalMessage && outerRecord.finalMessage);
  // For the inner dialog the owner is the outer window, for the outer dialog it is owner_; each
  // had to be enabled before its dialog was destroyed.
  EXPECT_TRUE(innerRecord.ownerEnabledAtDestroy && outerRecord.ownerEnabledAtDestroy);
  EXPECT_TRUE(IsWindowEnabled(owner_.GetHWND()));
}

// A window class of the kit: registered once per name with the subclass's style, or as a
// superclass of a system class whose procedure then serves what the window does not handle.
class EditSuperclass : public uikit::Window {
 public:
  const wchar_t* GetWindowClassName() const override { return L"KitCoreEditSuperclass"; }
  const wchar_t* GetSuperClassName() const override { return L"EDIT"; }
};

class StyledWindow : public uikit::Window {
 public:
  const wchar_t* GetWindowClassName() const override { return L"KitCoreStyledWindow"; }
  UINT GetClassStyle() const override { return CS_DBLCLKS | CS_HREDRAW; }
};

// The second round meets class names that the first has already registered, and creating the
// windows must work all the same.
TEST(WindowClass, RegisteredOnceWithItsStyleOrAsASuperclass) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StyledWindow styled;
    ASSERT_NE(styled.Create(nullptr, L"styled", WS_POPUP, 0, 0, 0, 50, 50), nullptr);
    // Read from the registered class itself, so a style bit lost or added at registration would
    // show.
    EXPECT_EQ(GetClassLongPtrW(styled.GetHWND(), GCL_STYLE),
              static_cast<ULONG_PTR>(CS_DBLCLKS | CS_HREDRAW));
    // Ends the window before the local object behind it goes out of scope at the end of the round.
    DestroyWindow(styled.GetHWND());

    EditSuperclass edit;
    ASSERT_NE(edit.Create(nullptr, L"", WS_POPUP, 0, 0, 0, 50, 20), nullptr);
    // Only the system edit procedure knows its limit message.
    edit.SendMessage(EM_SETLIMITTEXT, 12);
    EXPECT_EQ(edit.SendMessage(EM_GETLIMITTEXT), 12);
    DestroyWindow(edit.GetHWND());
  }
}

}  // namespace
