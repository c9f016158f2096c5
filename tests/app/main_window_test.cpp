// The main window driven in the test's process: the hit test of its caption strip, the tabs and
// their look, the close and minimize buttons, the close guard of the operations that must not
// be cut off, the pop-up closer, the worker threads and the UI hand-over, the progress
// functions and the web links.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/pages.h"
#include "app/program_settings.h"
#include "app/progress_display.h"
#include "tests/app/main_window_fixture.h"
#include "uikit/container.h"
#include "uikit/control.h"
#include "uikit/label.h"
#include "uikit/ui_thread.h"

namespace {

class MainWindow : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    MarkAccepted();
    AddDisk(0, "Vunko SSD S500 512GB");
    AddVolume({L"C:\\"}, {0});
  }
};

LRESULT HitTestAt(CTesparinWnd& window, POINT client) {
  ClientToScreen(window.GetHWND(), &client);
  return window.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(client.x, client.y));
}

POINT CentreOf(uidriver::UiDriver& driver, const wchar_t* name) {
  const RECT r = driver.Rect(name);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

TEST_F(MainWindow, CaptionStripDragsExceptOnButtonsAndCombos) {
  Run([](CTesparinWnd& window, uidriver::UiDriver& driver) {
    const struct {
      const char* label;
      POINT point;
      LRESULT expected;
    } cases[] = {
        {"background of the strip", {300, 80}, HTCAPTION},
        {"the title label", {150, 35}, HTCAPTION},
        {"closebtn", CentreOf(driver, L"closebtn"), HTCLIENT},
        {"minbtn", CentreOf(driver, L"minbtn"), HTCLIENT},
        {"Refresh", CentreOf(driver, L"Refresh"), HTCLIENT},
        {"drivecombo", CentreOf(driver, L"drivecombo"), HTCLIENT},
        {"below the strip", {300, 95}, HTCLIENT},
        {"a tab below the strip", CentreOf(driver, L"tabsmart"), HTCLIENT},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(HitTestAt(window, c.point), c.expected);
    }
    // A double click in the strip does not maximize.
    POINT screen = {300, 80};
    ClientToScreen(window.GetHWND(), &screen);
    EXPECT_EQ(window.SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, MAKELPARAM(screen.x, screen.y)), 0);
    uidriver::UiDriver::PumpPending();
    EXPECT_FALSE(IsZoomed(window.GetHWND()));
  });
  EXPECT_TRUE(mainShown_);
}

struct TabCase {
  const wchar_t* option;
  const wchar_t* icon;
  const wchar_t* stem;
  int page;
};

constexpr TabCase kTabs[] = {
    {L"tabsmart", L"Smart", L"smart_", 1},
    {L"tabfirmwareupadte", L"FwUpdate", L"update_", 4},
    {L"tabdatamigration", L"DataMigration", L"dm_", 2},
    {L"tabSecurityErase", L"SecurityErase", L"erase_", 3},
    {L"tababoutus", L"AboutUs", L"aboutus_", 5},
    {L"tabdiskinfo", L"DiskInfo", L"disk_", 0},
};

TEST_F(MainWindow, TabsShowTheirPageWithTheSelectedLook) {
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    for (const TabCase& tab : kTabs) {
      SCOPED_TRACE(testing::Message() << "tab page " << tab.page);
      ASSERT_TRUE(driver.SelectOption(tab.option));
      uidriver::UiDriver::PumpPending();
      EXPECT_EQ(driver.CurSel(L"tabswitch"), tab.page);
      for (const TabCase& other : kTabs) {
        const bool selected = other.page == tab.page;
        EXPECT_EQ(driver.TextColor(other.option) & 0xFFFFFF, selected ? 0xFFFFFFu : 0xB3B6BAu);
        EXPECT_EQ(driver.BkImage(other.icon),
                  std::wstring(other.stem) + (selected ? L"selected.png" : L"normal.png"));
      }
      // Only the migration page has lists of its own instead of the drive selector.
      EXPECT_EQ(driver.IsEnabled(L"drivecombo"), tab.page != 2);
    }
  });
}

TEST_F(MainWindow, SmartTabFillsTheListAndTheAboutPageIgnoresTheSelector) {
  AddDisk(1, "Vunko SSD S500 256GB");
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabsmart"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil([&] { return driver.ItemCount(L"ListSmart") > 0; }));
    ASSERT_TRUE(driver.SelectOption(L"tababoutus"));
    uidriver::UiDriver::PumpPending();
    const std::wstring serial = driver.Text(L"TextSN");
    ASSERT_TRUE(driver.SelectItem(L"drivecombo", 1));
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.Text(L"TextSN"), serial);
    EXPECT_EQ(driver.CurSel(L"tabswitch"), 5);
  });
}

TEST_F(MainWindow, CloseAndMinimizeButtons) {
  bool closed = false;
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    HWND hwnd = window.GetHWND();
    ASSERT_TRUE(driver.Click(L"minbtn"));
    uidriver::UiDriver::PumpPending();
    EXPECT_TRUE(IsIconic(hwnd));
    ShowWindow(hwnd, SW_RESTORE);
    uidriver::UiDriver::PumpPending();
    ASSERT_TRUE(driver.Click(L"closebtn"));
    closed = uidriver::UiDriver::PumpUntil([&] { return !IsWindow(hwnd); });
  });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(actions_.boxes.empty());
}

// While a firmware update or a secure erase runs, every way of closing is refused and the user
// is told why; once the guard is lifted the window closes as before.
TEST_F(MainWindow, CloseGuardRefusesEveryCloseWhileItHolds) {
  bool closed = false;
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    HWND hwnd = window.GetHWND();
    const struct {
      CloseGuard guard;
      const wchar_t* named;
    } guards[] = {{GUARD_FIRMWARE_UPDATE, L"firmware update"},
                  {GUARD_SECURE_ERASE, L"secure erase"}};
    for (const auto& g : guards) {
      SCOPED_TRACE(testing::Message() << "guard " << g.guard);
      actions_.boxes.clear();
      // Set from a worker, as the operations do.
      std::thread([&] { window.SetCloseGuard(g.guard, true); }).join();
      ASSERT_TRUE(driver.Click(L"closebtn"));
      uidriver::UiDriver::PumpPending();
      window.SendMessage(WM_CLOSE);
      window.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
      EXPECT_EQ(window.SendMessage(WM_QUERYENDSESSION, 0, 0), 0);
      uidriver::UiDriver::PumpPending();
      EXPECT_TRUE(IsWindow(hwnd));
      ASSERT_EQ(actions_.boxes.size(), 3u);
      for (const auto& box : actions_.boxes) {
        EXPECT_NE(box.text.find(g.named), std::wstring::npos);
        EXPECT_EQ(box.owner, hwnd);
        EXPECT_EQ(box.language, 1033);
      }
      window.SetCloseGuard(g.guard, false);
    }
    EXPECT_EQ(window.CloseGuards(), 0u);
    EXPECT_NE(window.SendMessage(WM_QUERYENDSESSION, 0, 0), 0);
    ASSERT_TRUE(driver.Click(L"closebtn"));
    closed = uidriver::UiDriver::PumpUntil([&] { return !IsWindow(hwnd); });
  });
  EXPECT_TRUE(closed);
}

TEST_F(MainWindow, SystemPopupIsClosedWithinAboutASecond) {
  Run([](CTesparinWnd&, uidriver::UiDriver&) {
    std::atomic<bool> ended{false};
    std::thread popup([&] {
      MessageBoxW(nullptr, L"A system notice", L"Microsoft Windows", MB_OK);
      ended = true;
    });
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil([&] { return ended.load(); }, 4000));
    if (!ended) {
      if (HWND box = FindWindowW(L"#32770", L"Microsoft Windows"))
        PostMessageW(box, WM_CLOSE, 0, 0);
    }
    popup.join();
  });
}

// The window ends only after its workers, and a worker that hands the UI thread work during
// that wait is served, not deadlocked.
TEST_F(MainWindow, WorkersAreJoinedWhileTheUiThreadServesThem) {
  std::atomic<bool> ranOnUi{false}, finished{false};
  Run([&](CTesparinWnd& window, uidriver::UiDriver&) {
    UiWorkOwner& owner = window.UiWork();
    ASSERT_TRUE(window.Workers().Start([&] {
      Sleep(300);
      ranOnUi = RunUi(owner, [&] { EXPECT_TRUE(uikit::IsUiThread()); });
      finished = true;
    }));
    window.PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  EXPECT_TRUE(finished);
  EXPECT_TRUE(ranOnUi);
}

TEST_F(MainWindow, PostedWorkIsDroppedOnceTheWindowIsGone) {
  bool beforeRan = false, afterRan = false;
  Run([&](CTesparinWnd& window, uidriver::UiDriver&) {
    EXPECT_TRUE(PostUi(window.UiWork(), [&] { beforeRan = true; }));
    uidriver::UiDriver::PumpPending();
    EXPECT_TRUE(PostUi(window.UiWork(), [&] { afterRan = true; }));
    DestroyWindow(window.GetHWND());  // the object is deleted here
  });
  uidriver::UiDriver::PumpPending();
  EXPECT_TRUE(beforeRan);
  EXPECT_FALSE(afterRan);
}

// Of the work a fast worker hands over under one slot, only the latest runs.
TEST_F(MainWindow, LatestWorkOfASlotWins) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver&) {
    int runs = 0, last = -1;
    // The UI thread does not serve while the worker posts, so all of it is queued at once.
    std::thread worker([&] {
      for (int i = 0; i < 1000; ++i) {
        PostLatestUi(window.UiWork(), 7, [&runs, &last, i] {
          ++runs;
          last = i;
        });
      }
    });
    worker.join();
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(last, 999);
  });
}

TEST_F(MainWindow, ProgressAndStatusFunctions) {
  Run([](CTesparinWnd& window, uidriver::UiDriver& driver) {
    SetProgress(42, PROGRESS_FW, &window);
    EXPECT_EQ(driver.ProgressValue(L"ProgressUpdateFW"), 42);
    EXPECT_EQ(driver.Text(L"ProgressUpdateFW"), L"42%");
    SetProgress(150, PROGRESS_FW, &window);
    EXPECT_EQ(driver.ProgressValue(L"ProgressUpdateFW"), 100);
    EXPECT_EQ(driver.Text(L"ProgressUpdateFW"), L"150%");
    SetProgress(7, PROGRESS_SE, &window);
    EXPECT_EQ(driver.ProgressValue(L"ProgressSE"), 7);
    EXPECT_EQ(driver.Text(L"ProgressSE"), L"7%");
    // Kinds 1 and 3 go to the recovery bar, which the shipped skin does not have.
    SetProgress(30, 1, &window);
    SetProgress(30, PROGRESS_RC, &window);
    EXPECT_EQ(driver.ProgressValue(L"ProgressUpdateFW"), 100);
    EXPECT_EQ(driver.ProgressValue(L"ProgressSE"), 7);

    SetTipsText(&window, L"Copying");
    EXPECT_EQ(driver.Text(L"LabelTips"), L"Copying");
    SetTipsText(&window, L"");
    EXPECT_EQ(driver.Text(L"LabelTips"), L"");
    SetRecoveryStatus(&window, L"ignored");  // no "RecoveryStatus" in the shipped skin

    // From a worker the change reaches the bar through the UI thread; the latest value stays.
    std::thread worker([&] {
      for (int p = 0; p <= 100; ++p) SetProgress(p, PROGRESS_FW, &window);
      SetProgress(64, PROGRESS_FW, &window);
    });
    worker.join();
    EXPECT_TRUE(
        uidriver::UiDriver::PumpUntil([&] { return driver.Text(L"ProgressUpdateFW") == L"64%"; }));
    EXPECT_EQ(driver.ProgressValue(L"ProgressUpdateFW"), 64);
  });
}

TEST_F(MainWindow, WebLinkOpensOnlyWebAddresses) {
  const struct {
    const char* ini;
    std::vector<std::wstring> opened;
  } cases[] = {
      {"", {kDefaultWebAddress}},
      {"[Config]\r\nWebAddress=https://example.org/tovik\r\n", {L"https://example.org/tovik"}},
      {"[Config]\r\nWebAddress=calc.exe\r\n", {}},
      {"[Config]\r\nWebAddress=file:///C:/Windows/notepad.exe\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteIni(c.ini);
    actions_.opened.clear();
    Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
      ASSERT_TRUE(driver.SelectOption(L"tababoutus"));
      uidriver::UiDriver::PumpPending();
      ASSERT_TRUE(driver.Click(L"WebLinkBtn"));
      uidriver::UiDriver::PumpPending();
    });
    EXPECT_EQ(actions_.opened, c.opened);
  }
}

// A "link" opens the first target of its text, and only when it is a web address.
TEST_F(MainWindow, LinkOpensItsFirstWebTarget) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver&) {
    auto* root = dynamic_cast<uikit::Container*>(window.PaintManager().Root());
    ASSERT_NE(root, nullptr);
    const struct {
      const wchar_t* text;
      std::vector<std::wstring> opened;
    } cases[] = {
        {L"See {a https://example.org/one}one{/a} and {a https://example.org/two}two{/a}",
         {L"https://example.org/one"}},
        {L"Run {a calc.exe}this{/a}", {}},
        {L"No link at all", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
      actions_.opened.clear();
      auto* text = new uikit::TextBlock();
      root->Add(text);
      text->SetText(c.text);
      window.PaintManager().SendNotify(text, L"link");
      EXPECT_EQ(actions_.opened, c.opened);
      root->Remove(text);
    }
  });
}

// A worker asks for the disks to be enumerated again; the array is rebuilt and the lists
// refilled on the UI thread, not on the worker.
TEST_F(MainWindow, WorkersRefreshTheDisksThroughTheUiThread) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    EXPECT_EQ(driver.ItemCount(L"drivecombo"), 1);
    AddDisk(1, "Vunko Added Later");
    std::thread([&] { window.RequestRefreshDisks(); }).join();
    EXPECT_EQ(driver.ItemCount(L"drivecombo"), 1);
    EXPECT_EQ(window.Disks()[1], nullptr);
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.ItemCount(L"drivecombo"), 2);
    EXPECT_NE(window.Disks()[1], nullptr);
  });
}

// The builder callback makes a page for each page tag, compared exactly.
TEST_F(MainWindow, PageTagsMakeTheirPages) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver&) {
    CDialogBuilderCallbackEx callback(window.PaintManager());
    const struct {
      const wchar_t* tag;
      bool page;
      int children;  // of the page: its built layout, none for an empty file
    } cases[] = {
        {L"tabsmart", true, 1},
        {L"tabdiskinfo", true, 1},
        {L"tablifespan", true, 1},
        {L"tabdatarecovery", true, 0},
        {L"tabdatarecovery_next", true, 0},
        {L"TabSmart", false, 0},
        {L"tabsmart ", false, 0},
        {L"Button", false, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(c.tag)));
      std::unique_ptr<uikit::Control> made(callback.CreateControl(c.tag));
      ASSERT_EQ(made != nullptr, c.page);
      if (!made) continue;
      auto* page = dynamic_cast<uikit::Container*>(made.get());
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->Count(), c.children);
    }
    std::unique_ptr<uikit::Control> recovery(callback.CreateControl(L"tabdatarecovery"));
    EXPECT_NE(dynamic_cast<CDataRecoveryUI*>(recovery.get()), nullptr);
  });
}

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsWithoutBlanks) {
  const struct {
    const wchar_t* target;
    bool accepted;
  } cases[] = {
      {L"https://www.vunko.com/ssd-tovik", true},
      {L"HTTP://example.org", true},
      {L"http://", false},
      {L"https://", false},
      {L"ftp://example.org", false},
      {L"calc.exe", false},
      {L"C:\\Windows\\notepad.exe", false},
      {L"https://example.org/a b", false},
      {L"https://example.org/\"x", false},
      {L"javascript:alert(1)", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebAddress(c.target), c.accepted) << testing::PrintToString(std::wstring(c.target));
  }
}

}  // namespace
